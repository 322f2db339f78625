#include "base/worker_pool.h"

#include <algorithm>

#include "base/secret_memory.h"

namespace glossweave {

WorkerPool::WorkerPool(std::size_t maxIdleThreads) : maxIdle_(std::max<std::size_t>(maxIdleThreads, 1)) {}

WorkerPool::~WorkerPool() {
  std::deque<Work> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& thread : threads) thread.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool;
  return pool;
}

void WorkerPool::submit(Work job) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      joinFinished(lock);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_) threads_.emplace_back([this] { run(); });
      wake_.notify_one();
      return;
    }
  }
  // Shutting down: the job is dropped outside the lock.
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>&) {
  // Retired threads have left the lock for good; joining them here only waits for their exit.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      if (idle_ >= maxIdle_) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    Work job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    // A job may have handled a key or a token (keyring calls, HTTP exchanges).
    scrubStackAndRegisters();
    lock.lock();
  }
}

}  // namespace glossweave
