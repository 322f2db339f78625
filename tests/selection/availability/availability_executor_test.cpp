// The availability executor's own thread and mailbox.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <set>

#include "selection/selection_availability_executor.h"

namespace glossweave {
namespace {

TEST(SelectionAvailabilityRunLoopExecutor, OneNamedThreadRunsCommandsInOrder) {
  SelectionAvailabilityRunLoopExecutor executor;
  EXPECT_FALSE(executor.started());
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<std::string> name;
  executor.enqueue([&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  for (int i = 0; i < 100; ++i)
    executor.enqueue([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      EXPECT_EQ(Executor::runningOnThisThread(), &executor);
    });
  // Linux thread names hold 15 characters plus the terminating null, so the expected name is cut
  // after "sele". The get() also blocks until the first command has run, which proves the thread
  // started.
  EXPECT_EQ(name.get_future().get(), "Glossweave sele");
  std::promise<void> finalRan;
  executor.close([&] { finalRan.set_value(); });
  executor.enqueue([&] { ADD_FAILURE() << "ran after close"; });
  // The closing callback runs after the commands queued before it, so once this wait returns all
  // 100 have appended to order and the checks below see the full list.
  finalRan.get_future().get();
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(SelectionAvailabilityRunLoopExecutor, ClosedBeforeAnyCommandStartsNothing) {
  SelectionAvailabilityRunLoopExecutor executor;
  bool ran = false;
  // With no thread started, close drops even its own callback, so ran stays false and can be a
  // plain bool.
  executor.close([&] { ran = true; });
  executor.enqueue([&] { ran = true; });
  EXPECT_FALSE(executor.started());
  EXPECT_FALSE(ran);
}

TEST(SelectionAvailabilityRunLoopExecutor, DestructionRunsWhatWasQueued) {
  std::atomic<int> ran = 0;
  {
    // The inner scope makes the destructor finish the queue before ran is read: ten increments,
    // none lost.
    SelectionAvailabilityRunLoopExecutor executor;
    for (int i = 0; i < 10; ++i) executor.enqueue([&] { ran++; });
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace glossweave
