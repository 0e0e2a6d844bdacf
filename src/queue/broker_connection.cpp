#include "queue/broker_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/system_error.h"
#include "queue/amqp_util.h"
#include "queue/broker_error.h"
#include "queue/tcp_connect.h"
#include "queue/tls_socket.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(kMaxFrameBuffer == 134217728, "kReasonFrameTooLarge states this limit");

constexpr std::string_view kCloseReplyText = "kthxbai";
constexpr std::string_view kPlainMechanism = "PLAIN";
constexpr std::string_view kClientProduct = "rabbitmq-c";
constexpr std::string_view kClientVersion = "\xCE\xB2";  // "β"

timeval ToTimeval(Clock::duration duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  timeval tv;
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return tv;
}

bool ListsWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const size_t space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// Waits for the next method frame on channel 0 before `deadline`; other frames are skipped.
// Returns a library status; on AMQP_STATUS_OK `frame` holds the method.
int WaitConnectionMethod(amqp_connection_state_t state, Clock::time_point deadline,
                         amqp_frame_t* frame) {
  for (;;) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return AMQP_STATUS_TIMEOUT;
    timeval tv = ToTimeval(left);
    const int status = amqp_simple_wait_frame_noblock(state, frame, &tv);
    if (status != AMQP_STATUS_OK) return status;
    if (frame->frame_type == AMQP_FRAME_METHOD && frame->channel == 0) return AMQP_STATUS_OK;
  }
}

// The network failure behind a library status. The library reports every failed read or
// write as "a socket error occurred"; the errno it leaves behind names the real cause.
std::string SocketText(int status, int saved_errno) {
  if (status == AMQP_STATUS_TIMEOUT) return "i/o timeout";
  if (status == AMQP_STATUS_SOCKET_ERROR && saved_errno != 0 && saved_errno != EAGAIN &&
      saved_errno != EINTR && saved_errno != EINPROGRESS) {
    return SystemErrorText(saved_errno);
  }
  return amqp_error_string2(status);
}

}  // namespace

BrokerConnection::BrokerConnection(amqp_connection_state_t state) : state_(state) {}

BrokerConnection::~BrokerConnection() {
  heartbeat_.request_stop();
  heartbeat_cv_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
  MutexLock lock(mu_);
  amqp_destroy_connection(state_);  // closes the socket
}

bool BrokerConnection::is_open() const {
  MutexLock lock(mu_);
  return open_;
}

Error BrokerConnection::Handshake(const ParsedBrokerAddress& address, const DialSettings& settings,
                                  Clock::time_point deadline) {
  MutexLock lock(mu_);
  // 1. Protocol header. 2. connection.start.
  // A failed header write is the network error itself; a socket that breaks while we wait
  // for the answer is a broker error 501 carrying that network error's text.
  // Under TLS 1.3 the broker judges our certificate after our side of the TLS handshake is
  // done: its refusal (an alert, then the end of the connection) meets the header or the wait
  // for connection.start, and is the dial's own failure, named by the alert.
  const auto tls_failure = [&](std::string text) {
    text += " for ";
    text += JoinHostPort(address.host, address.port);
    return Error::New(std::move(text));
  };
  errno = 0;
  int status = amqp_send_header(state_);
  if (status == AMQP_STATUS_SSL_ERROR) {
    const std::string sent = NetworkText(status, errno);
    amqp_frame_t alert;
    // The alert may have arrived before the connection broke: reading it gives the reason.
    if (WaitConnectionMethod(state_, deadline, &alert) == AMQP_STATUS_SSL_ERROR) {
      const std::string reason = LastTlsFailure();
      if (!reason.empty()) return tls_failure(reason);
    }
    return tls_failure(sent);
  }
  if (status != AMQP_STATUS_OK) return Error::New(NetworkText(status, errno));
  amqp_frame_t frame;
  errno = 0;
  status = WaitConnectionMethod(state_, deadline, &frame);
  if (status == AMQP_STATUS_SSL_ERROR) return tls_failure(NetworkText(status, errno));
  if (status != AMQP_STATUS_OK) {
    return BrokerError(kReplyNotImplemented, NetworkText(status, errno));
  }
  if (frame.payload.method.id != AMQP_CONNECTION_START_METHOD) {
    return BrokerError(kReplyUnexpectedCommand, kReasonUnexpectedCommand);
  }
  const auto* start = static_cast<amqp_connection_start_t*>(frame.payload.method.decoded);
  // 3. Only PLAIN is configured.
  if (!ListsWord(std::string_view(static_cast<const char*>(start->mechanisms.bytes),
                                  start->mechanisms.len),
                 kPlainMechanism)) {
    return BrokerError(kReplyAccessRefused, kReasonNoSharedMechanism);
  }

  // 4. connection.start-ok with exactly our client properties.
  amqp_table_entry_t capabilities[2];
  capabilities[0].key = AmqpBytes("connection.blocked");
  capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capabilities[0].value.value.boolean = 1;
  capabilities[1].key = AmqpBytes("consumer_cancel_notify");
  capabilities[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capabilities[1].value.value.boolean = 1;
  amqp_table_entry_t properties[3];
  properties[0].key = AmqpBytes("product");
  properties[0].value.kind = AMQP_FIELD_KIND_UTF8;
  properties[0].value.value.bytes = AmqpBytes(kClientProduct);
  properties[1].key = AmqpBytes("version");
  properties[1].value.kind = AMQP_FIELD_KIND_UTF8;
  properties[1].value.value.bytes = AmqpBytes(kClientVersion);
  properties[2].key = AmqpBytes("capabilities");
  properties[2].value.kind = AMQP_FIELD_KIND_TABLE;
  properties[2].value.value.table = amqp_table_t{2, capabilities};
  std::string response;
  response += '\0';
  response += address.user;
  response += '\0';
  response += address.password;
  amqp_connection_start_ok_t start_ok;
  start_ok.client_properties = amqp_table_t{3, properties};
  start_ok.mechanism = AmqpBytes(kPlainMechanism);
  start_ok.response = AmqpBytes(response);
  start_ok.locale = AmqpBytes(settings.locale);
  status = amqp_send_method(state_, 0, AMQP_CONNECTION_START_OK_METHOD, &start_ok);
  // The PLAIN response holds the password: do not leave it in freed memory.
  std::fill(response.begin(), response.end(), '\0');

  // 5. connection.tune; any failure means the login was refused.
  if (status == AMQP_STATUS_OK) status = WaitConnectionMethod(state_, deadline, &frame);
  if (status != AMQP_STATUS_OK || frame.payload.method.id != AMQP_CONNECTION_TUNE_METHOD) {
    if (status == AMQP_STATUS_OK && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t close_ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    }
    return BrokerError(kReplyAccessRefused, kReasonLoginRefused);
  }
  const auto* tune = static_cast<amqp_connection_tune_t*>(frame.payload.method.decoded);

  // 6. Negotiation: a zero on either side takes the other value, else the smaller one.
  const int proposed_heartbeat = std::max<int>(1, static_cast<int>(settings.heartbeat.count()));
  limits_.channel_max = tune->channel_max == 0 ? kDefaultChannelMax : tune->channel_max;
  limits_.channel_max = std::min(limits_.channel_max, kMaxChannelMax);
  limits_.frame_max = tune->frame_max;
  limits_.heartbeat_seconds = tune->heartbeat == 0
                                  ? proposed_heartbeat
                                  : std::min<int>(proposed_heartbeat, tune->heartbeat);

  // 7. The library's own heartbeat timers and frame buffers. 8. tune-ok.
  // The library sizes its frame buffers from this value and splits bodies into frames of
  // this size less 8: with no limit from the broker (or a very large one) our own bound
  // applies, so a body up to that size goes in one frame either way.
  const uint32_t frame_buffer =
      limits_.frame_max == 0 ? kMaxFrameBuffer : std::min(limits_.frame_max, kMaxFrameBuffer);
  status = amqp_tune_connection(state_, limits_.channel_max, static_cast<int>(frame_buffer),
                                limits_.heartbeat_seconds);
  if (status != AMQP_STATUS_OK) return BrokerError(kReplyNotImplemented, NetworkText(status));
  amqp_connection_tune_ok_t tune_ok;
  tune_ok.channel_max = static_cast<uint16_t>(limits_.channel_max);
  tune_ok.frame_max = limits_.frame_max;
  tune_ok.heartbeat = static_cast<uint16_t>(limits_.heartbeat_seconds);
  status = amqp_send_method(state_, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok);

  // 9. connection.open; any failure means the virtual host was refused.
  amqp_connection_open_t open;
  open.virtual_host = AmqpBytes(address.vhost);
  open.capabilities = amqp_empty_bytes;
  open.insist = 0;
  if (status == AMQP_STATUS_OK) {
    status = amqp_send_method(state_, 0, AMQP_CONNECTION_OPEN_METHOD, &open);
  }
  if (status == AMQP_STATUS_OK) status = WaitConnectionMethod(state_, deadline, &frame);
  if (status != AMQP_STATUS_OK || frame.payload.method.id != AMQP_CONNECTION_OPEN_OK_METHOD) {
    if (status == AMQP_STATUS_OK && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t close_ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    }
    return BrokerError(kReplyAccessRefused, kReasonVhostRefused);
  }
  amqp_maybe_release_buffers(state_);
  open_ = true;
  NoteWrite();
  return Error();
}

void BrokerConnection::KeepAlive() {
  std::call_once(heartbeat_started_, [this] {
    heartbeat_ = std::jthread([this](std::stop_token stop) { HeartbeatLoop(stop); });
  });
}

void BrokerConnection::HeartbeatLoop(std::stop_token stop) {
  const Clock::duration interval = std::chrono::seconds(limits_.heartbeat_seconds);
  const Clock::duration threshold = HeartbeatSilenceLimit(limits_.heartbeat_seconds);
  const Clock::duration period = std::clamp<Clock::duration>(
      interval / 4, std::chrono::milliseconds(100), std::chrono::seconds(1));
  std::unique_lock wait_lock(heartbeat_mu_.native());
  while (!stop.stop_requested()) {
    heartbeat_cv_.wait_for(wait_lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    // A caller holding the lock is inside a library call, which sends heartbeats itself
    // while it waits.
    if (!mu_.TryLock()) continue;
    MutexLock lock(mu_, std::adopt_lock);
    if (!open_) return;
    if (Clock::now() - last_write_ < threshold) continue;
    amqp_frame_t frame{};
    frame.frame_type = AMQP_FRAME_HEARTBEAT;
    frame.channel = 0;
    const int status = amqp_send_frame(state_, &frame);
    if (status != AMQP_STATUS_OK) {
      StatusError(status).IgnoreError();
      return;
    }
    NoteWrite();
  }
}

Error BrokerConnection::ReplyError(const amqp_rpc_reply_t& reply, uint16_t channel) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error();
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        const Error error = BrokerError(close->reply_code, FromAmqpBytes(close->reply_text));
        amqp_connection_close_ok_t close_ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
        Shutdown(error);
        return error;
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        const Error error = BrokerError(close->reply_code, FromAmqpBytes(close->reply_text));
        amqp_channel_close_ok_t close_ok{};
        if (amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok) ==
            AMQP_STATUS_OK) {
          NoteWrite();
        }
        ReleaseChannel(channel);
        return error;
      }
      return BrokerError(kReplyUnexpectedCommand, kReasonUnexpectedCommand);
    }
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(reply.library_error);
    case AMQP_RESPONSE_NONE:
      break;
  }
  return BrokerError(kReplyUnexpectedCommand, kReasonUnexpectedCommand);
}

std::string BrokerConnection::NetworkText(int status, int saved_errno) const {
  if (status == AMQP_STATUS_SSL_ERROR) {
    // The library reports every failure of its TLS socket so: OpenSSL's reason, else the
    // socket's own error, names it.
    std::string tls = LastTlsFailure();
    if (!tls.empty()) return tls;
    if (saved_errno != 0 && saved_errno != EAGAIN && saved_errno != EINTR) {
      tls = "TLS: ";
      tls += SystemErrorText(saved_errno);
      return tls;
    }
  }
  return SocketText(status, saved_errno);
}

Error BrokerConnection::StatusError(int status) {
  const int saved_errno = errno;
  if (status == AMQP_STATUS_WRONG_METHOD) {
    return BrokerError(kReplyUnexpectedCommand, kReasonUnexpectedCommand);
  }
  if (!open_) return ClosedError();
  // The library reports a frame larger than its buffer as invalid data.
  const Error error = status == AMQP_STATUS_BAD_AMQP_DATA
                          ? BrokerError(kReplyNotImplemented, kReasonFrameTooLarge)
                          : BrokerError(kReplyNotImplemented, NetworkText(status, saved_errno));
  Shutdown(error);
  return error;
}

void BrokerConnection::Shutdown(const Error& error) {
  if (!open_) return;
  open_ = false;
  shutdown_error_ = error;
  open_channels_.clear();
  const int fd = amqp_get_sockfd(state_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  heartbeat_cv_.notify_all();
}

Error BrokerConnection::ClosedError() const { return NotOpenError(); }

Error BrokerConnection::CallLimitText(std::string_view what) const {
  // "30s" for whole seconds, else "250ms".
  const long long ms = call_timeout_.count();
  std::string text = std::string(what) + " within " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
  if (blocked_) text += ": the broker blocked the connection: " + blocked_reason_;
  return Error::New(std::move(text));
}

Error BrokerConnection::CallLimitError(std::string_view what) {
  const Error error = CallLimitText(what);
  Shutdown(error);
  return error;
}

Error BrokerConnection::OnConnectionMethod(const amqp_frame_t& frame) {
  const amqp_method_number_t id = frame.payload.method.id;
  void* decoded = frame.payload.method.decoded;
  if (id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<amqp_connection_close_t*>(decoded);
    const Error error = BrokerError(close->reply_code, FromAmqpBytes(close->reply_text));
    amqp_connection_close_ok_t close_ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    Shutdown(error);
    return error;
  }
  if (id == AMQP_CONNECTION_BLOCKED_METHOD) {
    blocked_ = true;
    blocked_reason_ = FromAmqpBytes(static_cast<amqp_connection_blocked_t*>(decoded)->reason);
    return Error();
  }
  if (id == AMQP_CONNECTION_UNBLOCKED_METHOD) {
    blocked_ = false;
    blocked_reason_.clear();
    return Error();
  }
  const Error error = BrokerError(kReplyUnexpectedFrame, kReasonUnexpectedFrame);
  amqp_connection_close_t close;
  close.reply_code = kReplyUnexpectedFrame;
  close.reply_text = AmqpBytes(kReasonUnexpectedFrame);
  close.class_id = 0;
  close.method_id = 0;
  amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_METHOD, &close);
  Shutdown(error);
  return error;
}

Result<uint16_t> BrokerConnection::AllocateChannel() {
  if (!open_) return NotOpenError();
  // Upward from the number handed out last, then from 1.
  for (int step = 1; step <= limits_.channel_max; ++step) {
    const int candidate = (last_channel_ + step - 1) % limits_.channel_max + 1;
    if (open_channels_.count(static_cast<uint16_t>(candidate)) == 0) {
      last_channel_ = candidate;
      open_channels_.insert(static_cast<uint16_t>(candidate));
      return static_cast<uint16_t>(candidate);
    }
  }
  return Error::New("channel id space exhausted");
}

Error BrokerConnection::Close() {
  MutexLock lock(mu_);
  if (!open_) return NotOpenError();
  amqp_connection_close_t close;
  close.reply_code = kReplySuccess;
  close.reply_text = AmqpBytes(kCloseReplyText);
  close.class_id = 0;
  close.method_id = 0;
  amqp_method_number_t expected[] = {AMQP_CONNECTION_CLOSE_OK_METHOD, 0};
  const amqp_rpc_reply_t reply =
      amqp_simple_rpc(state_, 0, AMQP_CONNECTION_CLOSE_METHOD, expected, &close);
  const Error error = ReplyError(reply, 0);
  Shutdown(Error());
  return error;
}

Result<std::unique_ptr<BrokerConnection>> DialBroker(const BrokerAddress& address,
                                                     const DialSettings& settings,
                                                     const BrokerTransport& transport) {
  Result<ParsedBrokerAddress> parsed = ParseBrokerAddress(address);
  if (!parsed.ok()) return parsed.error();
  Result<UniqueFd> socket = ConnectTcp(parsed->host, parsed->port, settings.connect_timeout);
  if (!socket.ok()) return socket.error();
  const Clock::time_point deadline = Clock::now() + settings.handshake_timeout;

  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return Error::New("out of memory");
  std::unique_ptr<BrokerConnection> connection(new BrokerConnection(state));
  {
    MutexLock lock(connection->mu_);
    if (Error error = transport.Attach(connection->state_, std::move(*socket), parsed->host,
                                       parsed->port, deadline)) {
      return error;
    }
  }

  if (Error error = connection->Handshake(*parsed, settings, deadline)) return error;
  // Every later synchronous request gives up after the call timeout (the library then
  // reports a timeout and the connection is shut down).
  connection->call_timeout_ = settings.call_timeout;
  const timeval rpc_timeout = ToTimeval(settings.call_timeout);
  {
    MutexLock lock(connection->mu_);
    IgnoreResult(amqp_set_rpc_timeout(connection->state_, &rpc_timeout));  // fails only for null
  }
  return connection;
}

Error CloseConnection(BrokerConnection& connection) { return connection.Close(); }

}  // namespace whk
