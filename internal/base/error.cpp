/*
 * Each Error is a shared, immutable Impl holding message, code, cause and exit status. An empty
 * Error has no Impl, so every accessor falls back to a static empty value. Is and exit_status walk
 * the cause chain from this error downward, and Wrap and ErrnoError build "phrase: cause" and
 * system-call messages.
 */
#include "internal/base/error.hpp"

#include <cerrno>
#include <cstring>

#include "internal/base/strings.hpp"

namespace tarnvik {

struct Error::Impl {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;
  Error cause;
  int exit_status = -1;
};

Error::Error(std::string message, ErrorCode code)
    : impl_(std::make_shared<Impl>(Impl{std::move(message), code, Error(), -1})) {}

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(message), ErrorCode::kUnknown, std::move(cause), -1})) {}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

const Error& Error::cause() const {
  static const Error kNone;
  return impl_ ? impl_->cause : kNone;
}

ErrorCode Error::code() const { return impl_ ? impl_->code : ErrorCode::kUnknown; }

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->impl_->code == code) return true;
  }
  return false;
}

// Compares Impl pointers, not text: a copy of a sentinel matches, but a new Error with the same
// message does not. An empty sentinel matches only an empty error.
bool Error::Is(const Error& sentinel) const {
  if (!sentinel) return !*this;
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->impl_ == sentinel.impl_) return true;
  }
  return false;
}

int Error::exit_status() const {
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->impl_->code == ErrorCode::kExitStatus) return e->impl_->exit_status;
  }
  return -1;
}

// Keeps this error's message and cause but replaces its own code with kExitStatus, so Is no longer
// finds the old code on this link.
Error Error::WithExitStatus(int status) const {
  Error out;
  out.impl_ = std::make_shared<Impl>(Impl{message(), ErrorCode::kExitStatus, cause(), status});
  return out;
}

Error Wrap(std::string_view phrase, const Error& cause) {
  std::string msg(phrase);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

Error ErrnoError(std::string_view what, int err) {
  ErrorCode code = ErrorCode::kUnknown;
  switch (err) {
    case ENOENT: code = ErrorCode::kNotFound; break;
    case EACCES:
    case EPERM: code = ErrorCode::kPermission; break;
    case EEXIST: code = ErrorCode::kExists; break;
    default: break;
  }
  std::string msg(what);
  // With an empty what, the message is the system text alone.
  if (!msg.empty()) msg += ": ";
  // Lower-case first letter, as the system's texts read inside a sentence.
  msg += base::LowerFirst(std::strerror(err));
  return Error(std::move(msg), code);
}

}  // namespace tarnvik
