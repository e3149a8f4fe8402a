/*
 * Each With call makes a new State linked to its parent, so a cancel flag set anywhere up the
 * chain is seen by every descendant. Each child also stores its own effective deadline.
 */
#include "internal/base/context.hpp"

namespace tarnvik {

Context& Context::Background() {
  static Context background;
  return background;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  auto parent = Deadline();
  // Keeps the earlier deadline, so a child never outlives its parent: with the parent at 10s and a
  // request for 20s, the child gets 10s.
  s->deadline = parent && *parent < deadline ? *parent : deadline;
  return Context(s);
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = Deadline();
  return Context(s);
}

const Error& Context::CanceledError() {
  static const Error e("context canceled", ErrorCode::kCanceled);
  return e;
}

const Error& Context::DeadlineExceededError() {
  static const Error e("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  return e;
}

Error Context::Err() const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->canceled.load()) return CanceledError();
  }
  // Only this node's deadline is read; it already holds the earliest one in the chain.
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceededError();
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

}  // namespace tarnvik
