// MessageBroker: how the WebHook reaches the job queue.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "jobqueue/job_handler.h"

namespace whk {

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
  // The same to `queue`: the job queue, or the ordered queue of the job's endpoint. A broker
  // with one queue only ignores it.
  virtual Error SendJobWithin(std::string_view name, std::string_view /*queue*/,
                              std::string_view body,
                              std::chrono::steady_clock::time_point deadline) {
    return SendMessageWithin(name, body, deadline);
  }
  // Consumes jobs forever, each taken once by `jobs`; never returns.
  [[noreturn]] virtual void ReceiveJobs(JobHandler& jobs) = 0;
};

}  // namespace whk
