// The bounded set of threads that reads a tree's files for the graph: file
// heads for the build and file status for the fingerprint. Each pass hands
// out indices and the caller puts the results together in order, so what a
// pass yields does not depend on how many threads ran it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvik::graph {

// The most threads one pass starts, however many processors there are: past
// this the file system, not the processors, is what the reads wait for.
inline constexpr size_t kMaxWorkers = 16;

// How many workers a pass over `items` items uses: the processors this
// process may run on, at most kMaxWorkers, and fewer when there are too few
// items to be worth a thread each. At least 1.
size_t workerCount(size_t items);

// Runs work(worker, i) once for every i in [0, n) on `workers` threads, the
// calling thread among them, and returns when every call has returned.
// `worker` is in [0, workers), one per thread, so each may keep state of its
// own. The threads take no signals: a signal for the process reaches the
// caller's thread as before. A thread that cannot be started leaves its share
// to the others. An exception from work stops the handing out of further
// indices and is rethrown here once every thread has stopped.
void parallelFor(size_t n, size_t workers, const std::function<void(size_t worker, size_t i)>& work);

// Threads started one at a time, as work comes in, each running
// work(worker) with an index of its own from 0. wait() returns once every
// one has returned, and rethrows the first exception one of them threw;
// destroying the crew waits too, dropping any. As in parallelFor the
// threads take no signals, and a thread that cannot be started is not: the
// others share its work.
class Crew {
 public:
  explicit Crew(std::function<void(size_t worker)> work);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  size_t size() const { return threads_.size(); }
  void add();
  void wait();

 private:
  std::function<void(size_t)> work_;
  std::vector<std::thread> threads_;
  std::mutex failureMu_;
  std::exception_ptr failure_;
};

}  // namespace tarnvik::graph
