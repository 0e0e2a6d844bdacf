// BrokerChannel: one AMQP channel on a BrokerConnection, and the job queue's declaration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "queue/broker_connection.h"
#include "queue/field_table.h"

namespace whk {

// The durable queue that holds the webhook jobs.
inline constexpr std::string_view kJobQueueName = "eventos_webhooks";

struct QueueDeclaration {
  std::string name;  // the broker's echo of the requested name
  uint32_t message_count = 0;
  uint32_t consumer_count = 0;
};

// What basic.publish sends in the content header; absent fields are not sent.
struct PublishProperties {
  std::optional<std::string> content_type;
  std::optional<uint8_t> delivery_mode;
  FieldTable headers;  // sent only when not empty
};

// Options of one basic.publish.
struct PublishOptions {
  // mandatory: a message no queue takes comes back (basic.return) and its confirm wait fails,
  // instead of being confirmed and dropped.
  bool mandatory = false;
  // Bounds the write (with the connection's call timeout, whichever ends first).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One basic.deliver with its content.
struct Delivery {
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string consumer_tag;
  std::string exchange;
  std::string routing_key;
  std::optional<std::string> content_type;
  std::optional<uint8_t> delivery_mode;
  bool has_other_properties = false;  // any property besides content type and delivery mode
  FieldTable headers;                 // the headers property (its plain entries), if any
  // The queues of the broker's x-death header, newest death first: the queues this message
  // was dead-lettered from (a delay queue whose time ran out, for instance).
  std::vector<std::string> death_queues;
  std::string body;
};

// An open channel, then closed for good (by CloseChannel, by the broker, or with its
// connection). Used by the connection's owning task only; the connection must outlive it.
// After closing, every operation fails with 504 "channel/connection is not open".
class BrokerChannel {
 public:
  ~BrokerChannel() = default;
  BrokerChannel(const BrokerChannel&) = delete;
  BrokerChannel& operator=(const BrokerChannel&) = delete;

  uint16_t number() const { return number_; }
  bool is_open() const;
  // is_open() after taking in, without waiting, whatever the broker has already sent: a close
  // of this channel or of the connection (answered), a consumer cancel, heartbeats. A delivery
  // that arrived meanwhile is kept for NextDelivery. For a caller that holds a delivery while
  // no other call reads the connection, to learn whether its acknowledgement can still count.
  bool CheckOpen();

  // queue.declare with `arguments` (empty by default), waiting for declare-ok. A broker
  // refusal (e.g. 406 when the queue exists with other flags or arguments) closes the channel.
  Result<QueueDeclaration> DeclareQueue(std::string_view name, bool passive, bool durable,
                                        bool exclusive, bool auto_delete,
                                        const FieldTable& arguments = {});
  // queue.purge and queue.delete (used by tools and tests); return the message count.
  Result<uint32_t> PurgeQueue(std::string_view name);
  Result<uint32_t> DeleteQueue(std::string_view name);
  // basic.qos, waiting for qos-ok.
  Error Qos(uint32_t prefetch_size, uint16_t prefetch_count, bool global);
  // basic.consume with explicit acknowledgement, no-local false (exclusive only for tools
  // and tests) and an
  // empty argument table, waiting for consume-ok. Returns the consumer tag. Starts the
  // connection's heartbeat task (BrokerConnection::KeepAlive).
  Result<std::string> Consume(std::string_view queue, std::string_view consumer_tag,
                              bool exclusive = false);
  // The next delivery of this channel's consumer. An error ends the delivery stream: the
  // broker cancelled the consumer, the channel or connection was closed by either side, or
  // `stop` was requested. Broker heartbeats and channel.flow are handled while waiting.
  Result<Delivery> NextDelivery(std::stop_token stop = {});
  // How NextDelivery's waits went: its waits for the socket (and the wake-up descriptor), and
  // those a stop request ended through the descriptor. Cheap counters for tests; readable from
  // any thread.
  struct WaitCounts {
    uint64_t socket_waits = 0;
    uint64_t woken = 0;
  };
  WaitCounts wait_counts() const {
    return {socket_waits_.load(std::memory_order_relaxed), woken_.load(std::memory_order_relaxed)};
  }
  // basic.publish (immediate false; mandatory as `options` say); sends the frames and waits
  // for nothing.
  Error Publish(std::string_view exchange, std::string_view routing_key,
                const PublishProperties& properties, std::string_view body,
                const PublishOptions& options = {});
  // confirm.select, waiting for select-ok: from now on the broker confirms every publish.
  Error SelectConfirms();
  // Waits for the broker's confirm of every message published so far (after SelectConfirms),
  // at most the connection's call timeout. None once basic.ack covers the last publish; an
  // error for basic.nack, for a channel or connection closed before the confirm, and for the
  // timeout (the text names a connection.blocked from the broker and its reason). A timeout
  // shuts the connection down, so closing it afterwards does not wait. Callers wait after
  // each publish: an answer settles every publish before it. A mandatory publish the broker
  // returned (no queue took it) fails the wait once its confirm arrived. `deadline` ends the
  // wait earlier than the call timeout when it comes first.
  // Every frame that had already arrived is read before a time limit is reported, so a confirm
  // that came in time is never missed because the wait started late.
  Error WaitForConfirms(std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // The same wait for a caller that bounds several waiters in turn: when `deadline` passes
  // first, it returns false and leaves the connection up (the connection's call timeout still
  // ends the wait, and the connection, as in WaitForConfirms). True once every publish so far
  // is confirmed; the errors are WaitForConfirms's.
  Result<bool> WaitForConfirmsUntil(std::chrono::steady_clock::time_point deadline);
  // The error WaitForConfirms reports when its time runs out ("no confirm from the broker within
  // 30s", naming a connection.blocked), without ending the connection.
  Error NoConfirmError() const;
  // Distinguishes this channel from every other channel of the process, also from one opened
  // later at the same address: a message published on another channel is not confirmed here.
  uint64_t serial() const { return serial_; }
  // basic.ack of one delivery (multiple false).
  Error Ack(uint64_t delivery_tag);
  // basic.reject of one delivery with requeue: the broker takes the message back and hands it
  // out again (on a queue with one active consumer, to the same consumer).
  Error Requeue(uint64_t delivery_tag);
  // channel.close 200 with an empty text, waiting for close-ok; the channel is closed
  // afterwards in every case. 504 when already closed.
  Error Close();

 private:
  friend Result<std::unique_ptr<BrokerChannel>> OpenBrokerChannel(BrokerConnection&);
  BrokerChannel(BrokerConnection& connection, uint16_t number);

  // The confirm wait of WaitForConfirms and WaitForConfirmsUntil: false when `call_deadline`
  // passed first and `end_at_call_deadline` is false.
  Result<bool> AwaitConfirms(std::optional<std::chrono::steady_clock::time_point> call_deadline,
                             bool end_at_call_deadline) REQUIRES(connection_.mu_);

  // A channel.close from the broker on `channel`: answers it with close-ok, frees the channel
  // and returns the broker's error.
  Error AnswerChannelClose(uint16_t channel, const amqp_channel_close_t& close)
      REQUIRES(connection_.mu_);
  // A basic.cancel from the broker on this channel: answers it unless it says nowait and marks
  // the consumer cancelled.
  void AnswerCancel(const amqp_basic_cancel_t& cancel) REQUIRES(connection_.mu_);

  BrokerConnection& connection_;
  const uint16_t number_;
  const uint64_t serial_;
  bool consumer_cancelled_ GUARDED_BY(connection_.mu_) = false;
  // Deliveries CheckOpen took in, handed out first by NextDelivery.
  std::deque<Delivery> taken_in_ GUARDED_BY(connection_.mu_);
  // Wakes NextDelivery's wait for the socket when its stop is requested; made by the first
  // NextDelivery that can be stopped (used by the owning task only).
  UniqueFd wake_fd_;
  std::atomic<uint64_t> socket_waits_{0};
  std::atomic<uint64_t> woken_{0};
  bool confirm_mode_ GUARDED_BY(connection_.mu_) = false;
  // Publishes since confirm.select, and the highest tag the broker answered.
  uint64_t published_ GUARDED_BY(connection_.mu_) = 0;
  uint64_t confirmed_ GUARDED_BY(connection_.mu_) = 0;
  // A basic.return since the last confirm wait: why the broker returned a message.
  Error returned_ GUARDED_BY(connection_.mu_);
};

// channel.open on the first free channel number, waiting for open-ok.
[[nodiscard]] Result<std::unique_ptr<BrokerChannel>> OpenBrokerChannel(
    BrokerConnection& connection);

// Declares the job queue: passive false, durable true, exclusive false, auto-delete false,
// with `arguments` (none by default). Returns the name the broker echoes, which callers use
// as routing key or queue to consume.
[[nodiscard]] Result<std::string> DeclareJobQueue(BrokerChannel& channel,
                                                  const FieldTable& arguments = {});

// Orderly close; see BrokerChannel::Close.
[[nodiscard]] Error CloseChannel(BrokerChannel& channel);

}  // namespace whk
