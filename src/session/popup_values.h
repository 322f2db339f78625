#pragma once

// The plain values the translation session hands to the popup and status item, and gets back from
// them: what the popup must do, one presentation of it, where it hangs, the notices shown instead of a
// conversation, a captured selection on its way into a conversation, the session's phase and the
// reasons that block automatic restoration. Values only: construction and equality.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/uuid.h"
#include "core/domain/selection_text_kind.h"
#include "platform/screens.h"
#include "selection/application_identity.h"
#include "selection/selection_model.h"

namespace glossweave {

// Why the popup is shown.
enum class PopupDisplayMode {
  invocation,     // the user asked: a click, the menu's reopen entry, what a capture produced
  restoration,    // shown again by itself when the user returns to the conversation's application
  selectionRead,  // the reading notice while a capture runs
};

// What a presentation shows: a conversation or a selection notice, by identifier.
class PopupContent {
 public:
  enum class Kind { conversation, selectionNotice };

  static PopupContent conversation(Uuid id) { return PopupContent(Kind::conversation, id); }
  static PopupContent selectionNotice(Uuid id) { return PopupContent(Kind::selectionNotice, id); }

  Kind kind() const { return kind_; }
  const Uuid& id() const { return id_; }
  bool isConversation() const { return kind_ == Kind::conversation; }
  bool isSelectionNotice() const { return kind_ == Kind::selectionNotice; }
  // The conversation's identifier; none for a notice.
  std::optional<Uuid> conversationID() const { return isConversation() ? std::optional(id_) : std::nullopt; }
  // The notice's identifier; none for a conversation.
  std::optional<Uuid> noticeID() const { return isSelectionNotice() ? std::optional(id_) : std::nullopt; }

  friend bool operator==(const PopupContent&, const PopupContent&) = default;

 private:
  PopupContent(Kind kind, Uuid id) : kind_(kind), id_(id) {}
  Kind kind_;
  Uuid id_;
};

// One presentation of the popup. The window keeps the ticket it shows and hands the same value back
// with every report, so the session can tell stale reports from current ones.
struct PopupPresentationTicket {
  PopupContent content = PopupContent::conversation(Uuid());
  // The coordinator's presentation revision when it was made; current only while it still equals it.
  std::uint64_t revision = 0;
  // The revision of the activity snapshot the presentation was made for.
  std::uint64_t activityRevision = 0;
  PopupDisplayMode mode = PopupDisplayMode::invocation;

  friend bool operator==(const PopupPresentationTicket&, const PopupPresentationTicket&) = default;
};

// What the popup must do: show a ticket, nothing, or hide.
class PopupEffect {
 public:
  enum class Kind { show, none, hide };

  static PopupEffect show(PopupPresentationTicket ticket) { return PopupEffect(std::move(ticket)); }
  static PopupEffect none() { return PopupEffect(Kind::none); }
  static PopupEffect hide() { return PopupEffect(Kind::hide); }

  Kind kind() const { return kind_; }
  bool isShow() const { return kind_ == Kind::show; }
  bool isNone() const { return kind_ == Kind::none; }
  bool isHide() const { return kind_ == Kind::hide; }
  // The ticket of a `show`.
  const std::optional<PopupPresentationTicket>& ticket() const { return ticket_; }

  friend bool operator==(const PopupEffect&, const PopupEffect&) = default;

 private:
  explicit PopupEffect(Kind kind) : kind_(kind) {}
  explicit PopupEffect(PopupPresentationTicket ticket) : kind_(Kind::show), ticket_(std::move(ticket)) {}
  Kind kind_;
  std::optional<PopupPresentationTicket> ticket_;
};

// Where the popup hangs: the status button's frame and the visible frame of its screen, in screen
// coordinates.
struct PopupAnchor {
  Rect buttonFrame;
  Rect visibleFrame;

  friend bool operator==(const PopupAnchor& a, const PopupAnchor& b) {
    return sameRect(a.buttonFrame, b.buttonFrame) && sameRect(a.visibleFrame, b.visibleFrame);
  }

 private:
  static bool sameRect(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  }
};

// A notice the popup shows instead of a conversation: a selection issue, or the reading notice.
struct SelectionNotice {
  // `issue` present: a capture failed or could not start; absent: the reading notice.
  class Content {
   public:
    static Content issue(SelectionIssue issue) { return Content(std::move(issue)); }
    static Content reading() { return Content(std::nullopt); }

    bool isReading() const { return !issue_.has_value(); }
    bool isIssue() const { return issue_.has_value(); }
    const std::optional<SelectionIssue>& issue() const { return issue_; }

    friend bool operator==(const Content&, const Content&) = default;

   private:
    explicit Content(std::optional<SelectionIssue> issue) : issue_(std::move(issue)) {}
    std::optional<SelectionIssue> issue_;
  };

  Uuid id;
  Content content = Content::reading();
  // The frontmost application and its revision when the notice was made.
  ApplicationActivitySnapshot activity;

  friend bool operator==(const SelectionNotice&, const SelectionNotice&) = default;
};

// A captured selection on its way into a conversation. Made only by the capture's completion.
struct SelectionInvocation {
  std::string text;
  SourceApplicationID sourceApplication;
  // The revision of the activity snapshot taken when the capture completed.
  std::uint64_t activityRevision = 0;
  // The frontmost application when the capture completed.
  std::optional<ActiveApplication> presentationApplication;
  SelectionTextKind textKind = SelectionTextKind::unknown;
};

// The session's observable summary of what it shows.
class SessionPhase {
 public:
  enum class Kind { reading, conversation, notice, closed };

  static SessionPhase reading(bool showingNotice) { return SessionPhase(Kind::reading, showingNotice); }
  static SessionPhase conversation(Uuid id) { return SessionPhase(id); }
  static SessionPhase notice(SelectionIssue issue) { return SessionPhase(std::move(issue)); }
  static SessionPhase closed() { return SessionPhase(Kind::closed, false); }

  Kind kind() const { return kind_; }
  // For `reading`: whether the reading notice is shown.
  bool showingNotice() const { return showingNotice_; }
  // For `conversation`: the context's identifier.
  const std::optional<Uuid>& conversationID() const { return conversation_; }
  // For `notice`: the issue shown.
  const std::optional<SelectionIssue>& issue() const { return issue_; }

  friend bool operator==(const SessionPhase&, const SessionPhase&) = default;

 private:
  SessionPhase(Kind kind, bool showingNotice) : kind_(kind), showingNotice_(showingNotice) {}
  explicit SessionPhase(Uuid id) : kind_(Kind::conversation), conversation_(id) {}
  explicit SessionPhase(SelectionIssue issue) : kind_(Kind::notice), issue_(std::move(issue)) {}
  Kind kind_;
  bool showingNotice_ = false;
  std::optional<Uuid> conversation_;
  std::optional<SelectionIssue> issue_;
};

// Why automatic restoration is suspended.
enum class PopupSuspensionReason { authorization, selectionCapture, userDismissal };

}  // namespace glossweave

template <>
struct std::hash<glossweave::PopupDisplayMode> {
  std::size_t operator()(glossweave::PopupDisplayMode mode) const noexcept {
    return std::hash<int>{}(static_cast<int>(mode));
  }
};

template <>
struct std::hash<glossweave::PopupSuspensionReason> {
  std::size_t operator()(glossweave::PopupSuspensionReason reason) const noexcept {
    return std::hash<int>{}(static_cast<int>(reason));
  }
};
