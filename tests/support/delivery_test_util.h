// Shared by the delivery tests against real HTTP servers on 127.0.0.1: a job, short limits,
// error texts, gzip data and environment variables set for a scope.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.h"
#include "delivery/message.h"
#include "http/delivery_client.h"
#include "support/temp_dir.h"

namespace whk::delivery_itest {

using namespace std::chrono_literals;

// A shorter overall limit so that a test meeting an unexpected stall ends soon; tests of
// stalls shorten the limit they exercise. Nothing here asserts on elapsed time.
inline DeliveryClientOptions TestOptions() {
  DeliveryClientOptions options;
  options.limits.timeout = 5s;
  return options;
}

inline Message Job(std::string endpoint, int64_t expect, std::optional<std::string> body = "{}",
                   std::optional<HeaderMap> headers = std::nullopt) {
  Message message;
  message.Endpoint = std::move(endpoint);
  message.ExpectCode = expect;
  message.Body = std::move(body);
  message.Headers = std::move(headers);
  message.IDEvento = "event-1";
  return message;
}

inline std::string Text(const Error& error) { return error ? error.text() : "<none>"; }

inline std::string Gzip(const std::string& data) {
  ::whk::testing::TempDir dir;
  dir.WriteFile("data", data);
  const std::string command = "gzip -n -k " + dir.path() + "/data";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return dir.ReadFile("data.gz");
}

// Sets an environment variable for the scope's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace whk::delivery_itest
