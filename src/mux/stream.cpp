/*
 * Moves the bytes of one stream between its callers and the session core. ReceiveData puts
 * incoming bodies into a queue of chunks, Read empties it and then hands freed window back to the
 * peer; Write cuts its bytes to the peer's window and waits for AddSendWindow when that is 0. Both
 * directions share the state, which Close, ProcessFlags and ForceClose change before they wake the
 * waiters. The locks for state, received data and deadlines are held one at a time and not across
 * calls into the core, while the two for sending stay held until the send returns.
 */
#include "mux/stream.h"

#include <algorithm>
#include <cstring>

#include "mux/errors.h"
#include "mux/read_buffer.h"
#include "mux/session_core.h"

namespace whk {

MuxStream::MuxStream(std::shared_ptr<MuxSessionCore> core, uint32_t id, MuxStreamState state,
                     uint32_t window)
    : core_(std::move(core)),
      id_(id),
      max_window_(window),
      state_(state),
      recv_window_(window),
      data_frame_(std::make_shared<OutFrame>()),
      control_frame_(std::make_shared<OutFrame>()),
      send_window_(window) {}

MuxStreamState MuxStream::state() const {
  MutexLock lock(state_mu_);
  return state_;
}

std::string MuxStream::LocalAddress() const { return core_->conn().LocalAddress(); }
std::string MuxStream::RemoteAddress() const { return core_->conn().RemoteAddress(); }

void MuxStream::SetDeadline(MuxDeadline deadline) {
  {
    MutexLock lock(deadline_mu_);
    read_deadline_ = deadline;
    write_deadline_ = deadline;
  }
  // Both kinds of waiter work with a copy of the deadline they took earlier, so each must wake to
  // pick up the new one.
  WakeRecv();
  WakeSend();
}

void MuxStream::SetReadDeadline(MuxDeadline deadline) {
  {
    MutexLock lock(deadline_mu_);
    read_deadline_ = deadline;
  }
  WakeRecv();
}

void MuxStream::SetWriteDeadline(MuxDeadline deadline) {
  {
    MutexLock lock(deadline_mu_);
    write_deadline_ = deadline;
  }
  WakeSend();
}

void MuxStream::WakeRecv() {
  recv_signal_.Notify();
  // The waiter may be reading the connection instead of sleeping on the signal, so Notify alone
  // could leave it there.
  core_->InterruptIfPolling(this);
}

void MuxStream::WakeSend() {
  send_signal_.Notify();
  core_->InterruptIfPolling(this);
}

// Waits for a wake-up, reading the connection meanwhile when nobody else does; false when the
// read deadline has passed. A new deadline wakes the waiter, which then waits again with it.
bool MuxStream::WaitRecv() {
  MuxDeadline deadline;
  {
    MutexLock lock(deadline_mu_);
    deadline = read_deadline_;
  }
  return core_->WaitReading(this, recv_signal_, &MuxStream::RecvReady, deadline);
}

bool MuxStream::WaitSend() {
  MuxDeadline deadline;
  {
    MutexLock lock(deadline_mu_);
    deadline = write_deadline_;
  }
  return core_->WaitReading(this, send_signal_, &MuxStream::SendReady, deadline);
}

bool MuxStream::RecvReady(MuxStream& stream) {
  {
    MutexLock lock(stream.state_mu_);
    switch (stream.state_) {
      case MuxStreamState::kLocalClose:
      case MuxStreamState::kRemoteClose:
      case MuxStreamState::kClosed:
      case MuxStreamState::kReset:
        return true;
      default:
        break;
    }
  }
  MutexLock lock(stream.recv_mu_);
  return stream.recv_size_ > 0;
}

bool MuxStream::SendReady(MuxStream& stream) {
  {
    MutexLock lock(stream.state_mu_);
    switch (stream.state_) {
      // kRemoteClose is absent here: the peer's FIN ends only its own sending, so a write in that
      // state still depends on the window.
      case MuxStreamState::kLocalClose:
      case MuxStreamState::kClosed:
      case MuxStreamState::kReset:
        return true;
      default:
        break;
    }
  }
  return stream.send_window_.load(std::memory_order_acquire) > 0;
}

// Flag and state change together under the lock, so when a data frame and a control frame are
// built at the same time, just one of them carries the SYN or ACK.
uint16_t MuxStream::TakePendingFlags() {
  MutexLock lock(state_mu_);
  switch (state_) {
    case MuxStreamState::kInit:
      state_ = MuxStreamState::kSynSent;
      return kMuxFlagSyn;
    case MuxStreamState::kSynReceived:
      state_ = MuxStreamState::kEstablished;
      return kMuxFlagAck;
    default:
      return 0;
  }
}

Error MuxStream::SendWindowUpdate() {
  MutexLock control(control_mu_);
  const uint16_t flags = TakePendingFlags();
  uint32_t delta;
  {
    MutexLock lock(recv_mu_);
    const uint32_t buffered = static_cast<uint32_t>(recv_size_);
    // With a window of 262144 used up by one frame, reading 131071 bytes gives (262144 - 131073) -
    // 0 = 131071 and nothing is sent; one byte later delta is 131072 and goes out. Buffered bytes
    // plus recv_window_ never exceed max_window_, so the subtraction cannot wrap.
    delta = (max_window_ - buffered) - recv_window_;
    // A pending flag goes out even with a delta of 0, so an ACK is not held back until half the
    // window is read.
    if (delta < max_window_ / 2 && flags == 0) return Error();
    // Raised before the frame is sent: the peer may use the new window as soon as it arrives, and
    // ReceiveData would refuse that data if the count came later.
    recv_window_ += delta;
  }
  control_frame_->Reset(MakeMuxHeader(MuxFrameType::kWindowUpdate, flags, id_, delta));
  Error error = core_->SendAndWait(control_frame_);
  // Resetting a frame that the writer still holds would change bytes yet to be written, so it is
  // left to the writer and replaced.
  if (StillOwnedByWriter(*control_frame_, error)) control_frame_ = std::make_shared<OutFrame>();
  return error;
}

Error MuxStream::SendClose() {
  MutexLock control(control_mu_);
  const uint16_t flags = TakePendingFlags() | kMuxFlagFin;
  control_frame_->Reset(MakeMuxHeader(MuxFrameType::kWindowUpdate, flags, id_, 0));
  Error error = core_->SendAndWait(control_frame_);
  if (StillOwnedByWriter(*control_frame_, error)) control_frame_ = std::make_shared<OutFrame>();
  return error;
}

bool MuxStream::StillOwnedByWriter(const OutFrame& frame, const Error& error) {
  return frame.queued && IsMuxError(error, kMuxErrConnectionWriteTimeout);
}

IoResult MuxStream::Read(char* buffer, size_t size) {
  if (size == 0) return IoResult{};
  for (;;) {
    MuxStreamState state;
    {
      MutexLock lock(state_mu_);
      state = state_;
    }
    switch (state) {
      case MuxStreamState::kLocalClose:
      case MuxStreamState::kRemoteClose:
      case MuxStreamState::kClosed: {
        // Bytes buffered before a close are still delivered before the end is reported; after a
        // reset, below, they are not.
        MutexLock lock(recv_mu_);
        if (recv_size_ == 0) return IoResult{0, EndOfStream()};
        break;
      }
      case MuxStreamState::kReset:
        return IoResult{0, MuxError(kMuxErrConnectionReset)};
      default:
        break;
    }
    size_t copied = 0;
    {
      MutexLock lock(recv_mu_);
      // One read can span chunks: with chunks of 3 and 5 bytes and a size of 4, it takes the first
      // whole and 1 byte of the second, whose offset becomes 1.
      while (copied < size && !recv_chunks_.empty()) {
        Chunk& chunk = recv_chunks_.front();
        const size_t n = std::min(size - copied, chunk.size - chunk.offset);
        std::memcpy(buffer + copied, chunk.data.get() + chunk.offset, n);
        chunk.offset += n;
        copied += n;
        if (chunk.offset == chunk.size) {
          if (spare_capacity_ + chunk.capacity <= max_window_) {
            spare_capacity_ += chunk.capacity;
            spare_chunks_.push_back(std::move(chunk));
          }
          recv_chunks_.pop_front();
        }
      }
      recv_size_ -= copied;
    }
    // Called with recv_mu_ released, because SendWindowUpdate takes that lock itself.
    if (copied > 0) return IoResult{copied, SendWindowUpdate()};
    if (!WaitRecv()) return IoResult{0, MuxError(kMuxErrTimeout)};
  }
}

IoResult MuxStream::Write(const char* data, size_t size) {
  MutexLock lock(send_mu_);
  size_t total = 0;
  while (total < size) {
    IoResult piece = WritePiece(data + total, size - total);
    total += piece.count;
    if (piece.error) return IoResult{total, piece.error};
  }
  return IoResult{total, Error()};
}

IoResult MuxStream::WritePiece(const char* data, size_t size) {
  for (;;) {
    {
      MutexLock lock(state_mu_);
      switch (state_) {
        case MuxStreamState::kLocalClose:
        case MuxStreamState::kClosed:
          return IoResult{0, MuxError(kMuxErrStreamClosed)};
        case MuxStreamState::kReset:
          return IoResult{0, MuxError(kMuxErrConnectionReset)};
        default:
          break;
      }
    }
    // Only this function lowers send_window_, and send_mu_ admits one writer at a time, so the
    // value can only grow before the fetch_sub below, which therefore does not take it under 0.
    const uint32_t window = send_window_.load(std::memory_order_acquire);
    if (window == 0) {
      if (!WaitSend()) return IoResult{0, MuxError(kMuxErrTimeout)};
      continue;
    }
    const uint16_t flags = TakePendingFlags();
    const uint32_t amount = static_cast<uint32_t>(std::min<size_t>(window, size));
    data_frame_->Reset(MakeMuxHeader(MuxFrameType::kData, flags, id_, amount), data, amount);
    Error error = core_->SendAndWait(data_frame_);
    if (error) {
      if (StillOwnedByWriter(*data_frame_, error)) {
        // The frame is still written later, from its own copy: its bytes are sent and use the
        // window.
        data_frame_ = std::make_shared<OutFrame>();
        send_window_.fetch_sub(amount, std::memory_order_acq_rel);
        return IoResult{amount, error};
      }
      return IoResult{0, error};
    }
    send_window_.fetch_sub(amount, std::memory_order_acq_rel);
    return IoResult{amount, Error()};
  }
}

// The state changes before the FIN goes out, so that new writes fail and a second Close returns
// early while the first is still sending.
Error MuxStream::Close() {
  bool remove = false;
  {
    MutexLock lock(state_mu_);
    switch (state_) {
      case MuxStreamState::kInit:
      case MuxStreamState::kSynSent:
      case MuxStreamState::kSynReceived:
      case MuxStreamState::kEstablished:
        state_ = MuxStreamState::kLocalClose;
        break;
      case MuxStreamState::kRemoteClose:
        state_ = MuxStreamState::kClosed;
        remove = true;
        break;
      default:
        return Error();
    }
  }
  SendClose().IgnoreError();
  WakeRecv();
  WakeSend();
  // Done here only when the peer has finished too; a stream closed on this side first is removed
  // by ProcessFlags when the peer's FIN or RST comes.
  if (remove) core_->CloseStream(id_);
  return Error();
}

// ACK is applied before FIN, so a frame with both takes a stream from kSynSent through
// kEstablished to kRemoteClose. An unexpected FIN leaves the state alone and also keeps an RST in
// the same frame from being applied.
Error MuxStream::ProcessFlags(uint16_t flags) {
  bool establish = false;
  bool remove = false;
  int unexpected_fin_state = -1;
  {
    MutexLock lock(state_mu_);
    if ((flags & kMuxFlagAck) != 0 && state_ == MuxStreamState::kSynSent) {
      state_ = MuxStreamState::kEstablished;
      establish = true;
    }
    if ((flags & kMuxFlagFin) != 0) {
      switch (state_) {
        case MuxStreamState::kSynSent:
        case MuxStreamState::kSynReceived:
        case MuxStreamState::kEstablished:
          state_ = MuxStreamState::kRemoteClose;
          break;
        case MuxStreamState::kLocalClose:
          state_ = MuxStreamState::kClosed;
          remove = true;
          break;
        default:
          unexpected_fin_state = static_cast<int>(state_);
          break;
      }
    }
    if (unexpected_fin_state < 0 && (flags & kMuxFlagRst) != 0) {
      state_ = MuxStreamState::kReset;
      remove = true;
    }
  }
  if (establish) core_->EstablishStream(id_);
  if (unexpected_fin_state >= 0) {
    core_->LogError("unexpected FIN flag in state " + std::to_string(unexpected_fin_state));
    return MuxError(kMuxErrUnexpectedFlag);
  }
  if (remove) core_->CloseStream(id_);
  if ((flags & (kMuxFlagAck | kMuxFlagFin | kMuxFlagRst)) != 0) {
    WakeRecv();
    WakeSend();
  }
  return Error();
}

Error MuxStream::CheckFin(uint16_t flags) {
  if ((flags & kMuxFlagFin) == 0) return Error();
  int number;
  {
    MutexLock lock(state_mu_);
    switch (state_) {
      case MuxStreamState::kSynSent:
      case MuxStreamState::kSynReceived:
      case MuxStreamState::kEstablished:
      case MuxStreamState::kLocalClose:
        return Error();
      default:
        number = static_cast<int>(state_);
    }
  }
  core_->LogError("unexpected FIN flag in state " + std::to_string(number));
  return MuxError(kMuxErrUnexpectedFlag);
}

void MuxStream::AddSendWindow(uint32_t increment) {
  send_window_.fetch_add(increment, std::memory_order_acq_rel);
  WakeSend();
}

Error MuxStream::ReceiveData(uint32_t length, MuxReadBuffer& in) {
  uint32_t window;
  {
    MutexLock lock(recv_mu_);
    window = recv_window_;
  }
  if (length > window) {
    core_->LogError("receive window exceeded (stream: " + std::to_string(id_) + ", remain: " +
                    std::to_string(window) + ", recv: " + std::to_string(length) + ")");
    return MuxError(kMuxErrRecvWindowExceeded);
  }
  // The body is read without the receive lock so that the stream's reader keeps taking buffered
  // bytes meanwhile; only this task adds data, so the window checked above still holds.
  Chunk chunk;
  {
    MutexLock lock(recv_mu_);
    chunk = TakeChunk(length);
  }
  Error error = in.ReadFull(chunk.data.get(), length);
  if (error) {
    // The end of the connection inside an announced body is a broken frame, not a clean close.
    if (IsEndOfStream(error)) error = UnexpectedEndOfStream();
    // After the session ended elsewhere the failure is only the closed connection.
    if (!core_->IsShutdown()) core_->LogError("Failed to read stream data: " + error.text());
    return error;
  }
  {
    // Queue, size and window change in one step; if the size lagged behind the window,
    // SendWindowUpdate would take the new bytes for read ones and grant their space too early.
    MutexLock lock(recv_mu_);
    recv_chunks_.push_back(std::move(chunk));
    recv_size_ += length;
    recv_window_ -= length;
  }
  WakeRecv();
  return Error();
}

MuxStream::Chunk MuxStream::TakeChunk(size_t size) {
  // Starts with the chunk returned last and takes the first one large enough. Its capacity keeps
  // the allocated size, while `size` is set to the new frame's length.
  for (size_t i = spare_chunks_.size(); i-- > 0;) {
    if (spare_chunks_[i].capacity >= size) {
      Chunk chunk = std::move(spare_chunks_[i]);
      spare_chunks_.erase(spare_chunks_.begin() + static_cast<std::ptrdiff_t>(i));
      spare_capacity_ -= chunk.capacity;
      chunk.size = size;
      chunk.offset = 0;
      return chunk;
    }
  }
  return Chunk{std::make_unique_for_overwrite<char[]>(size), size, size, 0};
}

// Replaces whatever state the stream had, kReset included, and sends nothing. Buffered chunks are
// kept, so reads drain them before the end of the stream.
void MuxStream::ForceClose() {
  {
    MutexLock lock(state_mu_);
    state_ = MuxStreamState::kClosed;
  }
  WakeRecv();
  WakeSend();
}

}  // namespace whk
