#include "base/observable.h"

#include <vector>

namespace glossweave {

struct Subscription::Registry {
  // Shared so that an observer running during a notification survives its own removal.
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> observers;
  std::uint64_t nextId = 1;
};

Subscription::Subscription(Subscription&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  if (auto registry = registry_.lock()) registry->observers.erase(id_);
  registry_.reset();
  id_ = 0;
}

bool Subscription::isActive() const {
  auto registry = registry_.lock();
  return registry && registry->observers.contains(id_);
}

ObserverList::ObserverList() : registry_(std::make_shared<Subscription::Registry>()) {}

ObserverList::~ObserverList() {
  registry_->observers.clear();
}

Subscription ObserverList::observe(std::function<void()> observer) {
  const auto id = registry_->nextId++;
  registry_->observers.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
  return Subscription(registry_, id);
}

void ObserverList::notify() {
  // The list may change (or go away with its owner) while observers run: walk a snapshot of the
  // identifiers and call each one only if it is still registered.
  auto registry = registry_;
  std::vector<std::uint64_t> ids;
  ids.reserve(registry->observers.size());
  for (const auto& [id, observer] : registry->observers) ids.push_back(id);
  for (auto id : ids) {
    auto it = registry->observers.find(id);
    if (it == registry->observers.end()) continue;
    auto observer = it->second;
    (*observer)();
  }
}

std::size_t ObserverList::size() const {
  return registry_->observers.size();
}

}  // namespace glossweave
