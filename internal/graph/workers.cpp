#include "internal/graph/workers.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarnvik::graph {
namespace {

// Below this many items a thread costs more to start than it saves.
constexpr size_t kItemsPerWorker = 64;

// Indices are handed out a few at a time, so the counter is not fought over
// for every small file; a short pass hands them out one by one, so every
// worker gets a share.
constexpr size_t kChunk = 8;

size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Blocks every signal on this thread for its lifetime, so the threads
// started meanwhile inherit a full mask and no handler ever runs on them.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

size_t workerCount(size_t items) {
  const size_t byItems = std::max<size_t>(1, items / kItemsPerWorker);
  return std::min({processors(), kMaxWorkers, byItems});
}

void parallelFor(size_t n, size_t workers, const std::function<void(size_t worker, size_t i)>& work) {
  workers = std::clamp<size_t>(workers, 1, std::max<size_t>(n, 1));
  const size_t chunk = std::clamp<size_t>(n / (workers * 4), 1, kChunk);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failureMu;
  std::exception_ptr failure;
  auto run = [&](size_t worker) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
        if (from >= n) return;
        const size_t to = std::min(n, from + chunk);
        for (size_t i = from; i < to; ++i) work(worker, i);
      }
    } catch (...) {
      stop = true;
      std::lock_guard lock(failureMu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  if (workers > 1) {
    threads.reserve(workers - 1);
    SignalsHeld held;
    for (size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(run, w);
      } catch (const std::system_error&) {
        break;  // the threads already started and this one share the work
      }
    }
  }
  run(0);
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

Crew::Crew(std::function<void(size_t worker)> work) : work_(std::move(work)) {}

Crew::~Crew() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void Crew::add() {
  const size_t worker = threads_.size();
  SignalsHeld held;
  try {
    threads_.emplace_back([this, worker] {
      try {
        work_(worker);
      } catch (...) {
        std::lock_guard lock(failureMu_);
        if (!failure_) failure_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // The threads already started share the work.
  }
}

void Crew::wait() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace tarnvik::graph
