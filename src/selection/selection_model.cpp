/*
 * Gives selection issues their localised wording, turns exceptions back into issues and classifies
 * the field that holds the text. An issue's specific cause is looked at before its kind, whose
 * keys come from one shared table. An invalid source has no keys there and takes its title from
 * the translation error it carries.
 */
#include "selection/selection_model.h"

#include "localization/l10n.h"

namespace glossweave {

namespace {

struct IssueKeys {
  const char* title;
  const char* detail;
};

std::optional<IssueKeys> keysFor(SelectionIssue::Kind kind) {
  using Kind = SelectionIssue::Kind;
  switch (kind) {
    case Kind::permissionRequired:
      return IssueKeys{"selection.permission_title", "selection.permission_body"};
    case Kind::noSelection:
      return IssueKeys{"selection.empty_title", "selection.empty_body"};
    case Kind::unsupported:
      return IssueKeys{"selection.unsupported_title", "selection.unsupported_body"};
    case Kind::unavailable:
      return IssueKeys{"selection.unavailable_title", "selection.unavailable_body"};
    case Kind::protectedContent:
      return IssueKeys{"selection.protected_title", "selection.protected_body"};
    case Kind::clipboardUnavailable:
      return IssueKeys{"selection.clipboard_title", "selection.clipboard_body"};
    case Kind::invalidSource:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string SelectionIssue::title() const {
  // Only the permission title changes with a reason; an unavailable issue that has one keeps its
  // usual title and differs in the detail.
  if (reason_ && kind_ == Kind::permissionRequired)
    return L10n::string("selection.accessibility_off_title", "Localizable");
  if (auto keys = keysFor(kind_)) return L10n::string(keys->title, "Localizable");
  // An invalidSource issue built from the bare kind holds no error, so a plain exception stands in
  // to get a message.
  if (!error_) return TranslationError::userMessage(std::exception());
  return TranslationError::userMessage(*error_);
}

std::optional<std::string> SelectionIssue::detail() const {
  // The flags and the reason must come before the table: these issues share their kind with
  // ordinary ones and would get the general text.
  if (notSaved_) return L10n::string("selection.clipboard_unsaved_body", "Localizable");
  if (sourceClosed_) return L10n::string("selection.source_closed_body", "Localizable");
  if (reason_) return L10n::string(*reason_, "Localizable");
  if (auto keys = keysFor(kind_)) return L10n::string(keys->detail, "Localizable");
  return std::nullopt;
}

SelectionIssue selectionIssue(const std::exception_ptr& error) {
  try {
    // `error` must hold an exception; rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const SelectionAccessFailure& failure) {
    return failure.issue();
  } catch (...) {
    return SelectionIssue::Kind::unavailable;
  }
}

SelectionTextKind SelectionTextClassification::classify(std::string_view role,
                                                        std::optional<bool> valueWritable,
                                                        std::optional<bool> selectedTextWritable) {
  // One yes is enough, whatever the role; an unanswered question counts as no here.
  if (valueWritable.value_or(false) || selectedTextWritable.value_or(false))
    return SelectionTextKind::editable;
  if (role == "AXStaticText") return SelectionTextKind::readOnly;
  // Both answers are no by now, if both came. With false and no answer for another role, the
  // result is unknown, not readOnly.
  if (valueWritable && selectedTextWritable) return SelectionTextKind::readOnly;
  return SelectionTextKind::unknown;
}

}  // namespace glossweave
