// Small conversions between rabbitmq-c's byte values and standard strings.
#pragma once

#include <amqp.h>

#include <string>
#include <string_view>

namespace whk {

inline amqp_bytes_t AmqpBytes(std::string_view text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());  // the library only reads it
  return bytes;
}

inline std::string FromAmqpBytes(const amqp_bytes_t& bytes) {
  if (bytes.len == 0) return std::string();
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

}  // namespace whk
