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
#include <thread>

#include "base/error.h"
#include "queue/broker_address.h"
#include "queue/dial_settings.h"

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
  bool is_open() const;

  // Starts the heartbeat task (once; later calls do nothing).
  void KeepAlive();

  // connection.close 200 "kthxbai", waits for close-ok, then closes the socket.
  // 504 "channel/connection is not open" when already closed.
  Error Close();

 private:
  friend class BrokerChannel;
  friend Result<std::unique_ptr<BrokerChannel>> OpenBrokerChannel(BrokerConnection&);
  friend Result<std::unique_ptr<BrokerConnection>> DialBroker(const BrokerAddress&,
                                                              const DialSettings&);
  using Clock = std::chrono::steady_clock;

  explicit BrokerConnection(amqp_connection_state_t state);

  Error Handshake(const ParsedBrokerAddress& address, const DialSettings& settings,
                  Clock::time_point deadline);
  void HeartbeatLoop(std::stop_token stop);

  // All below require mu_.
  // The error of an RPC reply; a close from the broker is answered with its close-ok and
  // shuts the channel or connection down; a socket failure shuts the connection down.
  Error ReplyError(const amqp_rpc_reply_t& reply, uint16_t channel);
  // The error of a library status code; shuts the connection down.
  Error StatusError(int status);
  // Marks the connection closed with `error` (may be none), closes every channel and the
  // socket. Runs once.
  void Shutdown(const Error& error);
  Error ClosedError() const;
  // Handles a method frame on channel 0 that arrived while waiting for something else:
  // connection.close (answered; shuts down and returns the broker's error),
  // connection.blocked / unblocked (remembered for error texts), anything else (closes
  // the connection with 505 and returns that error).
  Error OnConnectionMethod(const amqp_frame_t& frame);
  void NoteWrite() { last_write_ = Clock::now(); }
  Result<uint16_t> AllocateChannel();
  bool ChannelOpen(uint16_t channel) const { return open_ && open_channels_.count(channel) > 0; }
  void ReleaseChannel(uint16_t channel) { open_channels_.erase(channel); }

  mutable std::mutex mu_;
  amqp_connection_state_t state_;     // guarded by mu_
  bool open_ = false;                 // guarded by mu_
  Error shutdown_error_;              // guarded by mu_
  std::set<uint16_t> open_channels_;  // guarded by mu_
  int last_channel_ = 0;              // guarded by mu_
  Clock::time_point last_write_;      // guarded by mu_
  std::string blocked_reason_;        // set while the broker blocks us; guarded by mu_
  bool blocked_ = false;              // guarded by mu_
  std::chrono::milliseconds call_timeout_{kBrokerCallTimeout};  // set by DialBroker
  NegotiatedLimits limits_;  // set by the handshake, then read-only

  std::mutex heartbeat_mu_;
  std::condition_variable_any heartbeat_cv_;
  std::once_flag heartbeat_started_;
  std::jthread heartbeat_;
};

// Parses the address, connects within settings.connect_timeout and runs the handshake
// (PLAIN, settings.locale, heartbeat negotiation, the address's virtual host) within
// settings.handshake_timeout. Error texts: the address parser's, the TCP connect's, or a
// printed broker error (501 network failure, 403 no PLAIN / login refused / vhost refused).
[[nodiscard]] Result<std::unique_ptr<BrokerConnection>> DialBroker(
    const BrokerAddress& address, const DialSettings& settings = DialSettings());

// Orderly close; see BrokerConnection::Close.
[[nodiscard]] Error CloseConnection(BrokerConnection& connection);

}  // namespace whk
