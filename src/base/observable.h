#pragma once

// Observation of main-thread state: an object notifies its observers after it changes, and views
// re-read what they show. Not thread-safe: observable objects live on the main executor only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace glossweave {

// Keeps one observer registered while alive; destroying or reset() removes it. Removing is safe
// at any time, during a notification too (a removed observer is not called again, even later in
// the same notification), and after the observed list is gone.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { reset(); }

  void reset();
  bool isActive() const;

 private:
  friend class ObserverList;
  struct Registry;
  Subscription(std::weak_ptr<Registry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}

  std::weak_ptr<Registry> registry_;
  std::uint64_t id_ = 0;
};

// A list of observers, called in the order they subscribed. Observers added during a notification
// are first called by the next one; notifications may nest.
class ObserverList {
 public:
  ObserverList();
  // Observers not yet called by a running notification are skipped once the list is gone.
  ~ObserverList();
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  Subscription observe(std::function<void()> observer);
  void notify();
  std::size_t size() const;

 private:
  std::shared_ptr<Subscription::Registry> registry_;
};

// Base of the observable classes: observe() for views, notifyObservers() and the property setters
// for the class itself.
//
// One logical update gives one notification. An operation that writes several properties opens an
// Update first; every notification asked for while an Update is open is held back, and observers are
// told once, when the outermost Update ends, and only if something changed:
//
//   void Store::clear() {
//     Update update = beginUpdate();
//     setProperty(models_, {});     // held back
//     setProperty(isLoading_, false);
//   }                               // observers told once, seeing the whole change
//
// Updates nest (an operation that calls another opens its own; only the outermost notifies).
// Observers run synchronously, before the operation returns, so a view and the caller never see two
// different states. Without an open Update each write notifies at once.
class Observable {
 public:
  Subscription observe(std::function<void()> observer) { return observers_.observe(std::move(observer)); }

 protected:
  Observable() = default;
  ~Observable() = default;

  // Holds back notifications while alive; see above. Not movable: keep it as a named local.
  class [[nodiscard]] Update {
   public:
    explicit Update(Observable& owner) : owner_(owner) { ++owner_.updateDepth_; }
    // Observers run here; an exception an observer throws passes to the operation's caller.
    ~Update() noexcept(false) {
      if (--owner_.updateDepth_ > 0 || !owner_.updatePending_) return;
      owner_.updatePending_ = false;
      owner_.observers_.notify();
    }
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

   private:
    Observable& owner_;
  };
  Update beginUpdate() { return Update(*this); }

  void notifyObservers() {
    if (updateDepth_ > 0) {
      updatePending_ = true;
      return;
    }
    observers_.notify();
  }

  // Stores the value and notifies only when it really changed (by ==); returns whether it did.
  template <typename T, typename U>
  bool setProperty(T& member, U&& value) {
    if (member == value) return false;
    member = std::forward<U>(value);
    notifyObservers();
    return true;
  }

  // Stores the value and notifies even when it is equal, for the properties that always announce
  // an assignment.
  template <typename T, typename U>
  void setPropertyAlways(T& member, U&& value) {
    member = std::forward<U>(value);
    notifyObservers();
  }

 private:
  ObserverList observers_;
  int updateDepth_ = 0;
  bool updatePending_ = false;
};

}  // namespace glossweave
