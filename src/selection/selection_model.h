#pragma once

// The vocabulary of watching and reading another application's selected text.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/task.h"
#include "base/uuid.h"
#include "core/domain/selection_text_kind.h"
#include "core/domain/translation_error.h"
#include "platform/accessibility.h"
#include "platform/workspace.h"
#include "selection/application_identity.h"

namespace glossweave {

enum class SelectionAvailability { idle, ready };

// Keeps the accessibility element where a selection was seen (and its window) alive for as long
// as any target refers to it. Immutable; shared between threads.
class AccessibilityTargetReference {
 public:
  AccessibilityTargetReference(AXElement element, AXElement window)
      : element_(std::move(element)), window_(std::move(window)) {}
  const AXElement& element() const { return element_; }
  // May be null.
  const AXElement& window() const { return window_; }

 private:
  AXElement element_;
  AXElement window_;
};

// Where a selection was seen or looked for. Equal by identifier and source; the accessibility
// reference takes no part in equality.
struct SelectionTarget {
  Uuid id;
  SourceApplicationID source;
  std::shared_ptr<const AccessibilityTargetReference> accessibility;

  // A new target (a new identifier) for a place.
  static SelectionTarget make(SourceApplicationID source,
                              std::shared_ptr<const AccessibilityTargetReference> accessibility = nullptr) {
    return SelectionTarget{Uuid::random(), source, std::move(accessibility)};
  }

  friend bool operator==(const SelectionTarget& a, const SelectionTarget& b) {
    return a.id == b.id && a.source == b.source;
  }
};

// Why a read gave no text.
class SelectionIssue {
 public:
  enum class Kind {
    invalidSource,
    permissionRequired,
    noSelection,
    unsupported,
    unavailable,
    protectedContent,
    clipboardUnavailable,
  };

  SelectionIssue(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): not for invalidSource
  static SelectionIssue invalidSource(TranslationError error) { return SelectionIssue(std::move(error)); }
  // A clipboardUnavailable issue for a clipboard whose content could not be saved before the copy
  // (too large, or its owner does not answer): nothing was copied, and trying again does not help
  // while that lasts. Plain clipboardUnavailable means the clipboard changed under the capture.
  static SelectionIssue clipboardNotSaved() {
    SelectionIssue issue(Kind::clipboardUnavailable);
    issue.notSaved_ = true;
    return issue;
  }

  // A permissionRequired issue whose cause is not the desktop's switch: accessibility is off because
  // `reasonKey` (a localisation key of a text saying why). Telling the user to turn accessibility on
  // would send them to a switch that is on already.
  static SelectionIssue accessibilityOff(std::string reasonKey) {
    SelectionIssue issue(Kind::permissionRequired);
    issue.reason_ = std::move(reasonKey);
    return issue;
  }
  // An unavailable issue whose cause was accessibility's own passing fault, not the application's:
  // `reasonKey` is a localisation key of a text saying so (and that trying again helps).
  static SelectionIssue unavailableBecause(std::string reasonKey) {
    SelectionIssue issue(Kind::unavailable);
    issue.reason_ = std::move(reasonKey);
    return issue;
  }
  // An unavailable issue for a capture whose application closed before its selection could be read.
  static SelectionIssue sourceClosed() {
    SelectionIssue issue(Kind::unavailable);
    issue.sourceClosed_ = true;
    return issue;
  }
  // The permissionRequired issue of this accessibility: with its reason when the switch is not it.
  template <typename AccessibilityType>
  static SelectionIssue accessibilityOffIn(AccessibilityType& accessibility) {
    if (auto reason = accessibility.offReason()) return accessibilityOff(std::move(*reason));
    return Kind::permissionRequired;
  }

  Kind kind() const { return kind_; }
  // The reason of an accessibilityOff() or unavailableBecause() issue.
  const std::optional<std::string>& accessibilityReason() const { return reason_; }
  // The refusal of an invalidSource issue.
  const std::optional<TranslationError>& error() const { return error_; }
  // Whether this is the clipboardNotSaved() issue.
  bool isClipboardNotSaved() const { return notSaved_; }
  // Whether this is the sourceClosed() issue.
  bool isSourceClosed() const { return sourceClosed_; }

  // Localised on every call, so they follow a change of the interface language.
  std::string title() const;
  std::optional<std::string> detail() const;

  friend bool operator==(const SelectionIssue& a, const SelectionIssue& b) {
    return a.kind_ == b.kind_ && a.error_ == b.error_ && a.notSaved_ == b.notSaved_ &&
           a.reason_ == b.reason_ && a.sourceClosed_ == b.sourceClosed_;
  }

 private:
  explicit SelectionIssue(TranslationError error) : kind_(Kind::invalidSource), error_(std::move(error)) {}
  Kind kind_;
  std::optional<std::string> reason_;
  std::optional<TranslationError> error_;
  bool notSaved_ = false;
  bool sourceClosed_ = false;
};

// The selected text, or why there is none.
class SelectionReadResult {
 public:
  static SelectionReadResult selected(std::string text) { return SelectionReadResult(std::move(text)); }
  static SelectionReadResult issue(SelectionIssue issue) { return SelectionReadResult(std::move(issue)); }

  bool isSelected() const { return std::holds_alternative<std::string>(value_); }
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const SelectionIssue* issue() const { return std::get_if<SelectionIssue>(&value_); }

  friend bool operator==(const SelectionReadResult&, const SelectionReadResult&) = default;

 private:
  explicit SelectionReadResult(std::variant<std::string, SelectionIssue> value) : value_(std::move(value)) {}
  std::variant<std::string, SelectionIssue> value_;
};

// What one capture returns.
struct SelectionReadOutcome {
  SourceApplicationID source;
  SelectionReadResult result;
  SelectionTextKind textKind = SelectionTextKind::unknown;
  friend bool operator==(const SelectionReadOutcome&, const SelectionReadOutcome&) = default;
};

// The error that carries an issue inside the reading side; it never leaves this subsystem.
class SelectionAccessFailure : public std::exception {
 public:
  explicit SelectionAccessFailure(SelectionIssue issue) : issue_(std::move(issue)) {}
  const SelectionIssue& issue() const { return issue_; }
  const char* what() const noexcept override { return "selection access failure"; }

 private:
  SelectionIssue issue_;
};

// The one conversion rule: a SelectionAccessFailure gives its issue, anything else (a cancellation
// too) `unavailable`.
SelectionIssue selectionIssue(const std::exception_ptr& error);

// The selection reader the session holds. Failures are results, never errors.
class SelectionReading {
 public:
  virtual ~SelectionReading() = default;
  virtual Task<std::optional<SelectionReadOutcome>> readSelection(SelectionTarget target,
                                                                  bool allowsActivation) = 0;
  virtual Task<SelectionReadResult> readSelection(SourceApplicationID source) = 0;
};

// Whether selected text sits in an editable field. Absent flags mean the question went unanswered.
struct SelectionTextClassification {
  static SelectionTextKind classify(std::string_view role, std::optional<bool> valueWritable,
                                    std::optional<bool> selectedTextWritable);
};

struct SelectionPermission {
  // Opens the desktop's accessibility permission settings.
  static void openSettings(Workspace& workspace) { workspace.openAccessibilitySettings({}); }
};

}  // namespace glossweave
