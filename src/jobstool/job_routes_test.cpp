// Which queue the operator's command sends an endpoint's jobs to and looks at, for a
// configuration read by the plugin's own decoder.
#include "jobstool/job_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobqueue/queue_names.h"

namespace whk {
namespace {

constexpr char kConfig[] =
    "targets:\n"
    "- {endpoint: 'http://a.test/hook', ordered: true}\n"
    "- {endpoint: 'http://a.test/hook', events: [baja]}\n"
    "- {endpoint: 'http://b.test/', ordered: false}\n"
    "- {endpoint: 'http://u:p1@c.test/', ordered: true}\n"
    "- {endpoint: 'http://u:p2@c.test/', ordered: true}\n"
    "- {endpoint: 'http://u:p3@d.test/', ordered: true}\n"
    "rabbitmq: {url: a}\n";

JobRoutes Routes() {
  Result<Config> config = DecodeConfig(kConfig);
  EXPECT_TRUE(config.ok()) << config.error().text();
  return JobRoutes(config.ok() ? *config : Config());
}

TEST(JobRoutesTest, OrderedQueuesOnceEachWithTheirEndpoint) {
  const JobRoutes routes = Routes();
  std::vector<std::string> endpoints;
  for (const OrderedRoute& route : routes.ordered()) {
    EXPECT_EQ(route.queue, OrderedQueueName(route.endpoint));
    endpoints.push_back(route.endpoint);
  }
  EXPECT_EQ(endpoints, (std::vector<std::string>{"http://a.test/hook", "http://u:p1@c.test/",
                                                 "http://u:p2@c.test/", "http://u:p3@d.test/"}));
}

// A job goes where the plugin publishes it: an endpoint is ordered when any of its targets is,
// and the queue is named after the endpoint exactly as configured.
TEST(JobRoutesTest, QueueOfAJobsEndpoint) {
  const JobRoutes routes = Routes();
  struct Case {
    const char* endpoint;
    std::string queue;
  };
  const std::vector<Case> cases = {
      {"http://a.test/hook", OrderedQueueName("http://a.test/hook")},
      {"http://u:p1@c.test/", OrderedQueueName("http://u:p1@c.test/")},
      {"http://b.test/", std::string(kJobQueueName)},
      {"http://a.test/hook/", std::string(kJobQueueName)},
      {"http://c.test/", std::string(kJobQueueName)},
      {"", std::string(kJobQueueName)},
  };
  for (const Case& c : cases) EXPECT_EQ(routes.QueueOf(c.endpoint), c.queue) << c.endpoint;
}

TEST(JobRoutesTest, PeekChoosesAQueueByEndpointOrName) {
  const JobRoutes routes = Routes();
  struct Case {
    const char* endpoint;
    std::string queue_or_error;
  };
  const std::vector<Case> by_endpoint = {
      {"http://a.test/hook", OrderedQueueName("http://a.test/hook")},
      {"http://u:p3@d.test/", OrderedQueueName("http://u:p3@d.test/")},
      {"http://d.test/", OrderedQueueName("http://u:p3@d.test/")},  // as printed
      {"http://b.test/", "no target with ordered: true has the endpoint http://b.test/"},
      {"http://x:secret@e.test/", "no target with ordered: true has the endpoint http://e.test/"},
      {"http://c.test/",
       "the endpoint http://c.test/ matches 2 ordered queues: name one with --queue"},
  };
  for (const Case& c : by_endpoint) {
    Result<std::string> queue = routes.OrderedQueueOf(c.endpoint);
    EXPECT_EQ(queue.ok() ? *queue : queue.error().text(), c.queue_or_error) << c.endpoint;
  }

  const std::string unconfigured = OrderedQueueName("http://gone.test/");
  for (const std::string& name : {std::string(kJobQueueName), unconfigured}) {
    Result<std::string> queue = JobRoutes::PeekQueue(name);
    EXPECT_TRUE(queue.ok() && *queue == name) << name;
  }
  for (const std::string& name :
       {std::string(kDeadQueueName), std::string("eventos_webhooks.delay.60000"),
        unconfigured.substr(0, unconfigured.size() - 1), std::string("other")}) {
    Result<std::string> queue = JobRoutes::PeekQueue(name);
    ASSERT_FALSE(queue.ok()) << name;
    EXPECT_EQ(queue.error().text(),
              "peek --queue wants eventos_webhooks or eventos_webhooks.ordered.<16 hex digits>, "
              "not " +
                  name);
  }
}

}  // namespace
}  // namespace whk
