// MuxSessionCore: the state shared by a session's tasks and its streams. Internal to mux.
//
// Locks, always taken in this order and never two of one row at once:
//   stream table (streams_mu_) -> a stream's control lock -> its state lock -> its receive lock
// The accept queue, the ping table, the shutdown state, the ping responder, the reading role
// and the frame writer each have a lock of their own that is never held while another lock is
// taken.
//
// Reading the connection: see ReadingRole. The session handles the frames its holder reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/mutex.h"
#include "base/wake_signal.h"
#include "mux/config.h"
#include "mux/frame.h"
#include "mux/frame_writer.h"
#include "mux/read_buffer.h"
#include "mux/reading_role.h"
#include "mux/stream.h"
#include "transport/byte_conn.h"

namespace whk {

class MuxSessionCore : public std::enable_shared_from_this<MuxSessionCore> {
 public:
  MuxSessionCore(std::unique_ptr<ByteConn> conn, MuxConfig config, bool opening);

  // Task bodies.
  void RunReader() { role_.RunReader(); }
  void RunWriter() { writer_.Run(); }
  void RunKeepAlive();
  void RunPingResponder();

  Result<std::shared_ptr<MuxStream>> AcceptStream();
  Result<std::shared_ptr<MuxStream>> OpenStream();
  Result<std::chrono::nanoseconds> Ping();

  // Ends the session with `error` (none: "session shutdown"); the first error recorded wins.
  // Never blocks on another task; safe from any task.
  void Shutdown(const Error& error);
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }
  Error ShutdownError() const;
  void WaitShutdown() const;
  bool WaitShutdownFor(std::chrono::milliseconds timeout) const;
  size_t NumStreams() const;

  // Used by streams.
  const MuxConfig& config() const { return config_; }
  ByteConn& conn() { return *conn_; }
  Error SendAndWait(const std::shared_ptr<OutFrame>& frame);
  // Waits until `ready(*stream)` may hold (`signal` is the stream's wake-up for it), reading
  // and handling frames meanwhile when it can take the reading role, or until `deadline`. True
  // when the caller should look again at what it waits for; false when the deadline passed.
  bool WaitReading(MuxStream* stream, WakeSignal& signal, bool (*ready)(MuxStream&),
                   MuxDeadline deadline) {
    return role_.WaitReading(stream, signal, ready, deadline);
  }
  // `stream` has been woken: when its task is waiting on the socket, it stops waiting.
  void InterruptIfPolling(const MuxStream* stream) { role_.InterruptIfPolling(stream); }
  void LogError(std::string_view message);
  void LogWarn(std::string_view message);
  // Removes a finished stream from the table (and from the opens awaiting ACK).
  void CloseStream(uint32_t id);
  // A stream opened here got its ACK.
  void EstablishStream(uint32_t id);

 private:
  // The reading role calls the frame handling below, with the role held.
  friend class ReadingRole;

  void Log(std::string_view level, std::string_view message);
  MuxClock::time_point WriteDeadline() const {
    return MuxClock::now() + config_.connection_write_timeout;
  }
  Error EnqueueHeader(const MuxFrameHeader& header);

  bool HasBufferedInput() const { return in_.HasBuffered(); }
  // Reads and handles one frame; requires the role.
  Error HandleOneFrame();
  // Handles frames until the read buffer is empty; requires the role.
  Error HandleBuffered();

  Error HandleStreamFrame(const MuxFrameHeader& header, MuxReadBuffer& in);
  Error HandlePing(const MuxFrameHeader& header);
  Error HandleGoAway(const MuxFrameHeader& header);
  Error IncomingStream(uint32_t id);
  // Queues a go-away with the protocol-error code; returns the frame (null when it could not be
  // queued) so that the reader can let it out before the session ends.
  std::shared_ptr<OutFrame> SendProtocolGoAway();

  const MuxConfig config_;
  [[maybe_unused]] const bool opening_;  // the side this session plays (kept for debugging)
  const int log_fd_;
  std::unique_ptr<ByteConn> conn_;
  FrameWriter writer_;

  // The read buffer is used only by the reading role's holder.
  MuxReadBuffer in_;
  ReadingRole role_;

  // Shutdown state. shutdown_ is set under shutdown_mu_ but read without it (an atomic).
  mutable Mutex shutdown_mu_;
  mutable CondVar shutdown_cv_;
  std::atomic<bool> shutdown_{false};
  Error shutdown_error_ GUARDED_BY(shutdown_mu_);

  // Stream table and opens awaiting ACK.
  mutable Mutex streams_mu_;
  CondVar open_cv_;
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams_ GUARDED_BY(streams_mu_);
  std::unordered_set<uint32_t> inflight_ GUARDED_BY(streams_mu_);
  int opens_unacknowledged_ GUARDED_BY(streams_mu_) = 0;

  // Streams opened by the peer, waiting for AcceptStream.
  Mutex accept_mu_;
  CondVar accept_cv_;
  std::deque<std::shared_ptr<MuxStream>> accept_queue_ GUARDED_BY(accept_mu_);

  // Pings sent here and awaiting their answer. `answered` is under ping_mu_ (an annotation
  // cannot name the session's lock from the nested type).
  struct PingWaiter {
    bool answered = false;
  };
  Mutex ping_mu_;
  CondVar ping_cv_;
  uint32_t ping_counter_ GUARDED_BY(ping_mu_) = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingWaiter>> pings_ GUARDED_BY(ping_mu_);

  // Values of received pings still to be answered.
  Mutex responder_mu_;
  CondVar responder_cv_;
  std::deque<uint32_t> ping_answers_ GUARDED_BY(responder_mu_);

  std::atomic<bool> local_go_away_{false};
  std::atomic<bool> remote_go_away_{false};
  std::atomic<uint32_t> next_stream_id_;
};

}  // namespace whk
