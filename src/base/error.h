// Error values: a text, and optionally the error it wraps.
//
// Ignored results follow one rule:
//  - an Error or Result returned by this program's own code is dropped only through
//    .IgnoreError(), which names the decision at the call (with a comment when the reason is
//    not plain from the call itself);
//  - any other result dropped on purpose (a system call or helper whose failure cannot be
//    acted on: closing a descriptor being given up, a best-effort write of a diagnostic or of
//    a wake-up) is dropped through IgnoreResult(...).
// No other form ((void) or static_cast<void> casts, bare unchecked calls of functions whose
// result matters) is used for this.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace whk {

// An error or none. A default-constructed Error is "none" (success). An error carries the
// exact text the program prints and, when it wraps another error, that error as its cause.
// Copies share the cause chain; Errors are immutable and safe to share between threads.
class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string text) { return Error(std::move(text), nullptr); }
  // "prefix" + cause's text, keeping the cause. Wrapping "none" yields "none".
  static Error Wrap(std::string_view prefix, const Error& cause) {
    if (!cause) return Error();
    return Error(std::string(prefix) + cause.text(), std::make_shared<const Error>(cause));
  }

  // True when this is an error (not "none").
  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The full text; empty for "none".
  const std::string& text() const {
    static const std::string kEmpty;
    return state_ ? state_->text : kEmpty;
  }
  // The wrapped error, or nullptr.
  const Error* cause() const { return state_ ? state_->cause.get() : nullptr; }

  // Drops this error on purpose (see the rule above).
  void IgnoreError() const {}

 private:
  struct State {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  Error(std::string text, std::shared_ptr<const Error> cause)
      : state_(std::make_shared<const State>(State{std::move(text), std::move(cause)})) {}

  std::shared_ptr<const State> state_;
};

// A value or an error. Holds the value exactly when error() is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  // Only valid when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  // Drops the value and the error on purpose (see the rule above).
  void IgnoreError() const {}

 private:
  std::optional<T> value_;
  Error error_;
};

// Drops a result that is not this program's Error or Result on purpose (see the rule above).
template <typename T>
inline void IgnoreResult(T&& /*result*/) {}

}  // namespace whk

// Returns the error from the enclosing function when `expr` (an Error) is an error.
#define WHK_RETURN_IF_ERROR(expr)      \
  do {                                 \
    ::whk::Error whk_error_ = (expr);  \
    if (whk_error_) return whk_error_; \
  } while (0)
