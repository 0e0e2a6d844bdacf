// What the broker benchmarks share for putting jobs on the broker: the job they all deliver,
// and a confirmed publisher for preloading the queues ahead of a run.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "delivery/message.h"
#include "jobqueue/queue_names.h"
#include "queue/broker_address.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "support/test_broker.h"

namespace whk {

// Job number `i` for `url`: a small JSON event, as a database event's job looks.
inline std::string JobFor(const std::string& url, int i) {
  Message message;
  message.Endpoint = url;
  message.ExpectCode = 200;
  message.Headers = HeaderMap{{"content-type", "application/json"}};
  message.Body = "{\"event\":\"order.created\",\"n\":" + std::to_string(i) + "}";
  message.IDEvento = std::to_string(i);
  return EncodeMessage(message);
}

// A channel in confirm mode on its own connection, on which the job queue and `ordered` were
// declared (the ordered ones as the plugin declares them, classic), for putting jobs on them
// with the plugin's job properties. The first error is kept and stops everything after it.
class JobPublisher {
 public:
  explicit JobPublisher(const testing::TestBroker& broker,
                        const std::vector<std::string>& ordered = {}) {
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build(broker.user, broker.pass, broker.hostport));
    if (!connection.ok()) {
      error_ = connection.error();
      return;
    }
    connection_ = std::move(connection).value();
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(*connection_);
    if (!channel.ok()) {
      error_ = channel.error();
      return;
    }
    channel_ = std::move(channel).value();
    if (Result<std::string> queue = DeclareJobQueue(*channel_); !queue.ok()) {
      error_ = queue.error();
      return;
    }
    for (const std::string& queue : ordered) {
      Result<QueueDeclaration> declared =
          channel_->DeclareQueue(queue, false, /*durable=*/true, false, false,
                                 OrderedQueueArguments(BrokerQueueType::kClassic));
      if (!declared.ok()) {
        error_ = declared.error();
        return;
      }
    }
    error_ = channel_->SelectConfirms();
  }
  ~JobPublisher() {
    if (channel_) CloseChannel(*channel_).IgnoreError();
    if (connection_) CloseConnection(*connection_).IgnoreError();
  }
  JobPublisher(const JobPublisher&) = delete;
  JobPublisher& operator=(const JobPublisher&) = delete;

  // Empties the job queue.
  Error PurgeJobQueue() {
    if (!error_) error_ = channel_->PurgeQueue(kJobQueueName).error();
    return error_;
  }
  // Publishes to `queue` (by default the job queue) without waiting for the broker's confirm.
  void Publish(const std::string& queue, const std::string& job) {
    if (!error_) error_ = channel_->Publish("", queue, JobProperties(), job);
  }
  void Publish(const std::string& job) { Publish(std::string(kJobQueueName), job); }
  // Waits for the confirms of everything published; the first error of all.
  Error Confirm() {
    if (!error_) error_ = channel_->WaitForConfirms();
    return error_;
  }
  const Error& error() const { return error_; }

 private:
  std::unique_ptr<BrokerConnection> connection_;
  std::unique_ptr<BrokerChannel> channel_;
  Error error_;
};

}  // namespace whk
