#include "queue/broker_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "queue/amqp_util.h"
#include "queue/broker_error.h"

namespace whk {
namespace {

// One delivery as the library read it; the bytes are copied.
Delivery MakeDelivery(uint64_t tag, bool redelivered, amqp_bytes_t consumer_tag,
                      amqp_bytes_t exchange, amqp_bytes_t routing_key,
                      const amqp_message_t& message) {
  Delivery delivery;
  delivery.delivery_tag = tag;
  delivery.redelivered = redelivered;
  delivery.consumer_tag = FromAmqpBytes(consumer_tag);
  delivery.exchange = FromAmqpBytes(exchange);
  delivery.routing_key = FromAmqpBytes(routing_key);
  const amqp_basic_properties_t& properties = message.properties;
  if (properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
    delivery.content_type = FromAmqpBytes(properties.content_type);
  }
  if (properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) {
    delivery.delivery_mode = properties.delivery_mode;
  }
  if (properties._flags & AMQP_BASIC_HEADERS_FLAG) {
    delivery.headers = FromAmqpTable(properties.headers);
    delivery.death_queues = DeathQueuesOf(properties.headers);
  }
  delivery.has_other_properties =
      (properties._flags & ~(AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG)) != 0;
  delivery.body = FromAmqpBytes(message.body);
  return delivery;
}

// How long one wait for a delivery holds the connection before checking for a stop.
constexpr std::chrono::milliseconds kDeliveryPollInterval{50};

}  // namespace

bool BrokerChannel::is_open() const {
  MutexLock lock(connection_.mu_);
  return connection_.ChannelOpen(number_);
}

bool BrokerChannel::CheckOpen() {
  BrokerConnection& c = connection_;
  MutexLock lock(c.mu_);
  connection_.mu_.AssertHeld();  // the same lock: `c` is connection_
  while (c.ChannelOpen(number_)) {
    amqp_frame_t frame;
    timeval no_wait{0, 0};
    const int status = amqp_simple_wait_frame_noblock(c.state_, &frame, &no_wait);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      c.StatusError(status).IgnoreError();  // shuts the connection down
      break;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_number_t id = frame.payload.method.id;
    void* decoded = frame.payload.method.decoded;
    if (frame.channel == 0) {
      c.OnConnectionMethod(frame).IgnoreError();  // a close shuts the connection down
    } else if (id == AMQP_CHANNEL_CLOSE_METHOD) {
      AnswerChannelClose(frame.channel, *static_cast<amqp_channel_close_t*>(decoded)).IgnoreError();
    } else if (frame.channel != number_) {
      continue;
    } else if (id == AMQP_BASIC_CANCEL_METHOD) {
      AnswerCancel(*static_cast<amqp_basic_cancel_t*>(decoded));
    } else if (id == AMQP_BASIC_DELIVER_METHOD) {
      const auto deliver = *static_cast<amqp_basic_deliver_t*>(decoded);
      amqp_message_t message;
      const amqp_rpc_reply_t reply = amqp_read_message(c.state_, number_, &message, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        c.ReplyError(reply, number_).IgnoreError();
        break;
      }
      taken_in_.push_back(MakeDelivery(deliver.delivery_tag, deliver.redelivered != 0,
                                       deliver.consumer_tag, deliver.exchange, deliver.routing_key,
                                       message));
      amqp_destroy_message(&message);
    }
  }
  return c.ChannelOpen(number_);
}

Result<QueueDeclaration> BrokerChannel::DeclareQueue(std::string_view name, bool passive,
                                                     bool durable, bool exclusive, bool auto_delete,
                                                     const FieldTable& arguments) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  AmqpTableView table(arguments);
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(connection_.state_, number_, AmqpBytes(name), passive, durable, exclusive,
                         auto_delete, table.table());
  connection_.NoteWrite();
  if (ok == nullptr) {
    return connection_.ReplyError(amqp_get_rpc_reply(connection_.state_), number_);
  }
  return QueueDeclaration{FromAmqpBytes(ok->queue), ok->message_count, ok->consumer_count};
}

Result<uint32_t> BrokerChannel::PurgeQueue(std::string_view name) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_queue_purge_ok_t* ok = amqp_queue_purge(connection_.state_, number_, AmqpBytes(name));
  connection_.NoteWrite();
  if (ok == nullptr) {
    return connection_.ReplyError(amqp_get_rpc_reply(connection_.state_), number_);
  }
  return ok->message_count;
}

Result<uint32_t> BrokerChannel::DeleteQueue(std::string_view name) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_queue_delete_ok_t* ok =
      amqp_queue_delete(connection_.state_, number_, AmqpBytes(name), 0, 0);
  connection_.NoteWrite();
  if (ok == nullptr) {
    return connection_.ReplyError(amqp_get_rpc_reply(connection_.state_), number_);
  }
  return ok->message_count;
}

Error BrokerChannel::Qos(uint32_t prefetch_size, uint16_t prefetch_count, bool global) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_basic_qos_ok_t* ok =
      amqp_basic_qos(connection_.state_, number_, prefetch_size, prefetch_count, global);
  connection_.NoteWrite();
  if (ok == nullptr) {
    return connection_.ReplyError(amqp_get_rpc_reply(connection_.state_), number_);
  }
  return Error();
}

Result<std::string> BrokerChannel::Consume(std::string_view queue, std::string_view consumer_tag,
                                           bool exclusive) {
  // A consumer's caller spends its time outside library calls, handling deliveries.
  connection_.KeepAlive();
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(connection_.state_, number_, AmqpBytes(queue), AmqpBytes(consumer_tag),
                         /*no_local=*/0, /*no_ack=*/0, exclusive, amqp_empty_table);
  connection_.NoteWrite();
  if (ok == nullptr) {
    return connection_.ReplyError(amqp_get_rpc_reply(connection_.state_), number_);
  }
  consumer_cancelled_ = false;
  return FromAmqpBytes(ok->consumer_tag);
}

Result<Delivery> BrokerChannel::NextDelivery(std::stop_token stop) {
  BrokerConnection& c = connection_;
  // A stop request wakes the wait for the socket at once (a consumer's queued acknowledgement
  // must not wait for the poll interval: on a queue that hands out one job at a time, the next
  // job comes only after it). Without the wake-up descriptor the wait is the timed one alone.
  if (!wake_fd_ && stop.stop_possible())
    wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake = wake_fd_.get();
  const auto wake_up = [wake] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  };
  std::optional<std::stop_callback<decltype(wake_up)>> on_stop;
  if (wake >= 0) on_stop.emplace(stop, wake_up);
  for (;;) {
    // Waits for the socket without the connection's lock (so the heartbeat task and the
    // holders of deliveries are never held up by it) when the library has nothing buffered.
    int socket_fd = -1;
    if (wake >= 0) {
      MutexLock lock(c.mu_);
      connection_.mu_.AssertHeld();
      if (c.open_ && c.ChannelOpen(number_) && taken_in_.empty() && !consumer_cancelled_ &&
          !amqp_data_in_buffer(c.state_) && !amqp_frames_enqueued(c.state_)) {
        socket_fd = amqp_get_sockfd(c.state_);
      }
    }
    if (socket_fd >= 0) {
      pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      socket_waits_.fetch_add(1, std::memory_order_relaxed);
      ::poll(fds, 2, static_cast<int>(kDeliveryPollInterval.count()));
      if (fds[1].revents & POLLIN) {
        // Drained, so that the next wait blocks again instead of returning at once.
        woken_.fetch_add(1, std::memory_order_relaxed);
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(wake, &count, sizeof count);
      }
      if (stop.stop_requested()) return Error::New("stopped");
    }
    {
      MutexLock lock(c.mu_);
      connection_.mu_.AssertHeld();  // the same lock: `c` is connection_
      if (!c.open_) return c.shutdown_error_ ? c.shutdown_error_ : NotOpenError();
      if (!c.ChannelOpen(number_)) return NotOpenError();
      if (!taken_in_.empty()) {
        Delivery delivery = std::move(taken_in_.front());
        taken_in_.pop_front();
        return delivery;
      }
      if (consumer_cancelled_) return Error::New("consumer cancelled by the broker");
      amqp_maybe_release_buffers(c.state_);
      amqp_envelope_t envelope;
      // After the wait for the socket, a read that waits no longer than it must; it still
      // notices a broker silent past the heartbeat deadline (a zero wait would not).
      const auto micros =
          socket_fd >= 0
              ? 1
              : std::chrono::duration_cast<std::chrono::microseconds>(kDeliveryPollInterval)
                    .count();
      timeval timeout{0, static_cast<suseconds_t>(micros)};
      const amqp_rpc_reply_t reply = amqp_consume_message(c.state_, &envelope, &timeout, 0);
      if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        Delivery delivery =
            MakeDelivery(envelope.delivery_tag, envelope.redelivered != 0, envelope.consumer_tag,
                         envelope.exchange, envelope.routing_key, envelope.message);
        const bool ours = envelope.channel == number_;
        amqp_destroy_envelope(&envelope);
        if (ours) return delivery;
        continue;
      }
      if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return c.ReplyError(reply, number_);
      if (reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // Something other than a delivery arrived; the library put the frame back.
        amqp_frame_t frame;
        const int status = amqp_simple_wait_frame(c.state_, &frame);
        if (status != AMQP_STATUS_OK) return c.StatusError(status);
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        const amqp_method_number_t id = frame.payload.method.id;
        void* decoded = frame.payload.method.decoded;
        if (frame.channel == 0) {
          if (Error error = c.OnConnectionMethod(frame)) return error;
          continue;
        }
        if (id == AMQP_CHANNEL_CLOSE_METHOD) {
          const Error error =
              AnswerChannelClose(frame.channel, *static_cast<amqp_channel_close_t*>(decoded));
          if (frame.channel == number_) return error;
          continue;
        }
        if (frame.channel != number_) continue;
        if (id == AMQP_BASIC_CANCEL_METHOD) {
          AnswerCancel(*static_cast<amqp_basic_cancel_t*>(decoded));
          return Error::New("consumer cancelled by the broker");
        }
        if (id == AMQP_CHANNEL_FLOW_METHOD) {
          amqp_channel_flow_ok_t flow_ok;
          flow_ok.active = static_cast<amqp_channel_flow_t*>(decoded)->active;
          amqp_send_method(c.state_, number_, AMQP_CHANNEL_FLOW_OK_METHOD, &flow_ok);
          c.NoteWrite();
        }
        continue;
      }
      if (reply.library_error != AMQP_STATUS_TIMEOUT) return c.StatusError(reply.library_error);
    }
    if (stop.stop_requested()) return Error::New("stopped");
  }
}

Error BrokerChannel::Publish(std::string_view exchange, std::string_view routing_key,
                             const PublishProperties& properties, std::string_view body,
                             const PublishOptions& options) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_basic_properties_t props{};
  props._flags = 0;
  if (properties.content_type) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = AmqpBytes(*properties.content_type);
  }
  if (properties.delivery_mode) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = *properties.delivery_mode;
  }
  AmqpTableView headers(properties.headers);
  if (!properties.headers.empty()) {
    props._flags |= AMQP_BASIC_HEADERS_FLAG;
    props.headers = headers.table();
  }
  std::chrono::milliseconds limit = connection_.call_timeout_;
  if (options.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *options.deadline - std::chrono::steady_clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  connection_.write_deadline_.Arm(amqp_get_sockfd(connection_.state_), limit);
  const int status = amqp_basic_publish(connection_.state_, number_, AmqpBytes(exchange),
                                        AmqpBytes(routing_key), options.mandatory ? 1 : 0,
                                        /*immediate=*/0, &props, AmqpBytes(body));
  if (connection_.write_deadline_.Disarm()) {
    return connection_.CallLimitError("no progress writing to the broker");
  }
  if (status != AMQP_STATUS_OK) return connection_.StatusError(status);
  connection_.NoteWrite();
  if (confirm_mode_) ++published_;
  return Error();
}

Error BrokerChannel::SelectConfirms() {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_confirm_select_ok_t* ok = amqp_confirm_select(connection_.state_, number_);
  connection_.NoteWrite();
  if (ok == nullptr) {
    return connection_.ReplyError(amqp_get_rpc_reply(connection_.state_), number_);
  }
  confirm_mode_ = true;
  published_ = 0;
  confirmed_ = 0;
  return Error();
}

Error BrokerChannel::WaitForConfirms(
    std::optional<std::chrono::steady_clock::time_point> call_deadline) {
  MutexLock lock(connection_.mu_);
  Result<bool> confirmed = AwaitConfirms(call_deadline, /*end_at_call_deadline=*/true);
  return confirmed.ok() ? Error() : confirmed.error();
}

Result<bool> BrokerChannel::WaitForConfirmsUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(connection_.mu_);
  return AwaitConfirms(deadline, /*end_at_call_deadline=*/false);
}

Error BrokerChannel::NoConfirmError() const {
  MutexLock lock(connection_.mu_);
  return connection_.CallLimitText("no confirm from the broker");
}

Result<bool> BrokerChannel::AwaitConfirms(
    std::optional<std::chrono::steady_clock::time_point> call_deadline, bool end_at_call_deadline) {
  BrokerConnection& c = connection_;
  c.mu_.AssertHeld();  // the same lock: `c` is connection_
  if (!c.ChannelOpen(number_)) {
    // A connection that went down names its cause.
    return !c.open_ && c.shutdown_error_ ? c.shutdown_error_ : NotOpenError();
  }
  if (!confirm_mode_) return Error::New("publisher confirms were not selected on this channel");
  // The acks decoded here live in the connection's frame memory until it is released: a
  // connection that only publishes would otherwise grow with every confirm.
  struct ReleaseFrames {
    amqp_connection_state_t state;
    ~ReleaseFrames() { amqp_maybe_release_buffers(state); }
  } release_frames{c.state_};
  const auto limit = std::chrono::steady_clock::now() + c.call_timeout_;
  const bool call_deadline_first = call_deadline && *call_deadline < limit;
  const auto deadline = call_deadline_first ? *call_deadline : limit;
  bool expired = false;
  while (confirmed_ < published_) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // One more read without waiting: what arrived before the time ran out still counts.
      left = std::chrono::steady_clock::duration::zero();
      expired = true;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval timeout{static_cast<time_t>(micros / 1000000),
                    static_cast<suseconds_t>(micros % 1000000)};
    amqp_frame_t frame;
    const int status = amqp_simple_wait_frame_noblock(c.state_, &frame, &timeout);
    if (status == AMQP_STATUS_TIMEOUT) {
      if (!expired) continue;
      if (call_deadline_first && !end_at_call_deadline) return false;
      return c.CallLimitError("no confirm from the broker");
    }
    if (status != AMQP_STATUS_OK) return c.StatusError(status);
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_number_t id = frame.payload.method.id;
    void* decoded = frame.payload.method.decoded;
    if (frame.channel == 0) {
      if (Error error = c.OnConnectionMethod(frame)) return error;
      continue;
    }
    if (frame.channel != number_) continue;
    // Each wait settles every publish before it, so the highest tag answered is what counts.
    if (id == AMQP_BASIC_ACK_METHOD) {
      const auto* ack = static_cast<amqp_basic_ack_t*>(decoded);
      confirmed_ = std::max(confirmed_, ack->delivery_tag);
    } else if (id == AMQP_BASIC_NACK_METHOD) {
      const auto* nack = static_cast<amqp_basic_nack_t*>(decoded);
      confirmed_ = std::max(confirmed_, nack->delivery_tag);
      returned_ = Error();
      return Error::New("the broker refused the message (basic.nack)");
    } else if (id == AMQP_BASIC_RETURN_METHOD) {
      // The returned content (header and body frames) follows; those frames are skipped.
      const auto* returned = static_cast<amqp_basic_return_t*>(decoded);
      returned_ =
          Error::Wrap("the broker returned the message: ",
                      BrokerError(returned->reply_code, FromAmqpBytes(returned->reply_text)));
    } else if (id == AMQP_CHANNEL_CLOSE_METHOD) {
      return AnswerChannelClose(number_, *static_cast<amqp_channel_close_t*>(decoded));
    } else if (id == AMQP_BASIC_CANCEL_METHOD) {
      AnswerCancel(*static_cast<amqp_basic_cancel_t*>(decoded));
    }
  }
  Error returned = std::move(returned_);
  returned_ = Error();
  if (returned) return returned;
  return true;
}

Error BrokerChannel::AnswerChannelClose(uint16_t channel, const amqp_channel_close_t& close) {
  const Error error = BrokerError(close.reply_code, FromAmqpBytes(close.reply_text));
  amqp_channel_close_ok_t close_ok{};
  amqp_send_method(connection_.state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  connection_.NoteWrite();
  connection_.ReleaseChannel(channel);
  return error;
}

void BrokerChannel::AnswerCancel(const amqp_basic_cancel_t& cancel) {
  if (!cancel.nowait) {
    amqp_basic_cancel_ok_t cancel_ok;
    cancel_ok.consumer_tag = cancel.consumer_tag;
    amqp_send_method(connection_.state_, number_, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok);
    connection_.NoteWrite();
  }
  consumer_cancelled_ = true;
}

Error BrokerChannel::Ack(uint64_t delivery_tag) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  const int status = amqp_basic_ack(connection_.state_, number_, delivery_tag, /*multiple=*/0);
  if (status != AMQP_STATUS_OK) return connection_.StatusError(status);
  connection_.NoteWrite();
  return Error();
}

Error BrokerChannel::Requeue(uint64_t delivery_tag) {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  const int status = amqp_basic_reject(connection_.state_, number_, delivery_tag, /*requeue=*/1);
  if (status != AMQP_STATUS_OK) return connection_.StatusError(status);
  connection_.NoteWrite();
  return Error();
}

Error BrokerChannel::Close() {
  MutexLock lock(connection_.mu_);
  if (!connection_.ChannelOpen(number_)) return NotOpenError();
  amqp_channel_close_t close;
  close.reply_code = kReplySuccess;
  close.reply_text = amqp_empty_bytes;
  close.class_id = 0;
  close.method_id = 0;
  amqp_method_number_t expected[] = {AMQP_CHANNEL_CLOSE_OK_METHOD, 0};
  const amqp_rpc_reply_t reply =
      amqp_simple_rpc(connection_.state_, number_, AMQP_CHANNEL_CLOSE_METHOD, expected, &close);
  connection_.NoteWrite();
  const Error error = connection_.ReplyError(reply, number_);
  connection_.ReleaseChannel(number_);
  return error;
}

BrokerChannel::BrokerChannel(BrokerConnection& connection, uint16_t number)
    : connection_(connection), number_(number), serial_([] {
        static std::atomic<uint64_t> opened{0};
        return ++opened;
      }()) {}

Result<std::unique_ptr<BrokerChannel>> OpenBrokerChannel(BrokerConnection& connection) {
  MutexLock lock(connection.mu_);
  Result<uint16_t> number = connection.AllocateChannel();
  if (!number.ok()) return number.error();
  amqp_channel_open_ok_t* ok = amqp_channel_open(connection.state_, *number);
  connection.NoteWrite();
  if (ok == nullptr) {
    const Error error = connection.ReplyError(amqp_get_rpc_reply(connection.state_), *number);
    connection.ReleaseChannel(*number);
    return error;
  }
  return std::unique_ptr<BrokerChannel>(new BrokerChannel(connection, *number));
}

Result<std::string> DeclareJobQueue(BrokerChannel& channel, const FieldTable& arguments) {
  Result<QueueDeclaration> declared =
      channel.DeclareQueue(kJobQueueName, /*passive=*/false, /*durable=*/true,
                           /*exclusive=*/false, /*auto_delete=*/false, arguments);
  if (!declared.ok()) return declared.error();
  return std::move(declared->name);
}

Error CloseChannel(BrokerChannel& channel) { return channel.Close(); }

}  // namespace whk
