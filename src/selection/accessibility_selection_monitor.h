#pragma once

// The main-executor face of availability watching: turns each activity snapshot into one
// observation of the worker, takes only the worker's updates that belong to the current observation
// and are newer than the last one taken, and reports them through onChange with the target beside.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/weak_guard.h"
#include "platform/platform.h"
#include "selection/selection_availability_worker.h"
#include "selection/selection_route.h"

namespace glossweave {

class SelectionAvailabilityMonitoring {
 public:
  virtual ~SelectionAvailabilityMonitoring() = default;

  std::function<void(SelectionAvailability)> onChange;

  virtual const std::optional<SelectionTarget>& target() const = 0;
  // What the current observation saw of `source`'s offered selection (nothing when another
  // application, or none, is observed).
  virtual ObservedOffer observedOffer(const SourceApplicationID& /*source*/) const { return {}; }
  virtual void observe(const ApplicationActivitySnapshot& snapshot) = 0;
  virtual void refresh() = 0;
  virtual void sourceTerminated(const SourceApplicationID& source) = 0;
  virtual void stop() = 0;
};

// Where the offered selection is followed: the desktop that offers it, where it is asked (it waits
// on the owning application; the main executor when none is given), and whether captures can run now
// (no light comes from it otherwise). All outlive the monitor.
struct OfferedSelectionFollowing {
  Pasteboard* pasteboard = nullptr;
  Executor* reads = nullptr;
  std::function<bool()> capturesPossible = [] { return true; };
  // Whether an application is known to the accessibility service (asked where the offered selection
  // is read; nothing when that cannot be told). One that is not shows its selection nowhere else.
  std::function<std::optional<bool>(std::int32_t)> registered = [](std::int32_t) {
    return std::optional<bool>(true);
  };
};

// Where the accessible tree does not show an application's selection (it is not on the accessibility
// bus, or its selection is not in its focused element: a Tk or Swing text, a terminal, a page), the
// selection it offers without a keystroke (X11's PRIMARY) tells: the active application taking it
// while it is observed shows a selection, and so may one off the accessibility tree that owns it as
// it comes to the front (its selection was made before, or while it owned it already). From then on
// the light follows what it offers now, asked once a second: it still owns PRIMARY and offers text
// there (Tk keeps owning it after its selection is cleared, offering no text; a new selection while
// it owns it takes nothing new). Once the accessible tree has shown a selection of that
// application, it alone decides, since toolkits on the tree keep PRIMARY, with its old text, after
// their selection is cleared. No light comes from PRIMARY while captures would be refused
// (accessibility off).
class AccessibilitySelectionMonitor final : public SelectionAvailabilityMonitoring {
 public:
  using Offered = OfferedSelectionFollowing;
  // How often the application lit by its offered selection is asked whether it still offers one.
  static constexpr Duration offeredFollowInterval = std::chrono::seconds(1);
  // An application that has not answered the question by then is busy: its answer tells nothing (it
  // did not go idle while it handled our copy keystroke).
  static constexpr std::chrono::steady_clock::duration offeredAnswerTime = std::chrono::milliseconds(250);

  // Lives on `main`, which outlives it; updates published on the availability executor are carried
  // there by one posted task each.
  AccessibilitySelectionMonitor(std::unique_ptr<SelectionAvailabilityWorking> worker, Executor& main,
                                Offered offered = {});
  // The production monitor: the system client over the desktop's accessibility, on the thread
  // "Glossweave selection metadata" (started by the first observation).
  // `offered`, when given, is the desktop whose offered selection is followed, asked on a thread of
  // the monitor's own.
  static std::unique_ptr<AccessibilitySelectionMonitor> system(Accessibility& accessibility, Executor& main,
                                                               Pasteboard* offered = nullptr);
  // Stops the worker.
  ~AccessibilitySelectionMonitor() override;

  const std::optional<SelectionTarget>& target() const override { return target_; }
  ObservedOffer observedOffer(const SourceApplicationID& source) const override;
  SelectionAvailability availability() const { return availability_; }
  std::uint64_t generation() const { return generation_; }

  void observe(const ApplicationActivitySnapshot& snapshot) override;
  void refresh() override;
  void sourceTerminated(const SourceApplicationID& source) override;
  void stop() override;

 private:
  void receive(const SelectionAvailabilityUpdate& update);
  void becomeIdle();
  // The offered selection's owner changed to `owner`.
  void offeredBy(std::optional<std::int32_t> owner);
  // Whether the observed application offers a selection now, asked where the offered selection is
  // read, then again after `offeredFollowInterval` while the light rests on it alone.
  void followOffered();
  // Asks, as an observation starts, whether an application off the accessibility tree owns the
  // offered selection already; if it does, what it offers is followed from now on.
  void lookAtOffered();
  void offeredNow(bool offered);
  // Follows the offered selection's owner while an application is observed.
  void watchOffered(bool on);
  // Publishes the availability the accessible tree and the offered selection make together.
  void publish(bool changedTarget);

  std::unique_ptr<SelectionAvailabilityWorking> worker_;
  Executor& main_;
  std::optional<ApplicationActivitySnapshot> activity_;
  std::uint64_t generation_ = 0;
  std::uint64_t lastSequence_ = 0;
  SelectionAvailability availability_ = SelectionAvailability::idle;
  // What the accessible tree says of the current observation, and whether it has shown a selection.
  SelectionAvailability accessible_ = SelectionAvailability::idle;
  bool accessibleShown_ = false;
  // The observed application offers a selection (it took PRIMARY during this observation, and
  // offered text there at the last look).
  bool offered_ = false;
  // It took PRIMARY during this observation: what it offers is followed.
  bool offeredSeen_ = false;
  bool following_ = false;
  std::optional<SelectionTarget> target_;
  Offered offeredSelection_;
  // Followed only while an application is observed: each change anywhere asks its owner.
  std::optional<PlatformRegistration> offeredWatch_;
  std::unique_ptr<Executor> ownReads_;
  bool stopped_ = false;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
