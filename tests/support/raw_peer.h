// A peer that speaks raw multiplexer frames over a socket, for tests that need exact bytes or
// frames a well-behaved session would never send. Its encoding is written independently of the
// multiplexer's own code, so the two check each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace whk::testing {

struct RawFrame {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  std::string body;  // data frames only

  bool operator==(const RawFrame&) const = default;
};

// The 12 header bytes of a frame, then `body`.
std::string RawFrameBytes(uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length,
                          const std::string& body = "", uint8_t version = 0);
// A data frame whose length is the body's size.
std::string RawDataFrame(uint16_t flags, uint32_t stream_id, const std::string& body);
// "00 01 00 02 ..." for failure messages.
std::string HexBytes(const std::string& bytes);

// Owns one end of a connected socket.
class RawPeer {
 public:
  explicit RawPeer(UniqueFd fd);
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Writes all bytes; false on failure.
  bool Write(const std::string& bytes);
  // Reads exactly `size` bytes; nullopt on end of stream, error or after `timeout`.
  std::optional<std::string> ReadExact(
      size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one frame (a data frame with its body).
  std::optional<RawFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the other side has closed the connection (reads end) within `timeout`, after
  // skipping whatever frames were still on the way.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace whk::testing
