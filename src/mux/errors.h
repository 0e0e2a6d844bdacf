// The multiplexer's error texts. Callers compare errors by these texts.
#pragma once

#include <string_view>

#include "base/error.h"

namespace whk {

// FrameWriter returns this to a sender after Shutdown, unless its frame was done before that; then
// the frame's own result counts.
inline constexpr std::string_view kMuxErrSessionShutdown = "session shutdown";
inline constexpr std::string_view kMuxErrInvalidVersion = "invalid protocol version";
inline constexpr std::string_view kMuxErrInvalidMsgType = "invalid msg type";
inline constexpr std::string_view kMuxErrDuplicateStream = "duplicate stream initiated";
inline constexpr std::string_view kMuxErrRecvWindowExceeded = "recv window exceeded";
inline constexpr std::string_view kMuxErrUnexpectedFlag = "unexpected flag";
inline constexpr std::string_view kMuxErrStreamClosed = "stream closed";
inline constexpr std::string_view kMuxErrConnectionReset = "connection reset";
inline constexpr std::string_view kMuxErrTimeout = "i/o deadline reached";
// From FrameWriter this covers two cases: the queue stayed full until the deadline and the frame
// never entered it, or the frame was queued but not finished in time. After SendAndWait,
// frame->queued tells them apart.
inline constexpr std::string_view kMuxErrConnectionWriteTimeout = "connection write timeout";
inline constexpr std::string_view kMuxErrKeepAliveTimeout = "keepalive timeout";
inline constexpr std::string_view kMuxErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr std::string_view kMuxErrStreamsExhausted = "streams exhausted";
inline constexpr std::string_view kMuxErrUnexpectedGoAway = "unexpected go away received";
// Session ends after the peer's go-away with code 1 or 2.
inline constexpr std::string_view kMuxErrPeerProtocolError = "peer reported a protocol error";
inline constexpr std::string_view kMuxErrPeerInternalError = "peer reported an internal error";

inline Error MuxError(std::string_view text) { return Error::New(std::string(text)); }

// The whole text must match, so an error that carries one of these texts among other words
// compares as different. An empty Error matches none.
inline bool IsMuxError(const Error& error, std::string_view text) {
  return error && error.text() == text;
}

}  // namespace whk
