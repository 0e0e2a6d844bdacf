/*
 * Runs a session's protocol: turns incoming frames into stream, ping and go-away events, keeps the
 * table of streams, and ends everything together. The holder of the reading role enters through
 * HandleOneFrame or HandleBuffered, and each frame is dispatched from there by type; replies leave
 * through writer_. Callers blocked in AcceptStream, OpenStream or Ping sleep on condition
 * variables that the frame handlers and Shutdown signal. Blocking loops test the shutdown flag
 * again on each wake-up, so the end of the session releases them.
 */
#include "mux/session_core.h"

#include <unistd.h>

#include <cstdint>

#include "mux/background_lines.h"
#include "mux/errors.h"

namespace whk {

namespace {

// Answers to received pings that may wait for the writer; more are dropped.
constexpr size_t kMaxPendingPingAnswers = 1024;
// Opens are refused once the next id would reach this value.
constexpr uint32_t kStreamIdLimit = 0xFFFFFFFEu;

// Picks out read errors that an ordinary disconnect produces, so that HandleOneFrame does not log
// them. The match is on the message text: "connection reset by peer" is quiet, and rewording such
// a message elsewhere would make it noisy.
bool IsQuietReadError(const Error& error) {
  if (IsEndOfStream(error)) return true;
  const std::string& text = error.text();
  return text.find("closed") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

}  // namespace

// Members are initialized in declaration order: config_ and conn_ must stay declared before
// writer_, in_ and role_, which use them. The opening side numbers its streams 1, 3, 5 and the
// accepting side 2, 4, 6, so ids chosen by the two sides cannot collide.
MuxSessionCore::MuxSessionCore(std::unique_ptr<ByteConn> conn, MuxConfig config, bool opening)
    : config_(std::move(config)),
      opening_(opening),
      log_fd_(STDERR_FILENO),
      conn_(std::move(conn)),
      writer_(
          *conn_, kMuxOutgoingQueueCapacity, config_.writer_poll_slice,
          [this](const Error& error) { Shutdown(error); },
          [this](const std::string& message) { LogError(message); }),
      in_(*conn_),
      role_(*this, conn_->PollFd()),
      next_stream_id_(opening ? 1 : 2) {}

void MuxSessionCore::Log(std::string_view level, std::string_view message) {
  std::string line = MuxDiagnosticLine(level, message);
  if (config_.log_output) {
    // Runs on the calling task, which may be the one reading frames, so a slow callback holds up
    // input.
    config_.log_output(line);
  } else {
    // Never written here: see BackgroundLines for why the reader must not wait on stderr.
    BackgroundLines::Instance().Write(log_fd_, std::move(line));
  }
}

void MuxSessionCore::LogError(std::string_view message) { Log("[ERR]", message); }
void MuxSessionCore::LogWarn(std::string_view message) { Log("[WARN]", message); }

Error MuxSessionCore::SendAndWait(const std::shared_ptr<OutFrame>& frame) {
  if (IsShutdown()) return MuxError(kMuxErrSessionShutdown);
  return writer_.SendAndWait(frame, WriteDeadline());
}

// Queues a header-only frame; unlike SendAndWait, it does not wait for the frame to go out.
Error MuxSessionCore::EnqueueHeader(const MuxFrameHeader& header) {
  auto frame = std::make_shared<OutFrame>();
  frame->Reset(header);
  return writer_.Enqueue(std::move(frame), WriteDeadline());
}

// ---- Shutdown ----

void MuxSessionCore::Shutdown(const Error& error) {
  {
    MutexLock lock(shutdown_mu_);
    // The first caller records its error and does the teardown. Later callers return at once,
    // possibly while that teardown is still running.
    if (shutdown_.load()) return;
    shutdown_error_ = error ? error : MuxError(kMuxErrSessionShutdown);
    shutdown_.store(true, std::memory_order_release);
    shutdown_cv_.NotifyAll();
  }
  // Closed after the flag is set, so that a task whose read or write fails because of this finds
  // the session already ended.
  conn_->Close();
  role_.OnShutdown();
  writer_.Shutdown();
  std::deque<std::shared_ptr<MuxStream>> unaccepted;
  {
    // Taking the lock after setting the flag closes the gap between a waiter's check and its
    // sleep: AcceptStream either sees the flag or is already waiting when notified. The ping,
    // responder and open waiters below rely on the same order.
    MutexLock lock(accept_mu_);
    unaccepted.swap(accept_queue_);
    accept_cv_.NotifyAll();
  }
  {
    MutexLock lock(ping_mu_);
    ping_cv_.NotifyAll();
  }
  {
    MutexLock lock(responder_mu_);
    responder_cv_.NotifyAll();
  }
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams;
  {
    MutexLock lock(streams_mu_);
    open_cv_.NotifyAll();
    // Moved out so that ForceClose runs without streams_mu_, which CloseStream also takes.
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) stream->ForceClose();
  // An unaccepted stream is normally in the table as well, so ForceClose can run twice on it.
  for (auto& stream : unaccepted) stream->ForceClose();
}

Error MuxSessionCore::ShutdownError() const {
  MutexLock lock(shutdown_mu_);
  return shutdown_error_;
}

void MuxSessionCore::WaitShutdown() const {
  MutexLock lock(shutdown_mu_);
  while (!shutdown_.load()) shutdown_cv_.Wait(shutdown_mu_);
}

bool MuxSessionCore::WaitShutdownFor(std::chrono::milliseconds timeout) const {
  MutexLock lock(shutdown_mu_);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!shutdown_.load()) {
    // The flag is read again after a timeout because it may have been set just as the time ran
    // out.
    if (!shutdown_cv_.WaitUntil(shutdown_mu_, end)) return shutdown_.load();
  }
  return true;
}

// Also counts streams opened here that still await their ACK, and streams from the peer not yet
// accepted.
size_t MuxSessionCore::NumStreams() const {
  MutexLock lock(streams_mu_);
  return streams_.size();
}

// ---- Streams ----

Result<std::shared_ptr<MuxStream>> MuxSessionCore::AcceptStream() {
  std::shared_ptr<MuxStream> stream;
  {
    MutexLock lock(accept_mu_);
    while (!IsShutdown() && accept_queue_.empty()) accept_cv_.Wait(accept_mu_);
    // Shutdown wins over queued streams: they are force-closed rather than handed out.
    if (IsShutdown()) return ShutdownError();
    stream = std::move(accept_queue_.front());
    accept_queue_.pop_front();
  }
  // Sent with accept_mu_ released, so that IncomingStream can go on queueing streams meanwhile.
  WHK_RETURN_IF_ERROR(stream->SendWindowUpdate());
  return stream;
}

Result<std::shared_ptr<MuxStream>> MuxSessionCore::OpenStream() {
  if (IsShutdown()) return MuxError(kMuxErrSessionShutdown);
  if (remote_go_away_.load()) return MuxError(kMuxErrRemoteGoAway);
  {
    MutexLock lock(streams_mu_);
    // Reserves a place before an id is chosen. With a backlog of 2, a third open sleeps until
    // EstablishStream or CloseStream frees a place or the session ends. The failure paths below
    // have to give the place back.
    while (!IsShutdown() && opens_unacknowledged_ >= config_.accept_backlog) {
      open_cv_.Wait(streams_mu_);
    }
    if (IsShutdown()) return MuxError(kMuxErrSessionShutdown);
    ++opens_unacknowledged_;
  }
  uint32_t id = next_stream_id_.load();
  for (;;) {
    if (id >= kStreamIdLimit) {
      MutexLock lock(streams_mu_);
      --opens_unacknowledged_;
      open_cv_.NotifyOne();
      return MuxError(kMuxErrStreamsExhausted);
    }
    // Two callers that both read 1 cannot share it: the loser's failed exchange loads 3 into id,
    // and the limit is checked again before 3 is tried. That check also keeps the counter from
    // wrapping: 0xFFFFFFFD is the last odd id handed out.
    if (next_stream_id_.compare_exchange_weak(id, id + 2)) break;
  }
  auto stream = std::make_shared<MuxStream>(shared_from_this(), id, MuxStreamState::kInit,
                                            config_.max_stream_window);
  {
    MutexLock lock(streams_mu_);
    // Checked under streams_mu_ because Shutdown empties the table under the same lock; a stream
    // added after that would not be force-closed.
    if (IsShutdown()) {
      --opens_unacknowledged_;
      return MuxError(kMuxErrSessionShutdown);
    }
    // Registered before the SYN goes out, so that a fast ACK finds both the stream and its
    // inflight_ entry.
    streams_[id] = stream;
    inflight_.insert(id);
  }
  if (Error error = stream->SendWindowUpdate()) {
    bool had_unit = true;
    {
      MutexLock lock(streams_mu_);
      streams_.erase(id);
      inflight_.erase(id);
      if (opens_unacknowledged_ > 0) {
        --opens_unacknowledged_;
        open_cv_.NotifyOne();
      } else {
        had_unit = false;
      }
    }
    if (!had_unit) LogError("aborted stream open without inflight syn semaphore");
    return error;
  }
  return stream;
}

// Gives the opener's place back only if the id is still in inflight_, that is, if the stream ends
// before its ACK. Streams opened by the peer are not in that set and leave the count alone.
void MuxSessionCore::CloseStream(uint32_t id) {
  bool out_of_sync = false;
  {
    MutexLock lock(streams_mu_);
    streams_.erase(id);
    if (inflight_.erase(id) > 0) {
      if (opens_unacknowledged_ > 0) {
        --opens_unacknowledged_;
        open_cv_.NotifyOne();
      } else {
        out_of_sync = true;
      }
    }
  }
  if (out_of_sync) LogError("SYN tracking out of sync");
}

// Frees the place OpenStream reserved and wakes one waiting opener. Mismatches are noted under the
// lock and logged after it, because logging may run a log_output callback.
void MuxSessionCore::EstablishStream(uint32_t id) {
  bool no_entry = false;
  bool no_unit = false;
  {
    MutexLock lock(streams_mu_);
    if (inflight_.erase(id) == 0) no_entry = true;
    if (opens_unacknowledged_ > 0) {
      --opens_unacknowledged_;
      open_cv_.NotifyOne();
    } else {
      no_unit = true;
    }
  }
  if (no_entry) LogError("established stream without inflight SYN (no tracking entry)");
  if (no_unit) LogError("established stream without inflight SYN (didn't have semaphore)");
}

// ---- Pings and keep-alive ----

Result<std::chrono::nanoseconds> MuxSessionCore::Ping() {
  if (IsShutdown()) return MuxError(kMuxErrSessionShutdown);
  auto waiter = std::make_shared<PingWaiter>();
  uint32_t value;
  {
    MutexLock lock(ping_mu_);
    value = ping_counter_++;
    // Registered before sending, since the answer can arrive while SendAndWait is still running.
    // The shared_ptr keeps the waiter alive once HandlePing has dropped the table entry.
    pings_[value] = waiter;
  }
  const auto start = MuxClock::now();
  // One deadline covers both sending and answering: with a timeout of 10 s, a send that takes 4 s
  // leaves 6 s for the answer.
  const auto deadline = start + config_.connection_write_timeout;
  auto frame = std::make_shared<OutFrame>();
  frame->Reset(MakeMuxHeader(MuxFrameType::kPing, kMuxFlagSyn, 0, value));
  Error error = writer_.SendAndWait(frame, deadline);
  MutexLock lock(ping_mu_);
  if (!error) {
    while (!waiter->answered && !IsShutdown()) {
      if (!ping_cv_.WaitUntil(ping_mu_, deadline)) break;
    }
    // An answer counts even when the deadline passed or the session ended at the same moment.
    // HandlePing has already removed the entry then, so the erase below is for failures.
    if (waiter->answered) return MuxClock::now() - start;
    error = IsShutdown() ? MuxError(kMuxErrSessionShutdown) : MuxError(kMuxErrTimeout);
  }
  pings_.erase(value);
  return error;
}

void MuxSessionCore::RunKeepAlive() {
  for (;;) {
    {
      MutexLock lock(shutdown_mu_);
      // Waiting on the shutdown condition lets the session's end cut the interval short. The end
      // time is fixed before the loop, so early wake-ups do not lengthen it.
      const auto end = std::chrono::steady_clock::now() + config_.keepalive_interval;
      while (!shutdown_.load()) {
        if (!shutdown_cv_.WaitUntil(shutdown_mu_, end)) break;
      }
      if (shutdown_.load()) return;
    }
    Result<std::chrono::nanoseconds> rtt = Ping();
    if (!rtt.ok()) {
      if (IsMuxError(rtt.error(), kMuxErrSessionShutdown) || IsShutdown()) return;
      LogError("keepalive failed: " + rtt.error().text());
      // This task may call Shutdown itself because Shutdown joins no threads.
      Shutdown(MuxError(kMuxErrKeepAliveTimeout));
      return;
    }
  }
}

void MuxSessionCore::RunPingResponder() {
  for (;;) {
    uint32_t value;
    {
      MutexLock lock(responder_mu_);
      while (!IsShutdown() && ping_answers_.empty()) responder_cv_.Wait(responder_mu_);
      if (IsShutdown()) return;
      value = ping_answers_.front();
      ping_answers_.pop_front();
    }
    // Sent with responder_mu_ released, so that HandlePing can queue more values while this waits
    // for the writer.
    if (Error error = EnqueueHeader(MakeMuxHeader(MuxFrameType::kPing, kMuxFlagAck, 0, value))) {
      if (IsShutdown()) return;
      LogWarn("failed to send ping reply: " + error.text());
    }
  }
}

// A ping with SYN is a request: its value is left for RunPingResponder, so the task reading frames
// does not wait for the writer. Without SYN it is an answer, matched to its Ping call by the value
// in the length field.
Error MuxSessionCore::HandlePing(const MuxFrameHeader& header) {
  if ((header.flags & kMuxFlagSyn) != 0) {
    bool dropped = false;
    {
      MutexLock lock(responder_mu_);
      if (ping_answers_.size() >= kMaxPendingPingAnswers) {
        dropped = true;
      } else {
        ping_answers_.push_back(header.length);
        responder_cv_.NotifyOne();
      }
    }
    if (dropped) LogWarn("failed to send ping reply: too many unanswered pings");
    return Error();
  }
  MutexLock lock(ping_mu_);
  auto it = pings_.find(header.length);
  // An answer without an entry is ignored, as when its Ping has already timed out.
  if (it != pings_.end()) {
    it->second->answered = true;
    pings_.erase(it);
    ping_cv_.NotifyAll();
  }
  return Error();
}

// ---- Go-away ----

Error MuxSessionCore::HandleGoAway(const MuxFrameHeader& header) {
  switch (header.length) {
    case kMuxGoAwayNormal:
      // From here on OpenStream refuses new streams, while the session and its existing streams
      // carry on.
      remote_go_away_.store(true);
      return Error();
    case kMuxGoAwayProtocolError:
      LogError("received protocol error go away");
      return MuxError(kMuxErrPeerProtocolError);
    case kMuxGoAwayInternalError:
      LogError("received internal error go away");
      return MuxError(kMuxErrPeerInternalError);
    default:
      LogError("received unexpected go away");
      return MuxError(kMuxErrUnexpectedGoAway);
  }
}

std::shared_ptr<OutFrame> MuxSessionCore::SendProtocolGoAway() {
  // Set before queueing, so that IncomingStream refuses later SYNs even if the go-away cannot be
  // sent.
  local_go_away_.store(true);
  auto frame = std::make_shared<OutFrame>();
  frame->Reset(MakeMuxHeader(MuxFrameType::kGoAway, 0, 0, kMuxGoAwayProtocolError));
  if (Error error = writer_.Enqueue(frame, WriteDeadline())) {
    LogWarn("failed to send go away: " + error.text());
    return nullptr;
  }
  return frame;
}

// ---- Reader ----

Error MuxSessionCore::HandleOneFrame() {
  uint8_t raw[kMuxHeaderSize];
  if (Error error = in_.ReadFull(reinterpret_cast<char*>(raw), kMuxHeaderSize)) {
    if (!IsQuietReadError(error)) LogError("Failed to read header: " + error.text());
    return error;
  }
  const MuxFrameHeader header = DecodeMuxHeader(raw);
  if (header.version != kMuxProtocolVersion) {
    LogError("Invalid protocol version: " + std::to_string(header.version));
    return MuxError(kMuxErrInvalidVersion);
  }
  if (header.type > kMuxMaxFrameType) return MuxError(kMuxErrInvalidMsgType);
  switch (static_cast<MuxFrameType>(header.type)) {
    case MuxFrameType::kData:
    case MuxFrameType::kWindowUpdate:
      return HandleStreamFrame(header, in_);
    case MuxFrameType::kPing:
      return HandlePing(header);
    case MuxFrameType::kGoAway:
      return HandleGoAway(header);
  }
  return Error();
}

// Handles at least one frame, so with an empty buffer it waits for input. With one and a half
// frames buffered, the second pass reads the missing half from the connection.
Error MuxSessionCore::HandleBuffered() {
  do {
    WHK_RETURN_IF_ERROR(HandleOneFrame());
  } while (in_.HasBuffered() && !IsShutdown());
  return Error();
}

Error MuxSessionCore::HandleStreamFrame(const MuxFrameHeader& header, MuxReadBuffer& in) {
  // Runs before the lookup so that a new stream is found below. If IncomingStream refused it with
  // a reset, the lookup finds nothing and the frame is treated as one for a missing stream.
  if ((header.flags & kMuxFlagSyn) != 0) WHK_RETURN_IF_ERROR(IncomingStream(header.stream_id));

  std::shared_ptr<MuxStream> stream;
  {
    MutexLock lock(streams_mu_);
    auto it = streams_.find(header.stream_id);
    if (it != streams_.end()) stream = it->second;
  }
  const bool is_data = header.type == static_cast<uint8_t>(MuxFrameType::kData);
  if (!stream) {
    // The body still has to be read off the connection; otherwise the next header would be decoded
    // from the middle of it.
    if (is_data && header.length > 0) {
      LogWarn("Discarding data for stream: " + std::to_string(header.stream_id));
      if (Error error = in.Discard(header.length)) {
        LogError("Failed to discard data: " + error.text());
      }
    } else {
      LogWarn("frame for missing stream: " + FormatMuxHeader(header));
    }
    return Error();
  }

  Error error;
  if (!is_data) {
    error = stream->ProcessFlags(header.flags);
    if (!error) stream->AddSendWindow(header.length);
  } else if (header.length == 0) {
    error = stream->ProcessFlags(header.flags);
  } else {
    // FIN and RST take effect once the body is buffered, so that a reader never sees the end of
    // the stream before the data that came with it. A FIN in the wrong state still fails first.
    constexpr uint16_t kClosing = kMuxFlagFin | kMuxFlagRst;
    error = stream->CheckFin(header.flags);
    if (!error) error = stream->ProcessFlags(header.flags & ~kClosing);
    if (!error) error = stream->ReceiveData(header.length, in);
    if (!error && (header.flags & kClosing) != 0 && !IsShutdown()) {
      error = stream->ProcessFlags(header.flags & kClosing);
    }
  }
  // The session ends right after; letting the go-away out first tells the peer why. A session
  // that has already ended (its connection closed under the reader) sends nothing more.
  if (error && !IsShutdown()) {
    if (auto go_away = SendProtocolGoAway()) writer_.WaitWritten(go_away, WriteDeadline());
  }
  return error;
}

Error MuxSessionCore::IncomingStream(uint32_t id) {
  // The refused stream gets a reset and does not enter the table; a failure to queue the reset
  // goes back to the reader.
  if (local_go_away_.load()) {
    return EnqueueHeader(MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagRst, id, 0));
  }
  auto stream = std::make_shared<MuxStream>(shared_from_this(), id, MuxStreamState::kSynReceived,
                                            config_.max_stream_window);
  bool duplicate = false;
  {
    MutexLock lock(streams_mu_);
    if (IsShutdown()) return MuxError(kMuxErrSessionShutdown);
    if (streams_.count(id) > 0) {
      duplicate = true;
    } else {
      streams_[id] = stream;
    }
  }
  if (duplicate) {
    LogError("duplicate stream declared");
    // HandleStreamFrame returns this error directly, before its own go-away step, so the peer is
    // told here and just once.
    if (auto go_away = SendProtocolGoAway()) writer_.WaitWritten(go_away, WriteDeadline());
    return MuxError(kMuxErrDuplicateStream);
  }
  bool queued = false;
  {
    MutexLock lock(accept_mu_);
    // The stream is already in the table, so Shutdown's pass over the table closes it when this
    // returns early.
    if (IsShutdown()) return MuxError(kMuxErrSessionShutdown);
    if (accept_queue_.size() < static_cast<size_t>(config_.accept_backlog)) {
      accept_queue_.push_back(stream);
      accept_cv_.NotifyOne();
      queued = true;
    }
  }
  if (queued) return Error();
  LogWarn("backlog exceeded, forcing connection reset");
  {
    // With a backlog of 2, a third unaccepted stream is taken out of the table again and reset,
    // and the session goes on.
    MutexLock lock(streams_mu_);
    streams_.erase(id);
  }
  return EnqueueHeader(MakeMuxHeader(MuxFrameType::kWindowUpdate, kMuxFlagRst, id, 0));
}

}  // namespace whk
