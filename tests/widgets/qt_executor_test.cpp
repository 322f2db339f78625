// The application's main executor on the Qt event loop: order of posts and timers, posts from other
// threads, cancellation, and work dropped with the executor.

#include "widgets/qt_executor.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "widget_application.h"

namespace glossweave {
namespace {

using std::chrono::milliseconds;

// Runs the Qt loop until `done` or a real-time deadline.
bool runUntil(const std::function<bool()>& done, int deadlineMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // The deadline is checked only after done() has returned false, so work that is already
    // finished counts as success however late it is.
    if (timer.elapsed() > deadlineMs) return false;
    // Without WaitForMoreEvents this call returns once nothing is pending, so the loop keeps
    // polling; the 10 ms only caps how long a busy queue can delay the next look at done().
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class QtExecutorTest : public ::testing::Test {
 public:
  void SetUp() override { testing::widgetApplication(); }
};

TEST_F(QtExecutorTest, PostsRunInOrderOnTheExecutor) {
  QtExecutor executor;
  std::vector<int> order;
  // Captures i by value, since the tasks run after the loop variable has gone.
  for (int i = 0; i < 5; ++i)
    executor.post([&, i] {
      EXPECT_TRUE(executor.isCurrent());
      EXPECT_EQ(Executor::runningOnThisThread(), &executor);
      order.push_back(i);
    });
  ASSERT_TRUE(runUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(QtExecutorTest, TimersRunByDueTimeThenOrderMade) {
  QtExecutor executor;
  std::vector<std::string> order;
  // The two 30 ms timers test the tie: 30a was made first, so it must run first, while the 0 ms
  // timer made last must lead.
  executor.postAfter(milliseconds(30), [&] { order.push_back("30a"); });
  executor.postAfter(milliseconds(10), [&] { order.push_back("10"); });
  executor.postAfter(milliseconds(30), [&] { order.push_back("30b"); });
  // Due between 10 and 30, so if it still ran it would be among the first four entries and break
  // the comparison below.
  auto cancelled = executor.postAfter(milliseconds(20), [&] { order.push_back("cancelled"); });
  cancelled.cancel();
  executor.postAfter(milliseconds(0), [&] { order.push_back("0"); });
  ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "10", "30a", "30b"}));
  EXPECT_FALSE(cancelled.isPending());
}

TEST_F(QtExecutorTest, PostsAndTimersFromAnotherThreadRunOnTheExecutor) {
  QtExecutor executor;
  std::atomic<int> ran = 0;
  std::thread worker([&] {
    EXPECT_FALSE(executor.isCurrent());
    executor.post([&] {
      EXPECT_TRUE(executor.isCurrent());
      ++ran;
    });
    executor.postAfter(milliseconds(5), [&] {
      EXPECT_TRUE(executor.isCurrent());
      ++ran;
    });
  });
  // Joining before the loop runs means both pieces of work must outlast the thread that posted
  // them.
  worker.join();
  ASSERT_TRUE(runUntil([&] { return ran == 2; }));
}

TEST_F(QtExecutorTest, WorkStillQueuedIsDroppedWithTheExecutor) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool ran = false;
  ExecutorRef reference;
  {
    QtExecutor executor;
    reference = executor.ref();
    executor.post([&ran, keep = alive] { ran = true; });
    executor.postAfter(milliseconds(1), [&ran, keep = alive] { ran = true; });
    // From here only the two queued closures own the int, so the weak pointer expires only when
    // both have been destroyed.
    alive.reset();
  }
  EXPECT_TRUE(watch.expired());  // destroyed unrun
  EXPECT_FALSE(reference.post([&ran] { ran = true; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace glossweave
