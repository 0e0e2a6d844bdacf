// BrokerConnection: one AMQP 0-9-1 connection, from DialBroker until CloseConnection.
#pragma once

#include <amqp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "queue/broker_address.h"
#include "queue/broker_transport.h"
#include "queue/dial_settings.h"
#include "queue/write_deadline.h"

namespace whk {

class BrokerChannel;
class BrokerConnection;
Result<std::unique_ptr<BrokerChannel>> OpenBrokerChannel(BrokerConnection& connection);

// Limits agreed in connection.tune / tune-ok.
struct NegotiatedLimits {
  int channel_max = 0;        // 1..65535
  uint32_t frame_max = 0;     // bytes; 0 means no limit
  int heartbeat_seconds = 0;  // never 0
};

// An open connection, then closed for good. Owned by one task (the caller). While the
// caller is inside a call that waits for the broker, the library itself sends heartbeats.
// For the time the caller spends outside such calls (handling a delivery, sleeping), a
// heartbeat task of the connection writes a heartbeat frame whenever nothing was written for
// the interval less a second; it runs from KeepAlive() or the first consumer registered on the
// connection until the connection ends. A connection used only for a short sequence of
// calls (a publish) never starts it. All library calls happen under mu_. Channels opened on
// it must be destroyed before it. Destroying an open connection drops the socket without the
// orderly close.
class BrokerConnection {
 public:
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  const NegotiatedLimits& limits() const { return limits_; }
  bool is_open() const EXCLUDES(mu_);

  // Starts the heartbeat task (once; later calls do nothing).
  void KeepAlive();

  // connection.close 200 "kthxbai", waits for close-ok, then closes the socket.
  // 504 "channel/connection is not open" when already closed.
  Error Close() EXCLUDES(mu_);

 private:
  friend class BrokerChannel;
  friend Result<std::unique_ptr<BrokerChannel>> OpenBrokerChannel(BrokerConnection&);
  friend Result<std::unique_ptr<BrokerConnection>> DialBroker(const BrokerAddress&,
                                                              const DialSettings&,
                                                              const BrokerTransport&);
  using Clock = std::chrono::steady_clock;

  explicit BrokerConnection(amqp_connection_state_t state);

  Error Handshake(const ParsedBrokerAddress& address, const DialSettings& settings,
                  Clock::time_point deadline) EXCLUDES(mu_);
  void HeartbeatLoop(std::stop_token stop);

  // The error of an RPC reply; a close from the broker is answered with its close-ok and
  // shuts the channel or connection down; a socket failure shuts the connection down.
  Error ReplyError(const amqp_rpc_reply_t& reply, uint16_t channel) REQUIRES(mu_);
  // The error of a library status code; shuts the connection down.
  Error StatusError(int status) REQUIRES(mu_);
  // The network failure behind a library status, in the words of the layer that failed.
  std::string NetworkText(int status, int saved_errno = 0) const REQUIRES(mu_);
  // Marks the connection closed with `error` (may be none), closes every channel and the
  // socket. Runs once.
  void Shutdown(const Error& error) REQUIRES(mu_);
  Error ClosedError() const REQUIRES(mu_);
  // A call that passed call_timeout_: "<what> within 30s", with the broker's reason when it
  // said it blocked the connection. Shuts the connection down with that error.
  Error CallLimitError(std::string_view what) REQUIRES(mu_);
  // The same text, leaving the connection as it is.
  Error CallLimitText(std::string_view what) const REQUIRES(mu_);
  // Handles a method frame on channel 0 that arrived while waiting for something else:
  // connection.close (answered; shuts down and returns the broker's error),
  // connection.blocked / unblocked (remembered for error texts), anything else (closes
  // the connection with 505 and returns that error).
  Error OnConnectionMethod(const amqp_frame_t& frame) REQUIRES(mu_);
  void NoteWrite() REQUIRES(mu_) { last_write_ = Clock::now(); }
  Result<uint16_t> AllocateChannel() REQUIRES(mu_);
  bool ChannelOpen(uint16_t channel) const REQUIRES(mu_) {
    return open_ && open_channels_.count(channel) > 0;
  }
  void ReleaseChannel(uint16_t channel) REQUIRES(mu_) { open_channels_.erase(channel); }

  mutable Mutex mu_;
  amqp_connection_state_t state_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
  Error shutdown_error_ GUARDED_BY(mu_);
  std::set<uint16_t> open_channels_ GUARDED_BY(mu_);
  int last_channel_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_write_ GUARDED_BY(mu_);
  bool blocked_ GUARDED_BY(mu_) = false;  // the broker sent connection.blocked
  std::string blocked_reason_ GUARDED_BY(mu_);
  // Bounds each message write by call_timeout_ (the library's own write has no limit).
  WriteDeadline write_deadline_;
  // Set by DialBroker before the connection is handed out, then read-only.
  std::chrono::milliseconds call_timeout_{kBrokerCallTimeout};
  NegotiatedLimits limits_;  // set by the handshake, then read-only

  Mutex heartbeat_mu_;  // guards nothing: the heartbeat task sleeps on it between checks
  std::condition_variable_any heartbeat_cv_;
  std::once_flag heartbeat_started_;
  std::jthread heartbeat_;
};

// Parses the address, connects within settings.connect_timeout and, over `transport`, runs
// the handshake (its own TLS handshake first, then PLAIN, settings.locale, heartbeat
// negotiation, the address's virtual host) within settings.handshake_timeout. Error texts:
// the address parser's, the TCP connect's, the TLS session's ("TLS: ... for host:port"), or a
// printed broker error (501 network failure, 403 no PLAIN / login refused / vhost refused).
[[nodiscard]] Result<std::unique_ptr<BrokerConnection>> DialBroker(
    const BrokerAddress& address, const DialSettings& settings = DialSettings(),
    const BrokerTransport& transport = PlainBrokerTransport());

// Orderly close; see BrokerConnection::Close.
[[nodiscard]] Error CloseConnection(BrokerConnection& connection);

}  // namespace whk
