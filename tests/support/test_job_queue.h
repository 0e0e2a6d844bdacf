// Queues of the node's test virtual host, deleted for a test that reads them back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/test_broker.h"

namespace whk::testing {

// Deletes `queues` in the test virtual host together with whatever an earlier test left on
// them (a job requeued when its consumer stopped, a queue declared with other arguments); the
// next declaration creates them afresh. Every queue is tried; the first failure is returned.
// Call it while holding a BrokerQueueLock.
inline Error DeleteTestQueues(const TestBroker& broker, const std::vector<std::string>& queues) {
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.test_vhost_url()));
  if (!connection.ok()) return connection.error();
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  if (!channel.ok()) return channel.error();
  Error first;
  for (const std::string& queue : queues) {
    Result<uint32_t> deleted = (*channel)->DeleteQueue(queue);
    if (!deleted.ok() && !first) first = deleted.error();
  }
  CloseChannel(**channel).IgnoreError();
  CloseConnection(**connection).IgnoreError();
  return first;
}

// The job queue "eventos_webhooks" alone.
inline Error DeleteTestJobQueue(const TestBroker& broker) {
  return DeleteTestQueues(broker, {std::string(kJobQueueName)});
}

}  // namespace whk::testing
