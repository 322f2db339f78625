#pragma once

// The Qt windows of the popup library in neutral terms (rectangles, numbers, strings), so that the
// session's values and the popup library's own geometry values never meet in one translation unit.
// TEMPORARY: the popup host being built on the popup side replaces PopupPanelBridge's plain text
// content with the real conversation view; StatusItemBridge stays.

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
  virtual bool isShown() const = 0;
  virtual bool isUnderPointer() const = 0;
};

class PopupPanelBridge {
 public:
  enum class Mode { invocation, restoration, selectionRead };
  struct Callbacks {
    std::function<void(std::uint64_t token)> onDismiss;
    std::function<void(std::uint64_t token)> onFocus;
    std::function<void(std::uint64_t token)> onDiscard;
    std::function<void(std::uint64_t token, bool visible)> onVisibilityChanged;
    std::function<void()> onSubmit;
    std::function<void()> onCopy;
  };
  static std::unique_ptr<PopupPanelBridge> create(Executor& main, Callbacks callbacks);
  virtual ~PopupPanelBridge() = default;
  // `content` identifies what is shown: the same content shown again as an invocation stays on screen.
  virtual void show(std::uint64_t token, Mode mode, std::string content,
                    std::function<std::optional<AnchorRects>()> anchor, std::function<bool()> isCurrent) = 0;
  virtual void hide(const char* reason) = 0;
  virtual std::int64_t windowNumber() const = 0;
  // The text the panel shows.
  virtual void setText(const std::string& text) = 0;
  virtual bool isUnderPointer() const = 0;
};

}  // namespace glossweave
