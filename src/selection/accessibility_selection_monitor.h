#pragma once

// The main-executor face of availability watching: turns each activity snapshot into one
// observation of the worker, takes only the worker's updates that belong to the current observation
// and are newer than the last one taken, and reports them through onChange with the target beside.

#include <cstdint>
#include <functional>
#include <map>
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
  // The user's presses, which tell whether a take of the offered selection is still current (none:
  // no take is).
  InputState* input = nullptr;
  // How a process keeps the offered selection (asked where the offered selection is read).
  std::function<OfferedOwner(std::int32_t)> ownerKind = [](std::int32_t) { return OfferedOwner::retakes; };
};

// Where the accessible tree does not show an application's selection (it is not on the accessibility
// bus, or its selection is not in its focused element: a Tk or Swing text, a terminal, a page), the
// selection it offers without a keystroke (X11's PRIMARY) tells, while its take is current
// (offeredTakeIsCurrent): it owns PRIMARY by a take that no press of the user in it followed. The
// presses are watched for the monitor's whole life (the click that brings an application forward
// comes before it is observed). While a take is current the light follows what the application
// offers now, asked once a second: it still owns PRIMARY and offers text there (Tk keeps owning it
// after its selection is cleared, offering no text; a new selection while it owns it takes nothing
// new). Once the accessible tree has shown a selection of that application, it alone decides, since
// toolkits on the tree keep PRIMARY, with its old text, after their selection is cleared. No light
// comes from PRIMARY while captures would be refused (accessibility off). Only Tk's offer changes without
// a take; another owner's is looked at once after each take.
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
  // `input` gives the user's presses and `workspace` tells terminals, for the offered selection.
  static std::unique_ptr<AccessibilitySelectionMonitor> system(Accessibility& accessibility, Executor& main,
                                                               Pasteboard* offered = nullptr,
                                                               InputState* input = nullptr,
                                                               Workspace* workspace = nullptr);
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
  // A press of the user's, recorded for the process it went to.
  void pressed(const InputEvent& event);
  // Whether the observed application's take of the offered selection is current now.
  bool takeCurrent() const;
  void becomeIdle();
  // The offered selection was taken (or given up).
  void offeredBy(const Pasteboard::SelectionTake& take);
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
  // It owns PRIMARY (it took it during this observation, or owned it as the observation began):
  // what it offers is followed.
  bool offeredSeen_ = false;
  // When it took PRIMARY, where that was seen, and how it keeps it.
  std::optional<double> takenAt_;
  OfferedOwner ownerKind_ = OfferedOwner::retakes;
  // The take whose offer was last looked at.
  std::optional<double> lookedAtTake_;
  // The user's last presses, by the process they went to.
  std::map<std::int32_t, PressesIn> presses_;
  std::optional<PlatformRegistration> pressWatch_;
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
