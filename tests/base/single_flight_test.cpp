#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manual_executor.h"

namespace glossweave {
namespace {

// The work of a flight: waits for `gate`, records that it ended, then answers or fails.
Task<std::string> work(AsyncValue<> gate, std::vector<std::string>* ended, std::string answer) {
  co_await gate.wait();
  ended->push_back(answer);
  if (answer == "fail") throw std::runtime_error("refused");
  co_return answer;
}

// One caller: joins the running flight or starts one, then waits.
Task<std::string> caller(SingleFlight<std::string>* flight, Executor* executor, AsyncValue<> gate,
                         std::vector<std::string>* ended, std::string answer) {
  std::optional<SingleFlight<std::string>::Joined> joined = flight->running();
  if (!joined) {
    joined =
        flight->start(*executor, [&](SingleFlight<std::string>::ID) { return work(gate, ended, answer); });
  }
  co_return co_await joined->wait();
}

class SingleFlightTest : public ::testing::Test {
 protected:
  TaskHandle<std::string> call(std::string answer) {
    return spawn(executor, caller(&flight, &executor, gate, &ended, std::move(answer)));
  }

  ManualExecutor executor;
  SingleFlight<std::string> flight;
  AsyncValue<> gate;
  std::vector<std::string> ended;
};

TEST_F(SingleFlightTest, CallersShareOneRunAndACancelledCallerLeavesItRunning) {
  auto first = call("one");
  auto second = call("two");  // joins: its own answer is never asked for
  auto impatient = call("three");
  executor.runUntilIdle();
  ASSERT_TRUE(flight.isRunning());
  impatient.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(impatient.isDone());
  EXPECT_THROW(impatient.get(), CancelledError);

  gate.complete();
  executor.runUntilIdle();
  EXPECT_EQ(first.get(), "one");
  EXPECT_EQ(second.get(), "one");
  EXPECT_EQ(ended, (std::vector<std::string>{"one"}));
  // The work did not finish the flight itself, so it is still current until the owner says so.
  const auto id = flight.running()->id();
  EXPECT_FALSE(flight.finish(id + 1));
  EXPECT_TRUE(flight.finish(id));
  EXPECT_FALSE(flight.isRunning());
}

TEST_F(SingleFlightTest, TheWorkEndsWithoutAnyWaiterAndErrorsReachEveryWaiter) {
  auto only = call("fail");
  executor.runUntilIdle();
  only.cancel();
  executor.runUntilIdle();
  gate.complete();
  executor.runUntilIdle();
  EXPECT_EQ(ended, (std::vector<std::string>{"fail"}));  // ran to its end with nobody waiting
  const auto joined = flight.running();
  ASSERT_TRUE(joined && joined->isComplete());
  auto late = spawn(executor, [](SingleFlight<std::string>::Joined j) -> Task<std::string> {
    co_return co_await j.wait();
  }(*joined));
  executor.runUntilIdle();
  EXPECT_THROW(late.get(), std::runtime_error);
}

TEST_F(SingleFlightTest, ReplacingForgettingAndCancelling) {
  auto first = call("one");
  executor.runUntilIdle();
  const auto oldID = flight.running()->id();
  // A newer flight replaces the running one, which goes on for its own waiter.
  AsyncValue<> newGate;
  const auto newer =
      flight.start(executor, [&](SingleFlight<std::string>::ID) { return work(newGate, &ended, "two"); });
  EXPECT_FALSE(flight.isCurrent(oldID));
  EXPECT_TRUE(flight.isCurrent(newer.id()));
  gate.complete();
  executor.runUntilIdle();
  EXPECT_EQ(first.get(), "one");

  flight.forget();
  EXPECT_FALSE(flight.isRunning());
  EXPECT_FALSE(newer.isComplete());  // forgotten, not cancelled

  // Cancelling stops the work; its waiters fail with CancelledError.
  flight.start(executor,
               [&](SingleFlight<std::string>::ID) { return work(AsyncValue<>(), &ended, "three"); });
  auto waiter = call("unused");
  executor.runUntilIdle();
  flight.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(waiter.isDone());
  EXPECT_THROW(waiter.get(), CancelledError);
  newGate.complete();
  executor.runUntilIdle();
  EXPECT_EQ(ended, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace glossweave
