// Test helpers for the private RabbitMQ node that scripts/rabbitmq-node.sh starts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace whk::testing {

// The node named by WEBHOOKS_TEST_AMQP_URL (amqp://USER:PASS@HOST:PORT/) and
// WEBHOOKS_TEST_RABBITMQ_DIR.
struct TestBroker {
  std::string user;
  std::string pass;
  std::string hostport;  // "127.0.0.1:PORT": a configuration URL for the virtual host "/"
  std::string dir;       // the node's directory; empty when not given
  // The node's TLS listener, "127.0.0.1:PORT", and the directory of its TLS files (ca.pem,
  // client.pem/.key, other-ca.pem, other-client.pem/.key; see scripts/rabbitmq-node.sh);
  // empty when not given.
  std::string tls_hostport;
  std::string tls_dir;
  std::string tls_file(const std::string& name) const { return tls_dir + "/" + name; }

  // A configuration URL for the node's virtual host "whk-tests/" (the "/" that every broker
  // address appends becomes part of its name). Tests use it to stay clear of "/".
  std::string test_vhost_url() const { return hostport + "/whk-tests"; }
  static constexpr const char* kTestVhost = "whk-tests/";
};

// The node from the environment, or nullptr when WEBHOOKS_TEST_AMQP_URL is unset or malformed.
const TestBroker* FindTestBroker();

// Fails the current test (and returns from it) when no node is configured.
#define WHK_REQUIRE_TEST_BROKER(var)                                                    \
  const ::whk::testing::TestBroker* var = ::whk::testing::FindTestBroker();             \
  if (var == nullptr) {                                                                 \
    FAIL() << "WEBHOOKS_TEST_AMQP_URL is not set; start a node first: "                 \
              "eval \"$(scripts/rabbitmq-node.sh start)\" (scripts/test.sh does this)"; \
  }

// Holds an exclusive lock on the node's shared job queue for its lifetime, so tests in
// different processes that use the queue "eventos_webhooks" run one after another.
class BrokerQueueLock {
 public:
  explicit BrokerQueueLock(const TestBroker& broker);

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// Runs `scripts/rabbitmq-node.sh ctl DIR args` against the node; returns its exit status and
// puts its combined output in *output (when given).
int RabbitmqCtl(const TestBroker& broker, const std::string& args, std::string* output = nullptr);

// What the broker itself holds in a queue of the test virtual host: messages ready for a
// consumer, and messages handed out and not yet acknowledged.
struct QueueCounts {
  int ready = 0;
  int unacked = 0;
  bool operator==(const QueueCounts&) const = default;
};
// The broker's own counts of `queue` (rabbitmqctl list_queues); zeros for a missing queue.
QueueCounts ReadQueueCounts(const TestBroker& broker, const std::string& queue);
// The same for every queue of the test virtual host, in one call (each call starts the broker's
// command-line tool, about a second).
std::map<std::string, QueueCounts> ReadAllQueueCounts(const TestBroker& broker);

// A broker policy on the test virtual host that makes the broker refuse every message
// published to `queue` (max-length 0, overflow reject-publish: a negative confirm), for as long
// as the object lives. ok() tells whether the policy was set.
class RefusingPolicy {
 public:
  RefusingPolicy(const TestBroker& broker, const std::string& queue);
  ~RefusingPolicy();
  RefusingPolicy(const RefusingPolicy&) = delete;
  RefusingPolicy& operator=(const RefusingPolicy&) = delete;
  bool ok() const { return ok_; }
  // Removes the policy now.
  void Lift();

 private:
  const TestBroker& broker_;
  const std::string name_;
  bool ok_ = false;
};

// A broker policy on the test virtual host that gives each of `queues` a delivery limit of
// `limit` (a quorum queue then drops, or dead-letters, a message handed out more often), for as
// long as the object lives: what RabbitMQ 4.0 and later do to every quorum queue by default.
// ok() tells whether the policy was set.
class DeliveryLimitPolicy {
 public:
  DeliveryLimitPolicy(const TestBroker& broker, const std::vector<std::string>& queues, int limit);
  ~DeliveryLimitPolicy();
  DeliveryLimitPolicy(const DeliveryLimitPolicy&) = delete;
  DeliveryLimitPolicy& operator=(const DeliveryLimitPolicy&) = delete;
  bool ok() const { return ok_; }

 private:
  const TestBroker& broker_;
  bool ok_ = false;
};

// Whether a node's TLS listener refuses clients without a certificate
// (fail_if_no_peer_cert); a certificate that is given is checked either way.
enum class TlsClientCertificates { kOptional, kRequired };

// A node of the test's own, started by scripts/rabbitmq-node.sh (about ten seconds), for
// tests that stop or restart the broker. Stopped and removed on destruction.
class PrivateBrokerNode {
 public:
  // `extra_conf`: rabbitmq.conf lines for this node, e.g. "frame_max = 0";
  // `extra_rabbit_env`: Erlang terms for the rabbit application's settings in
  // advanced.config, e.g. "{channel_tick_interval, 1000}".
  explicit PrivateBrokerNode(
      const std::string& extra_conf = "", const std::string& extra_rabbit_env = "",
      TlsClientCertificates client_certificates = TlsClientCertificates::kOptional);
  ~PrivateBrokerNode();
  PrivateBrokerNode(const PrivateBrokerNode&) = delete;
  PrivateBrokerNode& operator=(const PrivateBrokerNode&) = delete;

  // False when the node did not start; the failure was reported to the test.
  bool ok() const { return !broker_.hostport.empty(); }
  const TestBroker& broker() const { return broker_; }

  // Crashes the node (SIGKILL to its VM, no orderly shutdown); its data stays. True once the
  // VM is gone.
  bool Kill();
  // Starts the crashed node again on the same data and ports; true once it accepts
  // connections.
  bool Restart();

 private:
  TestBroker broker_;
};

// A cluster of three nodes of the test's own, started by `scripts/rabbitmq-node.sh
// cluster-start` (each node with its own ports and directory, one Erlang cookie, nodes 2 and 3
// joined to node 1; half a minute or more). Every node is ended and removed on destruction,
// also after a failed start or a failed test.
class PrivateBrokerCluster {
 public:
  PrivateBrokerCluster();
  ~PrivateBrokerCluster();
  PrivateBrokerCluster(const PrivateBrokerCluster&) = delete;
  PrivateBrokerCluster& operator=(const PrivateBrokerCluster&) = delete;

  // False when the cluster did not form; the failure was reported to the test.
  bool ok() const { return nodes_.size() == 3; }
  // Node i (0, 1, 2): its address and directory; node 0 is the one the others joined.
  const std::vector<TestBroker>& nodes() const { return nodes_; }
  // Every node's "127.0.0.1:PORT", in node order.
  std::vector<std::string> hostports() const;

  // Crashes node i (SIGKILL to its VM, no orderly shutdown); true once its VM is gone.
  bool Kill(size_t i);

 private:
  std::string dir_;  // the cluster's directory; empty when start failed before creating it
  std::vector<TestBroker> nodes_;
};

}  // namespace whk::testing
