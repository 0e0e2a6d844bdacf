/*
 * Writes each accepted log call to a file descriptor as one JSON object on its own line. Log drops
 * levels below the threshold, gathers the fixed members and the caller's alternating keys and
 * values in a sorted map, then renders and writes it. Values become JSON text as they are added,
 * so one without a JSON form is found before anything is written, and the line falls back to the
 * fixed members plus a warning.
 */
#include "logjson/framework_logger.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <type_traits>

#include "base/error.h"
#include "base/fd_write.h"
#include "base/json_string.h"
#include "base/time_format.h"

namespace whk {

namespace {

// Stands in as the key when the last entry of the list has no value to pair with.
constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kWarnText = "logging contained values that don't serialize to json";

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "all";
}

template <typename Integer>
std::string IntegerText(Integer number) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion can't run out
  // of room and its error code needn't be checked.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

// The shortest digits that read back as `number`, laid out as a JSON number: plain decimal
// for magnitudes in [1e-6, 1e21), otherwise one digit, an optional fraction and a signed
// exponent ("1e+21", "1.5e-7"). Only for finite numbers.
std::string DoubleText(double number) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));

  std::string out;
  // The sign is set aside so that the layout below deals with digits only; negative zero comes out
  // as "-0".
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The value is 0.digits * 10^point.
  const int count = static_cast<int>(digits.size());
  const int point = exponent + 1;
  // Whole numbers: 1200 has the digits "12" and point 4, so two zeros are appended. 1e21 has point
  // 22 and goes on to the exponent form.
  if (count <= point && point <= 21) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else if (0 < point && point <= 21) {
    // The decimal point falls inside the digits: 12.5 has "125" and point 2.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  } else if (-6 < point && point <= 0) {
    // 0.00015 has the digits "15" and point -3, giving three zeros after "0.". The smallest power
    // of ten written this way is 1e-6, with point -5.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    // A single digit gets no fraction, hence "1e+21" and not "1.e+21".
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += IntegerText(std::abs(exponent));
  }
  return out;
}

// The value as a key: its text, unquoted and unescaped.
std::string KeyText(const LogValue& key) {
  // Unlike AppendJsonValue, this has a text for every value, NaN and the infinities included, so a
  // key never makes a line unserializable. Strings are returned raw because Render escapes keys;
  // escaping here would do it twice.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return IntegerText(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
          return DoubleText(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "null";
        } else {
          // A new alternative in LogValue fails to compile here until it gets a branch of its own.
          static_assert(std::is_same_v<T, Error>);
          return v ? v.text() : "null";
        }
      },
      key.value());
}

// Appends the value's JSON form to `out`; false when it has none.
bool AppendJsonValue(std::string& out, const LogValue& value) {
  return std::visit(
      [&out](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += IntegerText(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no notation for NaN or infinity. This is the one case that returns false, and
          // it leaves `out` as it was.
          if (!std::isfinite(v)) return false;
          out += DoubleText(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else {
          static_assert(std::is_same_v<T, Error>);
          if (v) {
            AppendJsonString(out, v.text());
          } else {
            out += "null";
          }
        }
        return true;
      },
      value.value());
}

// Key -> the member's JSON value. std::string orders by unsigned byte values.
using Members = std::map<std::string, std::string, std::less<>>;

void SetText(Members& members, std::string_view key, std::string_view text) {
  std::string json;
  AppendJsonString(json, text);
  members.insert_or_assign(std::string(key), std::move(json));
}

std::string Render(const Members& members) {
  std::string line = "{";
  for (const auto& [key, value] : members) {
    // Anything beyond the opening brace means a member has been written, so a comma is due.
    if (line.size() > 1) line += ',';
    AppendJsonString(line, key);
    line += ':';
    line += value;
  }
  line += "}\n";
  return line;
}

}  // namespace

FrameworkLogger::FrameworkLogger(int fd, LogLevel threshold, Env& env)
    : fd_(fd), threshold_(threshold), env_(env) {}

void FrameworkLogger::Log(LogLevel level, std::string_view message,
                          std::span<const LogValue> keys_and_values) {
  // Relies on the numeric order of LogLevel: a level equal to the threshold is logged.
  if (static_cast<int>(level) < static_cast<int>(threshold_)) return;
  const SystemTime now = env_.Now();

  Members fixed;
  SetText(fixed, "@message", message);
  SetText(fixed, "@timestamp", FormatRfc3339Local(now, true));
  SetText(fixed, "@level", LevelName(level));

  // Works on a copy, since a caller's key such as "@level" may replace a fixed member; `fixed`
  // stays intact for the fallback.
  Members members = fixed;
  bool serializable = true;
  // Stops at the first value without a JSON form, as the whole map is then discarded. With three
  // entries, the first pass pairs 0 with 1 and the second finds entry 2 alone.
  for (size_t i = 0; i < keys_and_values.size() && serializable; i += 2) {
    const bool odd_tail = i + 1 == keys_and_values.size();
    std::string key = odd_tail ? std::string(kExtraValueKey) : KeyText(keys_and_values[i]);
    const LogValue& value = odd_tail ? keys_and_values[i] : keys_and_values[i + 1];
    std::string json;
    serializable = AppendJsonValue(json, value);
    // A repeated key keeps its last value. After a failed conversion this stores an empty text,
    // which never reaches Render because the map is replaced below.
    members.insert_or_assign(std::move(key), std::move(json));
  }
  if (!serializable) {
    // Drops all the caller's members, including those that did convert, so the line stays valid
    // JSON and still carries its message.
    members = std::move(fixed);
    SetText(members, "@warn", kWarnText);
  }
  const std::string line = Render(members);
  // The line depends only on the arguments and the clock reading, so it is assembled before
  // the lock; the lock orders the writes of this logger's lines. A failed write has nowhere
  // better to be reported.
  MutexLock lock(mutex_);
  IgnoreResult(WriteAll(fd_, line));
}

}  // namespace whk
