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

  // A context that is never cancelled and has no deadline.
  static Context& Background();

  Context() : state_(std::make_shared<State>()) {}

  // A child that is cancelled with its parent and has the earlier deadline.
  Context WithTimeout(std::chrono::milliseconds timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithCancel() const;

  void Cancel() { state_->canceled.store(true); }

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
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnvik
