#include "base/sequence_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/async_value.h"
#include "base/manual_executor.h"
#include "base/task.h"
#include "base/threaded_executor.h"

namespace glossweave {
namespace {

#ifndef NDEBUG

// An object that lives on one executor and checks it.
class Confined {
 public:
  explicit Confined(Executor& executor) : sequence_(executor) {}
  void touch() {
    sequence_.check();
    ++touches;
  }
  int touches = 0;

 private:
  SequenceChecker sequence_;
};

TEST(SequenceCheckerTest, UseOnTheObjectsExecutorPassesAndUseFromAnotherThreadIsCaught) {
  std::vector<std::string> failures;
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { failures.emplace_back(where.function_name()); });
  ManualExecutor executor;
  Confined confined(executor);
  confined.touch();  // the test thread runs the manual executor
  executor.post([&] { confined.touch(); });
  executor.runUntilIdle();
  EXPECT_TRUE(failures.empty());

  std::thread other([&] { confined.touch(); });
  other.join();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("touch"), std::string::npos) << failures[0];

  // On a threaded executor only its own thread passes.
  ThreadedExecutor threaded;
  Confined onThreaded(threaded);
  onThreaded.touch();
  EXPECT_EQ(failures.size(), 2u);
}

// An object that checks its executor when it is destroyed, as stores cancelling their work do.
class ConfinedToTheEnd {
 public:
  explicit ConfinedToTheEnd(Executor& executor) : sequence_(executor) {}
  ~ConfinedToTheEnd() { sequence_.check(); }

 private:
  SequenceChecker sequence_;
};

Task<void> holdUntil(std::shared_ptr<ConfinedToTheEnd> /*held*/, AsyncValue<> wake) {
  co_await wake.wait();
}

// A task keeping such an object waits for a value another thread settles; its executor ends first
// (the program quits, a test ends). The thread that settles the value then drops the task, and the
// object is torn down there: its check passes, and reads nothing of the executor that is gone.
TEST(SequenceCheckerTest, AnObjectTornDownAfterItsExecutorEndedPassesItsCheck) {
  std::vector<std::string> failures;
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { failures.emplace_back(where.function_name()); });
  AsyncValue<> wake;
  std::weak_ptr<ConfinedToTheEnd> watched;
  {
    auto executor = std::make_unique<ManualExecutor>();
    auto held = std::make_shared<ConfinedToTheEnd>(*executor);
    watched = held;
    spawn(*executor, holdUntil(std::move(held), wake));
    executor->runUntilIdle();
    ASSERT_FALSE(watched.expired());
  }
  std::thread settling([wake] { wake.complete(); });
  settling.join();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// A threaded executor that is being stopped still runs the work it had begun: until its thread has
// ended, a check from any other thread fails, as it did before the stop; once it ended, one passes.
TEST(SequenceCheckerTest, AThreadedExecutorIsGoneOnlyOnceItsThreadEnded) {
  std::vector<std::string> failures;
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { failures.emplace_back(where.function_name()); });
  ThreadedExecutor executor;
  Confined confined(executor);
  std::promise<void> running;
  std::promise<void> release;
  executor.post([&running, future = release.get_future().share()] {
    running.set_value();
    future.wait();
  });
  running.get_future().wait();
  std::thread stopping([&executor] { executor.stop(); });
  // The stop waits for the work under way; meanwhile a check from this thread is still wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  confined.touch();
  EXPECT_EQ(failures.size(), 1u);
  release.set_value();
  stopping.join();
  confined.touch();
  EXPECT_EQ(failures.size(), 1u);
}

TEST(SequenceCheckerDeathTest, ByDefaultMisuseStopsTheProcessNamingTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManualExecutor executor;
  Confined confined(executor);
  EXPECT_DEATH(
      {
        std::thread other([&] { confined.touch(); });
        other.join();
      },
      "touch.*called off the executor");
}

#endif

}  // namespace
}  // namespace glossweave
