/*
 * Builds and parses frames of a 12-byte big-endian header (version, type, 16-bit flags, 32-bit
 * stream id, 32-bit length) plus an optional body. The free functions turn values into bytes,
 * which Write pushes out whole; in the other direction ReadFrame decodes what ReadExact collects.
 * Reads poll against a steady-clock deadline, so a silent peer ends in a timeout and not in a
 * hang.
 */
#include "support/raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/error.h"

namespace whk::testing {

namespace {

void Put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Reads big-endian, so 00 00 01 02 gives 258. The inner cast to uint8_t keeps bytes from 0x80 up
// from being sign-extended; the caller must make sure that at + 3 is inside `in`.
uint32_t Get32(const std::string& in, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(in[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(in[at + 3]));
}

}  // namespace

// `length` is written as given and never compared with the body, so a test can announce more or
// fewer bytes than it sends.
std::string RawFrameBytes(uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length,
                          const std::string& body, uint8_t version) {
  std::string out;
  out += static_cast<char>(version);
  out += static_cast<char>(type);
  out += static_cast<char>(flags >> 8);
  out += static_cast<char>(flags);
  Put32(out, stream_id);
  Put32(out, length);
  return out + body;
}

std::string RawDataFrame(uint16_t flags, uint32_t stream_id, const std::string& body) {
  return RawFrameBytes(0, flags, stream_id, static_cast<uint32_t>(body.size()), body);
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Two digits and the terminating NUL fit in `buf`; without the cast a negative char would
    // print as ffffffxx.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(bytes[i]));
    if (i > 0) out += ' ';
    out += buf;
  }
  return out;
}

RawPeer::RawPeer(UniqueFd fd) : fd_(std::move(fd)) {}

void RawPeer::Close() { fd_.reset(); }

// Ends only the sending direction: the other side reads end of stream while its answers can still
// be read here.
void RawPeer::ShutdownWrite() { IgnoreResult(::shutdown(fd_.get(), SHUT_WR)); }

bool RawPeer::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return in place of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> RawPeer::ReadExact(size_t size, std::chrono::milliseconds timeout) {
  std::string out(size, '\0');
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (done < size) {
    // Recomputed on each pass, so partial reads and interrupted calls do not extend the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::read(fd_.get(), out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // End of stream in the middle also gives nullopt, and the bytes read so far are dropped.
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

std::optional<RawFrame> RawPeer::ReadFrame(std::chrono::milliseconds timeout) {
  std::optional<std::string> header = ReadExact(12, timeout);
  if (!header) return std::nullopt;
  RawFrame frame;
  frame.version = static_cast<uint8_t>((*header)[0]);
  frame.type = static_cast<uint8_t>((*header)[1]);
  frame.flags = static_cast<uint16_t>((static_cast<uint8_t>((*header)[2]) << 8) |
                                      static_cast<uint8_t>((*header)[3]));
  frame.stream_id = Get32(*header, 4);
  frame.length = Get32(*header, 8);
  // Only type 0 carries a body; for other types `length` is a plain value, and waiting for that
  // many bytes would stall. The body read gets a fresh `timeout`, so a frame can take up to twice
  // that.
  if (frame.type == 0 && frame.length > 0) {
    std::optional<std::string> body = ReadExact(frame.length, timeout);
    if (!body) return std::nullopt;
    frame.body = std::move(*body);
  }
  return frame;
}

bool RawPeer::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error such as a connection reset counts as closed, just like end of stream.
    if (n <= 0) return true;
  }
}

}  // namespace whk::testing
