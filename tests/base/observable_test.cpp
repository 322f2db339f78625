/*
 * Pins down when observers are called and which lifetimes may end around a call: a change notifies
 * after the value is stored, an open update holds notifications back until it ends, and dropping a
 * Subscription stops its callback. Counter is the observed object in some tests; others drive an
 * ObserverList directly through notify(). The WeakGuard tests check that wrapped callbacks fall
 * silent once their guard is gone.
 */
#include "base/observable.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/weak_guard.h"

namespace glossweave {
namespace {

// A small observable with one property that notifies on change and one that always notifies.
class Counter : public Observable {
 public:
  // Writes both properties as one update (nested: `inner` runs its own update inside).
  void setBoth(std::string label, int pulses, bool inner = false) {
    // Must be a named local: the update lasts as long as this object, and a temporary would end at
    // once, letting each setter notify by itself.
    Update update = beginUpdate();
    setLabel(std::move(label));
    if (inner) {
      // Ends at this block's brace while the outer update is still open, so the observer must
      // still be called just once for both writes.
      Update nested = beginUpdate();
      setPulses(pulses);
    } else {
      setPulses(pulses);
    }
  }
  void relabel(std::string label) {
    Update update = beginUpdate();
    setLabel(std::move(label));
  }
  const std::string& label() const { return label_; }
  void setLabel(std::string label) { setProperty(label_, std::move(label)); }
  int pulses() const { return pulses_; }
  void setPulses(int pulses) { setPropertyAlways(pulses_, pulses); }

 private:
  std::string label_;
  int pulses_ = 0;
};

TEST(ObservableTest, NotifiesAfterTheChangeAndOnlyOnRealChange) {
  Counter counter;
  std::vector<std::string> seen;
  auto subscription = counter.observe([&] { seen.push_back(counter.label()); });
  counter.setLabel("ready");
  counter.setLabel("ready");
  counter.setLabel("idle");
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "idle"}));

  int always = 0;
  auto second = counter.observe([&] { ++always; });
  // The value is 0 already, so both writes change nothing and still count.
  counter.setPulses(0);
  counter.setPulses(0);
  EXPECT_EQ(always, 2);
}

TEST(ObservableTest, SubscriptionEndsWithItsLifeOrReset) {
  ObserverList list;
  int calls = 0;
  {
    auto subscription = list.observe([&] { ++calls; });
    list.notify();
    // The move hands over the one registration without adding another: the next notify() brings
    // calls to 2, not 3, and the observer goes when `moved` dies at the brace.
    Subscription moved = std::move(subscription);
    list.notify();
    EXPECT_TRUE(moved.isActive());
    EXPECT_FALSE(subscription.isActive());
  }
  list.notify();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(list.size(), 0u);

  auto subscription = list.observe([&] { ++calls; });
  subscription.reset();
  list.notify();
  EXPECT_EQ(calls, 2);
}

TEST(ObservableTest, ObserversMayUnsubscribeThemselvesOrOthersWhileNotified) {
  ObserverList list;
  std::vector<std::string> calls;
  Subscription first, second, third;
  std::optional<Subscription> added;
  first = list.observe([&] {
    calls.push_back("first");
    // The body goes on to use its capture of `third` after this, so the list must keep a running
    // callback alive until it returns, even once unsubscribed.
    first.reset();  // itself
    third.reset();  // a later one: must not be called in this round
  });
  second = list.observe([&] {
    calls.push_back("second");
    // Added during a notification: first called by the next one.
    if (!added) added = list.observe([&] { calls.push_back("added"); });
  });
  third = list.observe([&] { calls.push_back("third"); });
  list.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  list.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second", "added"}));
}

TEST(ObservableTest, SubscriptionOutlivingTheObservedObjectIsHarmless) {
  Subscription subscription;
  {
    auto counter = std::make_unique<Counter>();
    subscription = counter->observe([] {});
  }
  EXPECT_FALSE(subscription.isActive());
  subscription.reset();
}

TEST(ObservableTest, ObserverMayDestroyTheObservedObject) {
  auto counter = std::make_unique<Counter>();
  int calls = 0;
  auto first = counter->observe([&] {
    ++calls;
    counter.reset();
  });
  auto second = counter->observe([&] { ++calls; });
  // The first observer frees the counter, and its observer list with it, while this call is still
  // notifying. From then on the notification may touch no member of the counter and must skip the
  // second observer, which leaves calls at 1.
  counter->setLabel("gone");
  EXPECT_EQ(calls, 1);
}

TEST(WeakGuardTest, WrappedCallbacksStopWithTheirOwner) {
  std::function<int(int)> doubled;
  std::function<void()> touch;
  WeakToken token;
  int touched = 0;
  {
    WeakGuard guard;
    token = guard.token();
    doubled = guard.wrap([](int x) { return 2 * x; });
    touch = guard.wrap([&] { ++touched; });
    EXPECT_EQ(doubled(21), 42);
    touch();
    EXPECT_TRUE(token.isAlive());
  }
  EXPECT_FALSE(token.isAlive());
  // A wrapped callback whose guard is gone does not run its body and returns a zero value, hence 0
  // rather than 42.
  EXPECT_EQ(doubled(21), 0);
  touch();
  EXPECT_EQ(touched, 1);
}

TEST(WeakGuardTest, RevokeAllInvalidatesEarlierTokensOnly) {
  WeakGuard guard;
  auto earlier = guard.token();
  guard.revokeAll();
  auto later = guard.token();
  EXPECT_FALSE(earlier.isAlive());
  EXPECT_TRUE(later.isAlive());
}

TEST(ObservableTest, OneUpdateGivesOneNotificationWithTheWholeChange) {
  Counter counter;
  // Recording both properties at each call would expose a half-done update, such as {"ready", 0}
  // before the pulses are written.
  std::vector<std::pair<std::string, int>> seen;
  auto subscription = counter.observe([&] { seen.emplace_back(counter.label(), counter.pulses()); });
  counter.setBoth("ready", 1);
  counter.setBoth("idle", 2, /*inner=*/true);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"ready", 1}, {"idle", 2}}));

  // An update that changes nothing tells nobody.
  counter.relabel("idle");
  EXPECT_EQ(seen.size(), 2u);
  // Without an update every write tells at once.
  counter.setLabel("done");
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace glossweave
