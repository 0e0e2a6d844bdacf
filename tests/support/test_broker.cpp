#include "support/test_broker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace whk::testing {
namespace {

std::optional<TestBroker> LoadTestBroker() {
  const char* url = std::getenv("WEBHOOKS_TEST_AMQP_URL");
  if (url == nullptr) return std::nullopt;
  std::string text = url;
  const std::string scheme = "amqp://";
  if (text.rfind(scheme, 0) != 0) return std::nullopt;
  text.erase(0, scheme.size());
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
  return broker;
}

}  // namespace

const TestBroker* FindTestBroker() {
  static const std::optional<TestBroker> broker = LoadTestBroker();
  return broker ? &*broker : nullptr;
}

BrokerQueueLock::BrokerQueueLock(const TestBroker& broker) {
  const std::string path =
      (broker.dir.empty() ? std::string("/tmp/whk-test-broker-") + broker.hostport
                          : broker.dir + "/job-queue") +
      ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0) {
    }
  }
}

BrokerQueueLock::~BrokerQueueLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

int RabbitmqCtl(const TestBroker& broker, const std::string& args, std::string* output) {
  const std::string command = std::string(WEBHOOKS_SOURCE_DIR) +
                              "/scripts/rabbitmq-node.sh ctl '" + broker.dir + "' " + args +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace whk::testing
