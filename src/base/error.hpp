#pragma once
// Error is a failure as a value: a short lower-case message and a kind that decides whether
// retrying can help. Retrying is decided by kind, never by the text.

#include <string>
#include <utility>

namespace quenvar {

enum class ErrorKind {
  none,       // success
  ordinary,   // transient; may be retried
  fatal,      // retrying cannot cure it
  cancelled,  // the token was cancelled
  deadline,   // the token's time limit passed
};

class Error {
 public:
  Error() = default;

  static Error failure(std::string message) {
    return Error(ErrorKind::ordinary, std::move(message));
  }
  // A fatal error; `changed` marks the "file changed on the server" case that earns one restart.
  static Error fatal(std::string message, bool changed = false) {
    Error e(ErrorKind::fatal, std::move(message));
    e.changed_ = changed;
    return e;
  }
  static Error cancelled() { return Error(ErrorKind::cancelled, "context canceled"); }
  static Error deadline() { return Error(ErrorKind::deadline, "context deadline exceeded"); }

  // True when this holds a failure.
  explicit operator bool() const { return kind_ != ErrorKind::none; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool isFatal() const { return kind_ == ErrorKind::fatal; }
  bool changed() const { return changed_; }
  bool isCancellation() const {
    return kind_ == ErrorKind::cancelled || kind_ == ErrorKind::deadline;
  }

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::none;
  std::string message_;
  bool changed_ = false;
};

}  // namespace quenvar
