// MessageBroker: how the WebHook reaches the job queue.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webhooks/message.h"

namespace whk {

// Delivery handler: (event id, job) -> none on success.
using MessageHandler = std::function<Error(const std::string& event_id, const Message& message)>;

// What one attempt at a job came to.
struct AttemptResult {
  Error error;  // none: delivered
  // Not attempted (a protection of the target held it back): try again after this long,
  // without spending an attempt.
  std::optional<std::chrono::milliseconds> deferred;
  bool deferred_moment = false;  // the deferral is a limit's moment (TargetProtection::Admission)
  // The next attempt waits at least this long (the endpoint's Retry-After).
  std::chrono::milliseconds retry_after{0};
  // Lines for the day's logs about the target (a circuit breaker's changes): errors and
  // information.
  std::vector<std::string> error_lines;
  std::vector<std::string> info_lines;
};

// The consumer's side of the plugin: the attempts at each job and each target's schedule.
// Safe to call from several threads at once.
class JobAttempts {
 public:
  virtual ~JobAttempts() = default;
  // One attempt at `message`. `announce` is called once the request is about to be made (not
  // for a deferred attempt). `stored`: the job's bytes as the broker keeps them, from which a
  // signed request's webhook id comes; empty: the message as this plugin encodes it.
  virtual AttemptResult Attempt(const std::string& event_id, const Message& message,
                                const std::function<void()>& announce,
                                std::string_view stored = {}) = 0;
  // True when some target has a schedule of its own (RetryWaitsFor is asked only then).
  virtual bool HasOwnSchedules() const { return false; }
  // True when some target has a rate, in-flight or breaker limit.
  virtual bool HasLimits() const { return false; }
  // The waits between the attempts of jobs to message.Endpoint; none: the default schedule.
  virtual std::optional<std::vector<std::chrono::milliseconds>> RetryWaitsFor(
      const Message& /*message*/) const {
    return std::nullopt;
  }
};

// A MessageHandler as JobAttempts: every attempt is made, on the default schedule.
class HandlerAttempts final : public JobAttempts {
 public:
  explicit HandlerAttempts(const MessageHandler& handler) : handler_(handler) {}
  AttemptResult Attempt(const std::string& event_id, const Message& message,
                        const std::function<void()>& announce, std::string_view) override {
    announce();
    return AttemptResult{handler_(event_id, message), std::nullopt, false, {}, {}, {}};
  }

 private:
  const MessageHandler& handler_;
};

class MessageBroker {
 public:
  virtual ~MessageBroker() = default;
  // Puts one job's bytes on the queue; none when the broker has it. `name` is the event
  // id, used in log lines. Safe to call from several threads at once.
  virtual Error SendMessage(std::string_view name, std::string_view body) = 0;
  // The same, with every broker wait ending by `deadline` (one host call shares one deadline
  // across its jobs). A broker without waits of its own ignores it.
  virtual Error SendMessageWithin(std::string_view name, std::string_view body,
                                  std::chrono::steady_clock::time_point /*deadline*/) {
    return SendMessage(name, body);
  }
  // Consumes jobs forever, calling `handler` for each attempt; never returns.
  [[noreturn]] virtual void ReceiveMessages(const MessageHandler& handler) = 0;
  // The same with attempts that may be deferred and targets with schedules of their own. A
  // broker without delay queues makes every attempt as it comes.
  [[noreturn]] virtual void ReceiveJobs(JobAttempts& jobs) {
    ReceiveMessages([&jobs](const std::string& event_id, const Message& message) {
      return jobs.Attempt(event_id, message, [] {}).error;
    });
    std::abort();  // ReceiveMessages never returns
  }
};

}  // namespace whk
