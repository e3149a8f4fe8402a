/*
 * Checks that parallelFor runs each index in [0, n) exactly once with worker numbers below the
 * count asked for, that an exception from work returns only after every thread has stopped, and
 * that workerCount stays between 1 and kMaxWorkers.
 */
#include "internal/graph/workers.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::graph {
namespace {

TEST(ParallelFor, EveryIndexOnceEachWorkerInRange) {
  struct Case {
    size_t n, workers;
  };
  // Covers zero items, more workers than items and a single worker.
  for (const Case& c : {Case{0, 4}, Case{1, 1}, Case{1, 8}, Case{2, 2}, Case{7, 3}, Case{1000, 1}, Case{1000, 16},
                        Case{5000, kMaxWorkers}}) {
    SCOPED_TRACE(std::to_string(c.n) + " items, " + std::to_string(c.workers) + " workers");
    // Atomic counters, since indices run on several threads at once.
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> workerInRange{true};
    parallelFor(c.n, c.workers, [&](size_t w, size_t i) {
      if (w >= c.workers) workerInRange = false;
      ++seen[i];
    });
    EXPECT_TRUE(workerInRange);
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i;
  }
}

TEST(ParallelFor, AnExceptionComesBackAfterEveryThreadStops) {
  std::atomic<int> running{0};
  EXPECT_THROW(parallelFor(10000, 4,
                           [&](size_t, size_t i) {
                             ++running;
                             if (i == 100) throw std::runtime_error("boom");
                             --running;
                           }),
               std::runtime_error);
  // Only the throwing call is left counted: every other call had returned.
  EXPECT_EQ(running.load(), 1);
}

TEST(WorkerCount, BoundedByItemsAndTheCap) {
  // Zero items still give one worker, as the share by items is clamped to at least 1.
  EXPECT_EQ(workerCount(0), 1u);
  EXPECT_EQ(workerCount(1), 1u);
  EXPECT_LE(workerCount(1000000), kMaxWorkers);
  EXPECT_GE(workerCount(1000000), 1u);
}

}  // namespace
}  // namespace tarnvik::graph
