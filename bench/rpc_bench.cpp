// No-op event calls (Plugin.PreEventoMySql) through the real webhooks executable over its
// socket: round-trip latency (p50, p99) and pipelined throughput on one broker stream and on
// four, beside the raw round trip of a Unix socket pair measured in the same run; and event
// calls that publish a job (Plugin.PostEventoMySql) with each publisher mode, which need a
// node: eval "$(scripts/rabbitmq-node.sh start)".
// Build and run: ninja -C build webhooks rpc_bench && build/rpc_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "eventplugin/event_plugin_rpc.h"
#include "pluginhost/plugin_host.h"
#include "rpc/mux_rpc_conn.h"
#include "rpc/rpc_server.h"
#include "support/temp_dir.h"
#include "support/test_broker.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kConfig[] =
    "targets:\n"
    "  - endpoint: http://127.0.0.1:9/hook\n"
    "    events: [alta]\n"
    "rabbitmq:\n"
    "  url: 127.0.0.1:9\n";
constexpr size_t kStreams = 4;
// Calls kept in flight per stream by the pipelined benchmarks.
constexpr size_t kWindow = 64;

const EventPluginArgs kArgs{"mysql", "baja", R"({"id":1})", "1"};

// One plugin process started with `config` as its webhooks.yaml, with four paired broker
// streams; it runs until the end of the run.
struct Plugin {
  explicit Plugin(const std::string& config) {
    dir.WriteFile("webhooks.yaml", config);
    PluginHostOptions options;
    options.executable =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/webhooks";
    options.work_dir = dir.path();
    options.env = {{"TMPDIR", dir.path()}, {"PLUGIN_CLIENT_CERT", ""}};
    Result<std::unique_ptr<PluginHost>> launched = PluginHost::Launch(options);
    if (!launched.ok()) {
      std::fprintf(stderr, "launching %s: %s\n", options.executable.c_str(),
                   launched.error().text().c_str());
      std::exit(1);
    }
    host = std::move(launched.value());
    for (size_t i = 0; i < kStreams; ++i) {
      Result<std::shared_ptr<EventPluginRPCClient>> plugin = host->OpenEventPlugin();
      if (!plugin.ok()) std::exit(1);
      streams.push_back(plugin.value());
    }
  }
  ~Plugin() {
    streams.clear();
    (void)host->Quit();
    host->WaitExit(std::chrono::seconds(10));
  }
  testing::TempDir dir;
  std::unique_ptr<PluginHost> host;
  std::vector<std::shared_ptr<EventPluginRPCClient>> streams;
};

Plugin& Shared() {
  static Plugin plugin(kConfig);
  return plugin;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// One call at a time on one broker stream.
void BM_CallRoundTrip(benchmark::State& state) {
  EventPlugin& plugin = *Shared().streams[0];
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    Result<std::string> r = plugin.PreEventoMySql(kArgs);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
  }
  ReportPercentiles(state, micros);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime()->MinTime(3);

// Keeps kWindow calls in flight on each of `streams` broker streams, one calling task each.
void Pipelined(benchmark::State& state, size_t streams) {
  Plugin& plugin = Shared();
  const auto calls_per_stream = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> tasks;
    for (size_t s = 0; s < streams; ++s) {
      tasks.emplace_back([&, s] {
        RpcClient& client = plugin.streams[s]->client();
        std::vector<std::vector<uint8_t>> replies(kWindow);
        std::vector<std::shared_ptr<RpcCall>> ring(kWindow);
        for (size_t i = 0; i < calls_per_stream; ++i) {
          const size_t slot = i % kWindow;
          if (ring[slot] && ring[slot]->Wait()) std::abort();
          ring[slot] = client.Start("Plugin.PreEventoMySql", kArgs, &replies[slot]);
        }
        for (auto& call : ring) {
          if (call && call->Wait()) std::abort();
        }
      });
    }
    for (auto& t : tasks) t.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(calls_per_stream * streams));
}
void BM_PipelinedOneStream(benchmark::State& state) { Pipelined(state, 1); }
void BM_PipelinedFourStreams(benchmark::State& state) { Pipelined(state, kStreams); }
BENCHMARK(BM_PipelinedOneStream)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinedFourStreams)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Publishing through the real executable: Plugin.PostEventoMySql for an event one target
// subscribes to, so that each call publishes one job to the node of WEBHOOKS_TEST_AMQP_URL
// and answers once the broker confirmed it. Floors: the bare library loop with confirms, a
// connection per job (queue_bench), and a bare persistent channel with confirms (scale_bench).
const EventPluginArgs kPublishedArgs{"mysql", "alta", R"({"id":1})", "1"};

std::string PublishingConfig(const testing::TestBroker& broker, PublisherMode mode) {
  return "targets:\n"
         "  - endpoint: http://127.0.0.1:9/hook\n"
         "    events: [alta]\n"
         "rabbitmq:\n"
         "  url: " +
         broker.hostport + "\n  user: " + broker.user + "\n  pass: " + broker.pass +
         (mode == PublisherMode::kShared ? "\n  publisher: shared\n" : "\n");
}

void PublishThroughExecutable(benchmark::State& state, PublisherMode mode) {
  const testing::TestBroker* broker = testing::FindTestBroker();
  if (broker == nullptr) {
    state.SkipWithError("WEBHOOKS_TEST_AMQP_URL is not set");
    return;
  }
  // A process per mode, started on first use.
  static Plugin per_job(PublishingConfig(*broker, PublisherMode::kPerJob));
  static Plugin shared(PublishingConfig(*broker, PublisherMode::kShared));
  EventPlugin& plugin = *(mode == PublisherMode::kShared ? shared : per_job).streams[0];
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    Result<std::string> r = plugin.PostEventoMySql(kPublishedArgs);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  ReportPercentiles(state, micros);
  state.SetItemsProcessed(state.iterations());
  // The plugin's own consumer delivers only after its first cycle wait; drop what piled up.
  testing::RabbitmqCtl(*broker, "purge_queue eventos_webhooks");
}
void BM_ExecutablePublishPerJob(benchmark::State& state) {
  PublishThroughExecutable(state, PublisherMode::kPerJob);
}
void BM_ExecutablePublishShared(benchmark::State& state) {
  PublishThroughExecutable(state, PublisherMode::kShared);
}
BENCHMARK(BM_ExecutablePublishPerJob)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ExecutablePublishShared)->UseRealTime()->MinTime(3);

// The same call served in this process: over a bare socket pair, and over a multiplexed
// stream of a session pair on a socket pair. They show what the framing itself costs.
class NoOp {
 public:
  Error Pre(const EventPluginArgs&, std::vector<uint8_t>*) { return Error(); }
};

void InProcessRoundTrip(benchmark::State& state, std::shared_ptr<RpcConn> server_side,
                        std::shared_ptr<RpcConn> client_side) {
  RpcServer server;
  if (server.Register(RpcServiceBuilder(std::make_shared<NoOp>()).Method("Pre", &NoOp::Pre).Build(),
                      "Plugin")) {
    std::abort();
  }
  std::thread serving([&] { server.Serve(*server_side); });
  std::vector<double> micros;
  {
    RpcClient client(client_side);
    std::vector<uint8_t> reply;
    micros.reserve(1 << 20);
    for (auto _ : state) {
      const auto start = Clock::now();
      if (client.Call("Plugin.Pre", kArgs, &reply)) std::abort();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    client.Close();
    serving.join();
  }
  ReportPercentiles(state, micros);
}

void BM_InProcessSocketPairRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  InProcessRoundTrip(state, std::make_shared<FdRpcConn>(fds[0]),
                     std::make_shared<FdRpcConn>(fds[1]));
}
BENCHMARK(BM_InProcessSocketPairRoundTrip)->UseRealTime()->MinTime(1);

void BM_InProcessMuxRoundTrip(benchmark::State& state) {
  Result<std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>>> conns = SocketPairConns();
  if (!conns.ok()) std::abort();
  auto accepting = MuxSession::Accepting(std::move(conns->first));
  auto opening = MuxSession::Opening(std::move(conns->second));
  if (!accepting.ok() || !opening.ok()) std::abort();
  auto opened = opening.value()->OpenStream();
  auto accepted = accepting.value()->AcceptStream();
  if (!opened.ok() || !accepted.ok()) std::abort();
  InProcessRoundTrip(state, std::make_shared<MuxRpcConn>(accepted.value()),
                     std::make_shared<MuxRpcConn>(opened.value()));
}
BENCHMARK(BM_InProcessMuxRoundTrip)->UseRealTime()->MinTime(1);

// Sends 100 bytes on `fd` and reads them back, once per iteration; the round trips in
// microseconds.
std::vector<double> EchoRoundTrips(benchmark::State& state, int fd) {
  char buf[100] = {};
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (::write(fd, buf, sizeof buf) != sizeof buf) std::abort();
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

// The floor under every call: a 100-byte echo between two tasks over a Unix socket pair.
void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread echo([fd = fds[1]] {
    char buf[100];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 || ::write(fd, buf, static_cast<size_t>(n)) != n) return;
    }
  });
  std::vector<double> micros = EchoRoundTrips(state, fds[0]);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_RawUnixSocketRoundTrip)->UseRealTime()->MinTime(1);

// The same echo answered by another process, as the plugin answers its host.
void BM_RawUnixSocketRoundTripTwoProcesses(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(fds[0]);
    char buf[100];
    for (;;) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0 || ::write(fds[1], buf, static_cast<size_t>(n)) != n) ::_exit(0);
    }
  }
  ::close(fds[1]);
  std::vector<double> micros = EchoRoundTrips(state, fds[0]);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_RawUnixSocketRoundTripTwoProcesses)->UseRealTime()->MinTime(1);

}  // namespace
}  // namespace whk

BENCHMARK_MAIN();
