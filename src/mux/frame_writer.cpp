/*
 * Senders queue frames under mu_, and WriteQueue sends them from the front, run either by a thread
 * in SendAndWait or by the one in Run; token_held_ keeps it to one at a time. mu_ is released
 * around each WriteSome, so others can queue, give up or shut down meanwhile. A partial write only
 * advances the frame's counters, and the next pass goes on from there.
 */
#include "mux/frame_writer.h"

#include <algorithm>

#include "mux/errors.h"

namespace whk {

FrameWriter::FrameWriter(ByteConn& conn, size_t capacity, std::chrono::milliseconds poll_slice,
                         std::function<void(const Error&)> on_write_error,
                         std::function<void(const std::string&)> log_error)
    : conn_(conn),
      capacity_(capacity),
      poll_slice_(poll_slice),
      on_write_error_(std::move(on_write_error)),
      log_error_(std::move(log_error)) {}

Error FrameWriter::WaitForRoom(MuxClock::time_point deadline) {
  while (!shutdown_ && queue_.size() >= capacity_) {
    // A time-out counts only while the queue is still full: room or a shutdown that came at the
    // last moment wins.
    if (!sender_cv_.WaitUntil(mu_, deadline) && !shutdown_ && queue_.size() >= capacity_) {
      return MuxError(kMuxErrConnectionWriteTimeout);
    }
  }
  if (shutdown_) return MuxError(kMuxErrSessionShutdown);
  return Error();
}

Error FrameWriter::SendAndWait(const std::shared_ptr<OutFrame>& frame,
                               MuxClock::time_point deadline) {
  MutexLock lock(mu_);
  WHK_RETURN_IF_ERROR(WaitForRoom(deadline));
  frame->queued = true;
  queue_.push_back(frame);
  OutFrame& f = *frame;
  for (;;) {
    // Tested before shutdown and deadline, so a finished frame reports its own result even when
    // either has happened too.
    if (f.done) return f.result;
    if (shutdown_) {
      Detach(f, /*keep=*/false);
      return f.result;  // the shutdown error, or none when the frame went out just before
    }
    if (MuxClock::now() >= deadline) {
      Detach(f, /*keep=*/true);
      // Detach may have waited for a write in progress, and that write may have finished the
      // frame.
      if (f.done) return f.result;
      return MuxError(kMuxErrConnectionWriteTimeout);
    }
    if (!token_held_) {
      token_held_ = true;
      WriteQueue(&f, deadline);
      token_held_ = false;
      // Enqueue does not notify while the token is held, so the writer task must be woken here for
      // the frames left behind this one.
      if (!queue_.empty() && !shutdown_) writer_cv_.NotifyOne();
      continue;
    }
    sender_cv_.WaitUntil(mu_, deadline);
  }
}

Error FrameWriter::Enqueue(std::shared_ptr<OutFrame> frame, MuxClock::time_point deadline) {
  MutexLock lock(mu_);
  WHK_RETURN_IF_ERROR(WaitForRoom(deadline));
  queue_.push_back(std::move(frame));
  if (!token_held_) writer_cv_.NotifyOne();
  return Error();
}

void FrameWriter::WaitWritten(const std::shared_ptr<OutFrame>& frame,
                              MuxClock::time_point deadline) {
  MutexLock lock(mu_);
  while (!frame->done && !shutdown_) {
    if (!sender_cv_.WaitUntil(mu_, deadline)) break;
  }
}

void FrameWriter::Run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!shutdown_ && (queue_.empty() || token_held_)) writer_cv_.Wait(mu_);
    if (shutdown_) return;
    token_held_ = true;
    // Without a frame of its own or a deadline, each write waits at most poll_slice_.
    WriteQueue(nullptr, MuxClock::time_point::max());
    token_held_ = false;
  }
}

// A WriteSome in progress is not interrupted here; WriteQueue sees the flag once that call
// returns.
void FrameWriter::Shutdown() {
  MutexLock lock(mu_);
  shutdown_ = true;
  writer_cv_.NotifyAll();
  sender_cv_.NotifyAll();
}

// The wait comes first because WriteSome reads the body with mu_ released. It has no deadline of
// its own, so a sender may return slightly late.
void FrameWriter::Detach(OutFrame& frame, bool keep) {
  while (frame.in_write) sender_cv_.Wait(mu_);
  if (frame.done) return;
  if (!keep) {
    // Only on shutdown: nothing is written any more.
    frame.done = true;
    frame.result = MuxError(kMuxErrSessionShutdown);
    return;
  }
  if (frame.detached) return;
  // Only the unsent rest is copied: with 30 of 100 bytes written, 70 are kept and body_written
  // restarts at 0. header_written stays, so the header is not sent twice.
  frame.owned_body.assign(frame.body + frame.body_written, frame.body_size - frame.body_written);
  frame.body = frame.owned_body.data();
  frame.body_size = frame.owned_body.size();
  frame.body_written = 0;
  frame.detached = true;
}

void FrameWriter::WriteQueue(OutFrame* mine, MuxClock::time_point deadline) {
  while (!shutdown_ && !queue_.empty()) {
    if (mine != nullptr && mine->done) return;
    // The raw pointer holds while mu_ is released: the queue keeps a reference, and only the token
    // holder pops.
    OutFrame* f = queue_.front().get();
    std::chrono::milliseconds wait = poll_slice_;
    if (mine != nullptr) {
      const auto now = MuxClock::now();
      if (now >= deadline) return;
      // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    IoSlice slices[2];
    size_t count = 0;
    if (f->header_written < kMuxHeaderSize) {
      slices[count++] = IoSlice{reinterpret_cast<const char*>(f->header) + f->header_written,
                                kMuxHeaderSize - f->header_written};
    }
    if (f->body_written < f->body_size) {
      slices[count++] = IoSlice{f->body + f->body_written, f->body_size - f->body_written};
    }
    if (count > 0) {
      f->in_write = true;
      mu_.Unlock();
      Result<size_t> written = conn_.WriteSome(std::span<const IoSlice>(slices, count), wait);
      mu_.Lock();
      f->in_write = false;
      if (!written.ok()) {
        const bool in_header = f->header_written < kMuxHeaderSize;
        const Error error = written.error();
        f->result = error;
        f->done = true;
        queue_.pop_front();  // `f` may be gone from here on
        sender_cv_.NotifyAll();
        // A write that fails after Shutdown is neither logged nor reported. Otherwise the
        // callbacks run without mu_, since ending the session leads to Shutdown, which locks it.
        const bool quiet = shutdown_;
        mu_.Unlock();
        if (!quiet) {
          log_error_(
              std::string(in_header ? "Failed to write header: " : "Failed to write body: ") +
              error.text());
          on_write_error_(error);
        }
        mu_.Lock();
        return;
      }
      size_t n = *written;
      // With 8 header bytes sent before and n = 10, 4 bytes complete the header and 6 count for
      // the body.
      const size_t to_header = std::min(n, kMuxHeaderSize - f->header_written);
      f->header_written += to_header;
      f->body_written += n - to_header;
    }
    if (f->header_written == kMuxHeaderSize && f->body_written == f->body_size) {
      f->done = true;
      queue_.pop_front();
    }
    // Needed after partial writes too, because Detach waits for in_write to fall.
    sender_cv_.NotifyAll();
  }
}

}  // namespace whk
