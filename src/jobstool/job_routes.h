// JobRoutes: which queue holds an endpoint's jobs under a configuration, as the plugin decides
// it: the endpoint's ordered queue when a target with `ordered: true` names it, else the job
// queue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace whk {

// One ordered queue of the configuration: its name and its endpoint as configured (it may hold
// user information: print it only through PrintableUrl).
struct OrderedRoute {
  std::string queue;
  std::string endpoint;
};

// Built once from the decoded configuration; read-only afterwards.
class JobRoutes {
 public:
  explicit JobRoutes(const Config& config);

  // Every ordered queue once, in the order of Delivery.OrderedQueues (the targets' order).
  const std::vector<OrderedRoute>& ordered() const { return ordered_; }

  // The queue that jobs for `endpoint` (exactly as stored in the job) are published to.
  std::string QueueOf(std::string_view endpoint) const;

  // The queue `peek --queue NAME` looks at: the job queue, or any ordered queue's name (also
  // one no longer configured, whose jobs nobody takes any more). Anything else is refused.
  static Result<std::string> PeekQueue(std::string_view name);

  // The ordered queue of `endpoint`, given as configured or as printed (without user
  // information). Refused when no ordered target matches it, or when it matches several (they
  // differ only in user information).
  Result<std::string> OrderedQueueOf(std::string_view endpoint) const;

 private:
  std::vector<std::string> queues_;  // Delivery.OrderedQueues
  std::vector<OrderedRoute> ordered_;
};

}  // namespace whk
