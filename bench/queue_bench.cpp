// Jobs per second through RabbitMQ::SendMessage (a connection per job, waiting for the
// broker's confirm), beside floors measured on the same node in the same run: the bare AMQP
// library doing the same connect/confirm-select/declare/publish/wait/close, the same without
// confirms (what publishing cost before), and publishes on one persistent connection. The same
// publish over TLS (a TLS handshake per job) is measured beside the plain one.
// Needs a node: eval "$(scripts/rabbitmq-node.sh start)"; then build/queue_bench.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_broker.h"
#include "delivery/day_log.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "scratch_directory_main.h"
#include "support/test_broker.h"
#include "webhooks/rabbitmq.h"

namespace whk {
namespace {

const std::string kJob =
    "{\"endpoint\":\"http://127.0.0.1:9/hook\",\"headers\":{\"X-Token\":\"abc\"},"
    "\"expectcode\":200,\"body\":\"eyJpZCI6MX0=\",\"idevento\":\"1234\"}";

// Empties the job queue so the runs do not fill the node.
void PurgeJobQueue(const testing::TestBroker& broker) {
  auto connection = DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.hostport));
  if (!connection.ok()) return;
  auto channel = OpenBrokerChannel(**connection);
  if (channel.ok()) {
    (*channel)->PurgeQueue(kJobQueueName).error().IgnoreError();
    CloseChannel(**channel).IgnoreError();
  }
  CloseConnection(**connection).IgnoreError();
}

// SendMessage with the default publisher (a connection per job); over the node's TLS listener
// when `tls` (verified against its CA, with its client certificate).
void SendMessage(benchmark::State& state, bool tls) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  if (tls && broker->tls_hostport.empty()) {
    state.SkipWithError("WEBHOOKS_TEST_AMQPS_HOSTPORT is not set");
    return;
  }
  RabbitMQSettings settings{.User = broker->user, .Pass = broker->pass, .URL = broker->hostport};
  if (tls) {
    settings.URL = broker->tls_hostport;
    settings.Tls.Enabled = true;
    settings.Tls.CaFile = broker->tls_file("ca.pem");
    settings.Tls.CertFile = broker->tls_file("client.pem");
    settings.Tls.KeyFile = broker->tls_file("client.key");
  }
  RabbitMQ rabbit(settings, RealEnv(), std::make_shared<const DayLog>(RealEnv()));
  for (auto _ : state) {
    if (Error error = rabbit.SendMessage("1234", kJob)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  PurgeJobQueue(*broker);
}

void BM_SendMessage(benchmark::State& state) { SendMessage(state, false); }
void BM_TlsSendMessage(benchmark::State& state) { SendMessage(state, true); }

// Waits for the broker's answer to the one publish in confirm mode: true on basic.ack.
bool WaitForBasicAck(amqp_connection_state_t conn) {
  for (;;) {
    amqp_frame_t frame;
    if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) return false;
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) return true;
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
  }
}

// The same protocol steps with the library's own login and close calls, nothing else; with
// `confirm`, the channel is put in confirm mode and each publish waits for its basic.ack.
void BareLibraryConnectPerJob(benchmark::State& state, bool confirm) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  const std::string host = broker->hostport.substr(0, broker->hostport.find(':'));
  const int port = std::stoi(broker->hostport.substr(broker->hostport.find(':') + 1));
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 2;
  for (auto _ : state) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    bool ok =
        amqp_socket_open(socket, host.c_str(), port) == AMQP_STATUS_OK &&
        amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, broker->user.c_str(),
                   broker->pass.c_str())
                .reply_type == AMQP_RESPONSE_NORMAL &&
        amqp_channel_open(conn, 1) != nullptr &&
        (!confirm || amqp_confirm_select(conn, 1) != nullptr) &&
        amqp_queue_declare(conn, 1, amqp_cstring_bytes("eventos_webhooks"), 0, 1, 0, 0,
                           amqp_empty_table) != nullptr &&
        amqp_basic_publish(conn, 1, amqp_cstring_bytes(""), amqp_cstring_bytes("eventos_webhooks"),
                           0, 0, &props, amqp_cstring_bytes(kJob.c_str())) == AMQP_STATUS_OK;
    ok = ok && (!confirm || WaitForBasicAck(conn));
    ok = ok && amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS).reply_type == AMQP_RESPONSE_NORMAL;
    ok = ok && amqp_connection_close(conn, AMQP_REPLY_SUCCESS).reply_type == AMQP_RESPONSE_NORMAL;
    amqp_destroy_connection(conn);
    if (!ok) {
      state.SkipWithError("bare library loop failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  PurgeJobQueue(*broker);
}

// The floor of the confirmed publish: the bare library with confirms, a connection per job.
void BM_BareLibraryConnectPerJobConfirmed(benchmark::State& state) {
  BareLibraryConnectPerJob(state, true);
}
// The same without confirms: what publishing cost before it waited for the broker.
void BM_BareLibraryConnectPerJob(benchmark::State& state) {
  BareLibraryConnectPerJob(state, false);
}

void BM_PersistentConnection(benchmark::State& state) {
  const testing::TestBroker* broker = BrokerOrSkip(state);
  if (broker == nullptr) return;
  auto connection = DialBroker(BrokerAddress::Build(broker->user, broker->pass, broker->hostport));
  if (!connection.ok()) {
    state.SkipWithError(connection.error().text().c_str());
    return;
  }
  auto channel = OpenBrokerChannel(**connection);
  if (!channel.ok() || !DeclareJobQueue(**channel).ok()) {
    state.SkipWithError("channel or declaration failed");
    return;
  }
  PublishProperties properties;
  properties.content_type = "text/plain";
  properties.delivery_mode = 2;
  // The last iteration ends with a synchronous round trip on the same channel: the broker
  // answers it only after it has taken every publish before it, so the timed run covers the
  // broker's work and not just the writes into the socket.
  benchmark::IterationCount done = 0;
  for (auto _ : state) {
    if (Error error = (*channel)->Publish("", kJobQueueName, properties, kJob)) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    if (++done == state.max_iterations) {
      if (Error error = (*channel)->Qos(0, 1, false)) {
        state.SkipWithError(error.text().c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  CloseChannel(**channel).IgnoreError();
  CloseConnection(**connection).IgnoreError();
  PurgeJobQueue(*broker);
}

BENCHMARK(BM_SendMessage)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TlsSendMessage)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareLibraryConnectPerJobConfirmed)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareLibraryConnectPerJob)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PersistentConnection)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace whk

int main(int argc, char** argv) { return whk::RunBenchmarksInScratchDirectory(argc, argv); }
