#pragma once

// The popup library's status item in neutral terms (rectangles, callbacks), so that the delegate's
// ports need no Qt header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "platform/screens.h"
#include "selection/selection_model.h"

class QWidget;

namespace glossweave {

struct AnchorRects {
  Rect buttonFrame;
  Rect visibleFrame;
};

class StatusItemBridge {
 public:
  struct Callbacks {
    std::function<void(const AnchorRects&)> onReadSelection;
    std::function<void()> onMenuOpening;
    std::function<void(bool)> onMenuTracking;
    std::function<void(const AnchorRects&)> onReopen;
    std::function<void()> onSettings;
    std::function<void()> onUpdate;
    std::function<void()> onQuit;
  };
  static std::unique_ptr<StatusItemBridge> create(Executor& main, Callbacks callbacks);
  virtual ~StatusItemBridge() = default;
  virtual SelectionAvailability availability() const = 0;
  virtual void setAvailability(SelectionAvailability availability) = 0;
  virtual std::optional<AnchorRects> popupAnchor() const = 0;
  virtual void refreshLocalizedPresentation() = 0;
  // The menu's update entry: shown or hidden, enabled or not, and its title (kept when empty).
  virtual void setUpdateEntry(bool visible, bool enabled, const std::string& title) = 0;
  virtual bool isShown() const = 0;
  virtual bool isUnderPointer() const = 0;
};

}  // namespace glossweave
