// FrameworkLogger: the structured diagnostic logger. One JSON object per line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"

namespace whk {

enum class LogLevel { kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

// One key or value of a log call. As a value: texts are written as JSON strings, whole
// numbers as JSON numbers, doubles in their shortest round-trip decimal form (NaN and the
// infinities have no JSON form), booleans and null as themselves, an error as its message
// text (a "none" error as null). As a key, any of these is used as its text.
class LogValue {
 public:
  LogValue(const char* text) : value_(std::string(text)) {}                       // NOLINT
  LogValue(std::string text) : value_(std::move(text)) {}                         // NOLINT
  LogValue(std::string_view text) : value_(std::string(text)) {}                  // NOLINT
  LogValue(int number) : value_(static_cast<int64_t>(number)) {}                  // NOLINT
  LogValue(long number) : value_(static_cast<int64_t>(number)) {}                 // NOLINT
  LogValue(long long number) : value_(static_cast<int64_t>(number)) {}            // NOLINT
  LogValue(unsigned number) : value_(static_cast<uint64_t>(number)) {}            // NOLINT
  LogValue(unsigned long number) : value_(static_cast<uint64_t>(number)) {}       // NOLINT
  LogValue(unsigned long long number) : value_(static_cast<uint64_t>(number)) {}  // NOLINT
  LogValue(double number) : value_(number) {}                                     // NOLINT
  LogValue(bool flag) : value_(flag) {}                                           // NOLINT
  LogValue(std::nullptr_t) : value_(nullptr) {}                                   // NOLINT
  LogValue(Error error) : value_(std::move(error)) {}                             // NOLINT

  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, std::nullptr_t, Error>;
  const Variant& value() const { return value_; }

 private:
  Variant value_;
};

// Writes lines at or above its threshold to one file descriptor, fixed at construction
// (it does not follow later redirections of that descriptor's number if the caller dup'd it
// first). A line is one JSON object: "@level", "@message", "@timestamp" (local time with
// microseconds) and one member per key/value pair, sorted by key in byte order, no
// whitespace, ending in one line feed. Each line is assembled in memory and written with one
// write under the logger's own lock, so lines from several threads never mix. Write errors
// are ignored. The descriptor and `env` (the clock of the timestamps) must outlive the logger.
class FrameworkLogger {
 public:
  explicit FrameworkLogger(int fd, LogLevel threshold = LogLevel::kTrace, Env& env = RealEnv());

  // `keys_and_values` alternates keys and values; an odd trailing value gets the key
  // "EXTRA_VALUE_AT_END". A later pair replaces an earlier member with the same key, the
  // "@" members included. When a value has no JSON form the pairs are dropped and the member
  // "@warn" says so. A level outside the five is named "all".
  void Log(LogLevel level, std::string_view message, std::span<const LogValue> keys_and_values);
  void Log(LogLevel level, std::string_view message,
           std::initializer_list<LogValue> keys_and_values = {}) {
    Log(level, message, std::span<const LogValue>(keys_and_values.begin(), keys_and_values.size()));
  }
  void Trace(std::string_view message, std::initializer_list<LogValue> kv = {}) {
    Log(LogLevel::kTrace, message, kv);
  }
  void Debug(std::string_view message, std::initializer_list<LogValue> kv = {}) {
    Log(LogLevel::kDebug, message, kv);
  }
  void Info(std::string_view message, std::initializer_list<LogValue> kv = {}) {
    Log(LogLevel::kInfo, message, kv);
  }
  void Warn(std::string_view message, std::initializer_list<LogValue> kv = {}) {
    Log(LogLevel::kWarn, message, kv);
  }
  void Error(std::string_view message, std::initializer_list<LogValue> kv = {}) {
    Log(LogLevel::kError, message, kv);
  }

 private:
  const int fd_;
  const LogLevel threshold_;
  Env& env_;
  Mutex mutex_;  // orders this logger's writes to fd_ (it guards no data)
};

}  // namespace whk
