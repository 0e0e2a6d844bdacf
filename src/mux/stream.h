// MuxStream: one ordered, flow-controlled byte stream of a multiplexed session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/wake_signal.h"
#include "mux/frame_writer.h"

namespace whk {

class MuxReadBuffer;
class MuxSessionCore;

// Stream states; the numbers appear in a diagnostic line.
enum class MuxStreamState : uint8_t {
  kInit = 0,         // opened here, nothing sent yet
  kSynSent = 1,      // opened here, SYN sent
  kSynReceived = 2,  // opened by the peer, not yet accepted
  kEstablished = 3,
  kLocalClose = 4,   // this side sent FIN
  kRemoteClose = 5,  // the peer sent FIN
  kClosed = 6,
  kReset = 7,
};

// The outcome of a read or write: the bytes moved, and an error that may come with them.
struct IoResult {
  size_t count = 0;
  Error error;
};

using MuxDeadline = std::optional<MuxClock::time_point>;

// Thread safety: one task may read while another writes; concurrent Write calls are serialised
// whole (the bytes of one call stay together); Close may be called from any task. A stream
// stays usable as an object after its session has ended: reads return what is still buffered,
// then end-of-stream; writes fail with "stream closed".
class MuxStream {
 public:
  // Made by the session only.
  MuxStream(std::shared_ptr<MuxSessionCore> core, uint32_t id, MuxStreamState state,
            uint32_t window);
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;

  uint32_t id() const { return id_; }
  MuxStreamState state() const;

  // Returns up to `size` buffered bytes, waiting while none are buffered. At the end of the
  // stream (the peer's FIN, a local close, the session's end) with nothing buffered the error is
  // EndOfStream(); "connection reset" after RST; "i/o deadline reached" when the read deadline
  // passes. A read that moved bytes may still report the failure of the window update it sent.
  IoResult Read(char* buffer, size_t size);

  // Sends all `size` bytes as data frames as the peer's window allows. Returns the count sent
  // and the first error ("stream closed", "connection reset", "i/o deadline reached",
  // "connection write timeout", "session shutdown" or the connection's).
  IoResult Write(const char* data, size_t size);

  // Half-closes the stream (sends FIN). Always succeeds; a second call does nothing.
  Error Close();

  // Deadlines for waiting reads and writes; nullopt means no limit.
  void SetDeadline(MuxDeadline deadline);
  void SetReadDeadline(MuxDeadline deadline);
  void SetWriteDeadline(MuxDeadline deadline);

  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  friend class MuxSessionCore;

  // Received bytes of one data frame. Emptied chunks are kept for reuse (up to one window's
  // worth of capacity), which spares the allocator and page faults on steady traffic.
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t capacity;
    size_t size;
    size_t offset;
  };
  Chunk TakeChunk(size_t size) REQUIRES(recv_mu_);

  // The flag the next frame of this stream must carry (SYN or ACK), advancing the state.
  uint16_t TakePendingFlags() EXCLUDES(state_mu_);
  // Sends the window update owed to the peer (and any pending flag), as the read rules say.
  Error SendWindowUpdate();
  Error SendClose();
  IoResult WritePiece(const char* data, size_t size) REQUIRES(send_mu_);
  // A frame whose sender gave up after it was queued stays with the writer; the stream then
  // takes a new frame for its next send. Otherwise a sent frame is free to reuse.
  static bool StillOwnedByWriter(const OutFrame& frame, const Error& error);
  bool WaitRecv();
  bool WaitSend();
  // Whether a Read, or a Write, would go on without waiting.
  static bool RecvReady(MuxStream& stream);
  static bool SendReady(MuxStream& stream);
  void WakeRecv();
  void WakeSend();

  // Called by the session's reader.
  Error ProcessFlags(uint16_t flags);
  // Fails as ProcessFlags would for a FIN in a state that takes none, without changing state.
  Error CheckFin(uint16_t flags);
  void AddSendWindow(uint32_t increment);
  Error ReceiveData(uint32_t length, MuxReadBuffer& in);
  // The session ended: the stream becomes closed.
  void ForceClose();

  const std::shared_ptr<MuxSessionCore> core_;
  const uint32_t id_;
  const uint32_t max_window_;

  mutable Mutex state_mu_;
  MuxStreamState state_ GUARDED_BY(state_mu_);

  Mutex recv_mu_;
  std::deque<Chunk> recv_chunks_ GUARDED_BY(recv_mu_);
  std::vector<Chunk> spare_chunks_ GUARDED_BY(recv_mu_);
  size_t spare_capacity_ GUARDED_BY(recv_mu_) = 0;
  size_t recv_size_ GUARDED_BY(recv_mu_) = 0;
  uint32_t recv_window_ GUARDED_BY(recv_mu_);

  Mutex send_mu_;  // serialises Write calls
  // Reused while nobody else holds it.
  std::shared_ptr<OutFrame> data_frame_ GUARDED_BY(send_mu_);
  Mutex control_mu_;  // serialises window updates and FIN
  std::shared_ptr<OutFrame> control_frame_ GUARDED_BY(control_mu_);
  std::atomic<uint32_t> send_window_;

  WakeSignal recv_signal_;
  WakeSignal send_signal_;
  Mutex deadline_mu_;
  MuxDeadline read_deadline_ GUARDED_BY(deadline_mu_);
  MuxDeadline write_deadline_ GUARDED_BY(deadline_mu_);
};

}  // namespace whk
