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

Error FrameWriter::WaitForRoom(Lock& lock, MuxClock::time_point deadline) {
  while (!shutdown_ && queue_.size() >= capacity_) {
    if (sender_cv_.wait_until(lock, deadline) == std::cv_status::timeout && !shutdown_ &&
        queue_.size() >= capacity_) {
      return MuxError(kMuxErrConnectionWriteTimeout);
    }
  }
  if (shutdown_) return MuxError(kMuxErrSessionShutdown);
  return Error();
}

Error FrameWriter::SendAndWait(const std::shared_ptr<OutFrame>& frame,
                               MuxClock::time_point deadline) {
  Lock lock(mu_);
  WHK_RETURN_IF_ERROR(WaitForRoom(lock, deadline));
  frame->queued = true;
  queue_.push_back(frame);
  OutFrame& f = *frame;
  for (;;) {
    if (f.done) return f.result;
    if (shutdown_) {
      Detach(lock, f, /*keep=*/false);
      return f.result;  // the shutdown error, or none when the frame went out just before
    }
    if (MuxClock::now() >= deadline) {
      Detach(lock, f, /*keep=*/true);
      if (f.done) return f.result;
      return MuxError(kMuxErrConnectionWriteTimeout);
    }
    if (!token_held_) {
      token_held_ = true;
      WriteQueue(lock, &f, deadline);
      token_held_ = false;
      if (!queue_.empty() && !shutdown_) writer_cv_.notify_one();
      continue;
    }
    sender_cv_.wait_until(lock, deadline);
  }
}

Error FrameWriter::Enqueue(std::shared_ptr<OutFrame> frame, MuxClock::time_point deadline) {
  Lock lock(mu_);
  WHK_RETURN_IF_ERROR(WaitForRoom(lock, deadline));
  queue_.push_back(std::move(frame));
  if (!token_held_) writer_cv_.notify_one();
  return Error();
}

void FrameWriter::WaitWritten(const std::shared_ptr<OutFrame>& frame,
                              MuxClock::time_point deadline) {
  Lock lock(mu_);
  sender_cv_.wait_until(lock, deadline, [&] { return frame->done || shutdown_; });
}

void FrameWriter::Run() {
  Lock lock(mu_);
  for (;;) {
    writer_cv_.wait(lock, [&] { return shutdown_ || (!queue_.empty() && !token_held_); });
    if (shutdown_) return;
    token_held_ = true;
    WriteQueue(lock, nullptr, MuxClock::time_point::max());
    token_held_ = false;
  }
}

void FrameWriter::Shutdown() {
  Lock lock(mu_);
  shutdown_ = true;
  writer_cv_.notify_all();
  sender_cv_.notify_all();
}

void FrameWriter::Detach(Lock& lock, OutFrame& frame, bool keep) {
  while (frame.in_write) sender_cv_.wait(lock);
  if (frame.done) return;
  if (!keep) {
    // Only on shutdown: nothing is written any more.
    frame.done = true;
    frame.result = MuxError(kMuxErrSessionShutdown);
    return;
  }
  if (frame.detached) return;
  frame.owned_body.assign(frame.body + frame.body_written, frame.body_size - frame.body_written);
  frame.body = frame.owned_body.data();
  frame.body_size = frame.owned_body.size();
  frame.body_written = 0;
  frame.detached = true;
}

void FrameWriter::WriteQueue(Lock& lock, OutFrame* mine, MuxClock::time_point deadline) {
  while (!shutdown_ && !queue_.empty()) {
    if (mine != nullptr && mine->done) return;
    OutFrame* f = queue_.front().get();
    std::chrono::milliseconds wait = poll_slice_;
    if (mine != nullptr) {
      const auto now = MuxClock::now();
      if (now >= deadline) return;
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
      lock.unlock();
      Result<size_t> written = conn_.WriteSome(std::span<const IoSlice>(slices, count), wait);
      lock.lock();
      f->in_write = false;
      if (!written.ok()) {
        const bool in_header = f->header_written < kMuxHeaderSize;
        const Error error = written.error();
        f->result = error;
        f->done = true;
        queue_.pop_front();  // `f` may be gone from here on
        sender_cv_.notify_all();
        const bool quiet = shutdown_;
        lock.unlock();
        if (!quiet) {
          log_error_(
              std::string(in_header ? "Failed to write header: " : "Failed to write body: ") +
              error.text());
          on_write_error_(error);
        }
        lock.lock();
        return;
      }
      size_t n = *written;
      const size_t to_header = std::min(n, kMuxHeaderSize - f->header_written);
      f->header_written += to_header;
      f->body_written += n - to_header;
    }
    if (f->header_written == kMuxHeaderSize && f->body_written == f->body_size) {
      f->done = true;
      queue_.pop_front();
    }
    sender_cv_.notify_all();
  }
}

}  // namespace whk
