#include "jobstool/job_routes.h"

#include <algorithm>

#include "http/url.h"
#include "jobqueue/queue_names.h"

namespace whk {

JobRoutes::JobRoutes(const Config& config) : queues_(config.Delivery.OrderedQueues) {
  for (const std::string& queue : config.Delivery.OrderedQueues) {
    // Every listed queue is named after the endpoint of at least one ordered target.
    const auto target = std::find_if(
        config.Targets.begin(), config.Targets.end(),
        [&](const Target& t) { return t.Ordered && OrderedQueueName(t.Endpoint) == queue; });
    if (target != config.Targets.end()) ordered_.push_back({queue, target->Endpoint});
  }
}

std::string JobRoutes::QueueOf(std::string_view endpoint) const {
  return QueueForEndpoint(endpoint, queues_);
}

Result<std::string> JobRoutes::PeekQueue(std::string_view name) {
  if (name == kJobQueueName || IsOrderedQueueName(name)) return std::string(name);
  return Error::New("peek --queue wants " + std::string(kJobQueueName) + " or " +
                    std::string(kOrderedQueuePrefix) + "<16 hex digits>, not " + std::string(name));
}

Result<std::string> JobRoutes::OrderedQueueOf(std::string_view endpoint) const {
  std::vector<std::string> found;
  for (const OrderedRoute& route : ordered_) {
    if (route.endpoint == endpoint || PrintableUrl(route.endpoint) == endpoint) {
      found.push_back(route.queue);
    }
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    return Error::New("no target with ordered: true has the endpoint " +
                      PrintableUrl(endpoint).value_or("(unparsable endpoint)"));
  }
  return Error::New("the endpoint " + PrintableUrl(endpoint).value_or("") + " matches " +
                    std::to_string(found.size()) + " ordered queues: name one with --queue");
}

}  // namespace whk
