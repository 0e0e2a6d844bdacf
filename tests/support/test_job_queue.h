// The job queue of the node's test virtual host, emptied for a test that reads it back.
#pragma once

#include <memory>

#include "base/error.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/test_broker.h"

namespace whk::testing {

// Deletes "eventos_webhooks" in the test virtual host together with whatever an earlier test
// left on it (a job requeued when its consumer stopped, a queue declared with other flags);
// the next declaration creates it afresh. Call it while holding a BrokerQueueLock.
inline Error DeleteTestJobQueue(const TestBroker& broker) {
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.test_vhost_url()));
  if (!connection.ok()) return connection.error();
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  if (!channel.ok()) return channel.error();
  Result<uint32_t> deleted = (*channel)->DeleteQueue(kJobQueueName);
  CloseChannel(**channel).IgnoreError();
  CloseConnection(**connection).IgnoreError();
  return deleted.ok() ? Error() : deleted.error();
}

}  // namespace whk::testing
