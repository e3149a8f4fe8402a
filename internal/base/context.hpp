// Cancellation and deadlines for long operations, passed as the first
// argument (Context&) down to every call that may block.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"

namespace tarnvik {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline. A copy of it, or a
  // default-constructed Context, behaves the same.
  static Context& Background();

  Context() : state_(std::make_shared<State>()) {}

  // A child that is cancelled with its parent and has the earlier deadline.
  Context WithTimeout(std::chrono::milliseconds timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithCancel() const;

  // Ends this context and its children. Only a context made by one of the
  // With functions can be ended: on Background and its copies this does
  // nothing.
  void Cancel() {
    if (state_->parent) state_->canceled.store(true);
  }

  // Whether this context may ever end: it was made by WithCancel, WithTimeout
  // or WithDeadline (or from one that was). Callers that must arrange for an
  // ending (a child process that will have to be killed) ask this, never
  // which object they were given.
  bool CanEnd() const { return state_->parent != nullptr; }

  // The error once cancelled ("context canceled") or past the deadline
  // ("context deadline exceeded"); empty while the context is live.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  std::optional<Clock::time_point> Deadline() const;

  static const Error& CanceledError();
  static const Error& DeadlineExceededError();

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::optional<Clock::time_point> deadline;
    // Null only for a root (Background, or a default-constructed Context).
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnvik
