#pragma once

// Threads for blocking work (network, keyring, other applications), so that no executor blocks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/executor.h"

namespace glossweave {

// A small elastic pool: a job runs on an idle thread, or on a new one when all are busy (blocking
// jobs such as a streamed response must never wait behind each other). At most `maxIdleThreads`
// threads stay parked when idle; the others end. Destroying the pool drops queued jobs that have
// not started and joins every thread (running jobs are expected to end by themselves or through
// their cancellation).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxIdleThreads = 4);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker thread. Thread-safe.
  void submit(Work job);

  // The process-wide pool that onWorker() uses.
  static WorkerPool& shared();

 private:
  void run();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t maxIdle_;
  bool stopping_ = false;
};

}  // namespace glossweave
