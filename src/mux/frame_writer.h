// FrameWriter: the outgoing frame queue of one session and its single writer.
//
// Frames leave in the order in which they were queued, each header and body back to back, and
// only one thread at a time writes to the connection (whoever holds the writer token). The
// writer task holds the token for frames nobody waits for; a sender that waits for its own
// frame takes the token itself when it is free and writes the queue up to its frame, which
// saves a thread hand-off per frame.
//
// A sender whose time runs out while its frame is still queued or half written gets its body
// copied into the frame, so the frame is still written whole, in order, and the sender's buffer
// is never read after the sender has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "mux/frame.h"
#include "transport/byte_conn.h"

namespace whk {

using MuxClock = std::chrono::steady_clock;

// One frame on its way out. Fields other than `header` and the body pointer are owned by the
// FrameWriter while the frame is queued.
struct OutFrame {
  uint8_t header[kMuxHeaderSize] = {};
  const char* body = nullptr;
  size_t body_size = 0;

  // Set when the frame has entered the queue: from then on it is written whole (unless the
  // session ends), even when its sender gives up waiting.
  bool queued = false;

  // Writer state, guarded by the FrameWriter's lock (an annotation cannot name it from here).
  std::string owned_body;  // the body's unwritten rest after the sender gave up
  size_t header_written = 0;
  size_t body_written = 0;
  bool in_write = false;  // bytes of this frame are being written right now, lock released
  bool detached = false;  // the sender gave up; the body now lives in owned_body
  bool done = false;
  Error result;

  // Prepares the frame for (re)use.
  void Reset(const MuxFrameHeader& h, const char* data = nullptr, size_t size = 0) {
    EncodeMuxHeader(h, header);
    body = data;
    body_size = size;
    queued = false;
    owned_body.clear();
    header_written = 0;
    body_written = 0;
    in_write = false;
    detached = false;
    done = false;
    result = Error();
  }
};

class FrameWriter {
 public:
  // `on_write_error` is called (without locks) with the error of a failed connection write; it
  // must end the session. `log_error` receives the diagnostic message of that failure.
  FrameWriter(ByteConn& conn, size_t capacity, std::chrono::milliseconds poll_slice,
              std::function<void(const Error&)> on_write_error,
              std::function<void(const std::string&)> log_error);

  // Queues `frame` and waits until it has been written. Fails with "connection write timeout"
  // when `deadline` passes first (when frame->queued, the frame is still written later, from its
  // own copy, and the writer keeps a reference to it), with "session shutdown" after Shutdown,
  // or with the connection's write error. Without a time-out the frame is free again on return.
  Error SendAndWait(const std::shared_ptr<OutFrame>& frame, MuxClock::time_point deadline)
      EXCLUDES(mu_);

  // Queues `frame` (which must own its body) without waiting for it to be written. Waits for
  // room in the queue until `deadline`.
  Error Enqueue(std::shared_ptr<OutFrame> frame, MuxClock::time_point deadline) EXCLUDES(mu_);

  // Waits until a frame queued with Enqueue has been written, the session shut down or
  // `deadline` passed.
  void WaitWritten(const std::shared_ptr<OutFrame>& frame, MuxClock::time_point deadline)
      EXCLUDES(mu_);

  // The writer task: writes frames that nobody else writes, until Shutdown.
  void Run() EXCLUDES(mu_);

  // Wakes every waiter; no frame is written afterwards. Idempotent.
  void Shutdown() EXCLUDES(mu_);

 private:
  Error WaitForRoom(MuxClock::time_point deadline) REQUIRES(mu_);
  // Writes queued frames while holding the token. Stops when the queue is empty, on shutdown,
  // when `mine` is done, or when `deadline` passes (with `mine` set). Releases mu_ during each
  // connection write.
  void WriteQueue(OutFrame* mine, MuxClock::time_point deadline) REQUIRES(mu_);
  // Makes `frame` independent of its sender's buffer (keep) or drops it (shutdown).
  void Detach(OutFrame& frame, bool keep) REQUIRES(mu_);

  ByteConn& conn_;
  const size_t capacity_;
  const std::chrono::milliseconds poll_slice_;
  const std::function<void(const Error&)> on_write_error_;
  const std::function<void(const std::string&)> log_error_;

  Mutex mu_;
  CondVar writer_cv_;  // the writer task: work to do or shutdown
  CondVar sender_cv_;  // senders: room, a frame done, a write finished, token
  std::deque<std::shared_ptr<OutFrame>> queue_ GUARDED_BY(mu_);
  bool token_held_ GUARDED_BY(mu_) = false;
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace whk
