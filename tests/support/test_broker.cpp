/*
 * Connects tests to RabbitMQ nodes, either the shared one described by environment variables or
 * private nodes and clusters started through scripts/rabbitmq-node.sh. Nearly everything goes
 * through RunCommand, which runs a shell command: the start commands print export lines that
 * ExportValue picks apart, and RabbitmqCtl reaches a node by its directory. Queue counts and
 * policies are built on RabbitmqCtl and act on the test virtual host. Nodes, clusters and policies
 * are taken down by their destructors, so each object must outlive the work that depends on it.
 */
#include "support/test_broker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace whk::testing {
namespace {

std::optional<TestBroker> LoadTestBroker() {
  const char* url = std::getenv("WEBHOOKS_TEST_AMQP_URL");
  if (url == nullptr) return std::nullopt;
  std::string text = url;
  const std::string scheme = "amqp://";
  if (text.rfind(scheme, 0) != 0) return std::nullopt;
  text.erase(0, scheme.size());
  // The last '@' and, below, the first ':' are the separators, so a password may itself contain
  // either character.
  const size_t at = text.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string userinfo = text.substr(0, at);
  std::string hostport = text.substr(at + 1);
  if (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
  const size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return std::nullopt;
  TestBroker broker;
  broker.user = userinfo.substr(0, colon);
  broker.pass = userinfo.substr(colon + 1);
  broker.hostport = hostport;
  if (const char* dir = std::getenv("WEBHOOKS_TEST_RABBITMQ_DIR")) broker.dir = dir;
  if (const char* tls = std::getenv("WEBHOOKS_TEST_AMQPS_HOSTPORT")) broker.tls_hostport = tls;
  if (const char* tls = std::getenv("WEBHOOKS_TEST_TLS_DIR")) broker.tls_dir = tls;
  return broker;
}

}  // namespace

const TestBroker* FindTestBroker() {
  // The environment is read once, on the first call; later changes to it have no effect, and the
  // returned pointer stays valid until static destruction.
  static const std::optional<TestBroker> broker = LoadTestBroker();
  return broker ? &*broker : nullptr;
}

BrokerQueueLock::BrokerQueueLock(const TestBroker& broker) {
  // Processes using the same node must arrive at the same path, so it is derived from the node's
  // directory or, without one, from its hostport.
  const std::string path =
      (broker.dir.empty() ? std::string("/tmp/whk-test-broker-") + broker.hostport
                          : broker.dir + "/job-queue") +
      ".lock";
  // Close-on-exec matters here: a flock belongs to the open file description, so a child that
  // inherited the descriptor could keep the lock held after this object is gone.
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd_) {
    // Blocks until the current holder lets go, and tries again when a signal interrupts the wait.
    // A second lock on the same path in this process waits too, since it opens its own
    // description.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
    }
  }
}

namespace {

// Runs `command`, returning its standard output and exit status.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The output was read to its end first, so the command cannot be stuck on a full pipe while
  // pclose waits for it.
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  // -1 covers both a command ended by a signal and a pipe that could not be opened, so comparing
  // with 0 is enough to detect failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// From a line "export NAME=value" returns "value" as printed, with any quotes left in; a missing
// name gives an empty string. The '=' in the key keeps a longer name with the same beginning from
// matching.
std::string ExportValue(const std::string& exports, const std::string& name) {
  const std::string key = "export " + name + "=";
  const size_t at = exports.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  // On a last line without a newline the count becomes huge, and substr cuts it at the end of the
  // text.
  return exports.substr(begin, exports.find('\n', begin) - begin);
}

}  // namespace

PrivateBrokerNode::PrivateBrokerNode(const std::string& extra_conf,
                                     const std::string& extra_rabbit_env,
                                     TlsClientCertificates client_certificates) {
  std::string exports;
  std::string command = std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh start";
  if (client_certificates == TlsClientCertificates::kRequired) {
    // Each setting is put in front as a shell assignment, so it reaches this one command only and
    // leaves the test's own environment alone.
    command = "WEBHOOKS_RABBITMQ_TLS_PEER_CERT_REQUIRED=true " + command;
  }
  if (!extra_conf.empty()) {
    // Single-quoted for the shell; the texts come from tests and hold no quote.
    command = "WEBHOOKS_RABBITMQ_EXTRA_CONF='" + extra_conf + "' " + command;
  }
  if (!extra_rabbit_env.empty()) {
    command = "WEBHOOKS_RABBITMQ_EXTRA_RABBIT_ENV='" + extra_rabbit_env + "' " + command;
  }
  const int status = RunCommand(command, &exports);
  const std::string url = ExportValue(exports, "WEBHOOKS_TEST_AMQP_URL");
  // Stored before the success check: after a failed start that still printed its directory, the
  // destructor can stop what is left.
  broker_.dir = ExportValue(exports, "WEBHOOKS_TEST_RABBITMQ_DIR");
  const std::string hostport = ExportValue(exports, "WEBHOOKS_TEST_AMQP_HOSTPORT");
  if (status != 0 || url.empty() || hostport.empty()) {
    ADD_FAILURE() << "scripts/rabbitmq-node.sh start failed with status " << status;
    return;
  }
  broker_.user = "guest";
  broker_.pass = "guest";
  broker_.hostport = hostport;
  broker_.tls_hostport = ExportValue(exports, "WEBHOOKS_TEST_AMQPS_HOSTPORT");
  broker_.tls_dir = ExportValue(exports, "WEBHOOKS_TEST_TLS_DIR");
}

PrivateBrokerNode::~PrivateBrokerNode() {
  if (broker_.dir.empty()) return;
  RunCommand(std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh stop '" + broker_.dir +
                 "' 2>/dev/null",
             nullptr);
}

bool PrivateBrokerNode::Kill() {
  return RunCommand(std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh kill '" +
                        broker_.dir + "' 2>&1",
                    nullptr) == 0;
}

// Only the exit status is used: broker_ keeps the addresses read at the first start.
bool PrivateBrokerNode::Restart() {
  return RunCommand(std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh restart '" +
                        broker_.dir + "' 2>&1",
                    nullptr) == 0;
}

PrivateBrokerCluster::PrivateBrokerCluster() {
  std::string exports;
  const int status = RunCommand(
      std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh cluster-start", &exports);
  // Set ahead of the check below, so that a partly started cluster is still stopped by the
  // destructor.
  dir_ = ExportValue(exports, "WEBHOOKS_TEST_CLUSTER_DIR");
  std::vector<TestBroker> nodes;
  for (int i = 1; i <= 3; ++i) {
    const std::string prefix = "WEBHOOKS_TEST_CLUSTER_NODE" + std::to_string(i);
    TestBroker node;
    node.user = "guest";
    node.pass = "guest";
    node.hostport = ExportValue(exports, prefix + "_HOSTPORT");
    node.dir = ExportValue(exports, prefix + "_DIR");
    // An incomplete node ends the loop with fewer than three entries, which the check below
    // reports; nodes_ then stays empty.
    if (node.hostport.empty() || node.dir.empty()) break;
    nodes.push_back(std::move(node));
  }
  if (status != 0 || nodes.size() != 3) {
    ADD_FAILURE() << "scripts/rabbitmq-node.sh cluster-start failed with status " << status;
    return;
  }
  nodes_ = std::move(nodes);
}

PrivateBrokerCluster::~PrivateBrokerCluster() {
  if (dir_.empty()) return;
  RunCommand(std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh cluster-stop '" + dir_ +
                 "' 2>/dev/null",
             nullptr);
}

std::vector<std::string> PrivateBrokerCluster::hostports() const {
  std::vector<std::string> hostports;
  for (const TestBroker& node : nodes_) hostports.push_back(node.hostport);
  return hostports;
}

// `i` counts from 0, so 0 is the script's NODE1; an index past the end returns false without
// running anything.
bool PrivateBrokerCluster::Kill(size_t i) {
  return i < nodes_.size() &&
         RunCommand(std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh kill '" +
                        nodes_[i].dir + "' 2>&1",
                    nullptr) == 0;
}

// `args` is pasted into the shell command unquoted, so callers quote any part with special
// characters themselves. Error messages are merged into `output`, ready for a failure text.
int RabbitmqCtl(const TestBroker& broker, const std::string& args, std::string* output) {
  return RunCommand(std::string(WEBHOOKS_SOURCE_DIR) + "/scripts/rabbitmq-node.sh ctl '" +
                        broker.dir + "' " + args + " 2>&1",
                    output);
}

std::map<std::string, QueueCounts> ReadAllQueueCounts(const TestBroker& broker) {
  std::string output;
  RabbitmqCtl(broker,
              std::string("list_queues -p ") + TestBroker::kTestVhost +
                  " --quiet --no-table-headers name messages_ready messages_unacknowledged",
              &output);
  std::istringstream lines(output);
  std::map<std::string, QueueCounts> all;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    QueueCounts found;
    // A line "jobs 3 1" becomes 3 ready and 1 unacknowledged; lines of another shape, such as an
    // error message, are skipped. A failed command thus tends to show up as an empty map.
    if (fields >> name >> found.ready >> found.unacked) all[name] = found;
  }
  return all;
}

QueueCounts ReadQueueCounts(const TestBroker& broker, const std::string& queue) {
  const std::map<std::string, QueueCounts> all = ReadAllQueueCounts(broker);
  const auto found = all.find(queue);
  // A queue that is not listed gives default counts, so the result alone does not tell whether the
  // queue exists.
  return found == all.end() ? QueueCounts() : found->second;
}

namespace {

// A policy pattern that matches exactly `queue`.
std::string ExactPattern(const std::string& queue) {
  // "a.b" becomes "^a\.b$"; with a bare dot it would also match "axb", and without the anchors any
  // longer name containing it.
  std::string pattern = "^";
  for (const char c : queue) {
    if (c == '.') pattern += "\\";
    pattern += c;
  }
  return pattern + "$";
}

// One fixed name per virtual host: setting the policy again replaces the earlier one, and clearing
// it ends it for whoever set it. Keep one DeliveryLimitPolicy alive at a time.
constexpr const char* kDeliveryLimitPolicy = "whk-delivery-limit";

}  // namespace

RefusingPolicy::RefusingPolicy(const TestBroker& broker, const std::string& queue)
    : broker_(broker), name_("whk-refuse-" + queue) {
  const std::string pattern = ExactPattern(queue);
  std::string output;
  // With a maximum length of 0 and reject-publish the queue turns new messages away rather than
  // dropping old ones. RabbitMQ applies only one ordinary policy to a queue, so priority 100 lets
  // this one win over the delivery limit, which is set without a priority.
  ok_ = RabbitmqCtl(broker_,
                    std::string("set_policy -p ") + TestBroker::kTestVhost +
                        " --apply-to queues --priority 100 " + name_ + " '" + pattern +
                        "' '{\"max-length\":0,\"overflow\":\"reject-publish\"}'",
                    &output) == 0;
  EXPECT_TRUE(ok_) << output;
}

RefusingPolicy::~RefusingPolicy() { Lift(); }

void RefusingPolicy::Lift() {
  // Makes a second call harmless, so a test may lift the policy early and the destructor then does
  // nothing.
  if (!ok_) return;
  RabbitmqCtl(broker_, std::string("clear_policy -p ") + TestBroker::kTestVhost + " " + name_);
  ok_ = false;
}

DeliveryLimitPolicy::DeliveryLimitPolicy(const TestBroker& broker,
                                         const std::vector<std::string>& queues, int limit)
    : broker_(broker) {
  std::string pattern;
  for (const std::string& queue : queues) {
    // Queues "a" and "b" give "^a$|^b$". `queues` must not be empty, because an empty pattern
    // matches every name.
    pattern += (pattern.empty() ? "" : "|") + ExactPattern(queue);
  }
  std::string output;
  ok_ = RabbitmqCtl(broker_,
                    std::string("set_policy -p ") + TestBroker::kTestVhost + " --apply-to queues " +
                        kDeliveryLimitPolicy + " '" + pattern +
                        "' '{\"delivery-limit\":" + std::to_string(limit) + "}'",
                    &output) == 0;
  EXPECT_TRUE(ok_) << output;
}

DeliveryLimitPolicy::~DeliveryLimitPolicy() {
  if (ok_) {
    RabbitmqCtl(broker_, std::string("clear_policy -p ") + TestBroker::kTestVhost + " " +
                             kDeliveryLimitPolicy);
  }
}

}  // namespace whk::testing
