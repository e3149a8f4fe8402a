// Errors as values: an Error carries a message and, when it wraps another
// error, that cause, so callers can ask what kind of failure sits underneath.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarnvik {

// Kinds a caller may test for anywhere in a chain of wrapped errors.
enum class ErrorCode {
  kUnknown,
  kNotFound,          // a file or directory does not exist
  kPermission,        // the system refused access
  kExists,            // the thing to create is already there
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kExitStatus,        // a child process ended with a non-zero status
  kInvalid,           // bad input
};

// Marked [[nodiscard]], as Result is: a failure dropped on the floor is a
// compile warning; (void) says the drop is meant.
class [[nodiscard]] Error {
 public:
  // The empty value: no error.
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown);
  Error(std::string message, Error cause);

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }

  // The whole message, "phrase: cause" for wrapped errors; "" when empty.
  const std::string& message() const;
  // The wrapped cause; empty when there is none.
  const Error& cause() const;
  // The code of this error itself (not of its causes).
  ErrorCode code() const;

  // True when this error or any of its causes has the code.
  bool Is(ErrorCode code) const;
  // True when this error or any of its causes is the very same value as
  // sentinel (made once and shared, like a package-level error variable).
  bool Is(const Error& sentinel) const;

  // The process exit status of a kExitStatus error in the chain, else -1.
  int exit_status() const;
  Error WithExitStatus(int status) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A value or the Error that kept it from being made. It is std::expected in
// all but name, so that ignoring one draws a warning.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

// Shorthands for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

// Wrap: "phrase: cause", keeping the cause.
Error Wrap(std::string_view phrase, const Error& cause);

// Errors of a failed system call: the system's text for errno, with the code
// that matches it (ENOENT -> kNotFound, EACCES/EPERM -> kPermission, ...).
Error ErrnoError(std::string_view what, int err);

}  // namespace tarnvik
