#pragma once

// Scripted scenarios of the translation session: the real session store, context coordinator,
// translation stores and provider coordinator (over the scripted back-ends of the connection tests),
// a gated fake reader, a frontmost-application snapshot the test moves, the manual executor's virtual
// clocks, and a recorder of every effect and callback in the order they happen.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/coordinator/coordinator_fixture.h"
#include "session/app_session_store.h"

namespace glossweave::testing {

using namespace std::chrono_literals;

// Reads whatever the test scripted, each read waiting at its gate when it has one.
class GatedReader final : public SelectionReading {
 public:
  struct Read {
    SelectionTarget target;
    bool allowsActivation = false;
  };
  struct Script {
    std::optional<SelectionReadOutcome> outcome;
    std::optional<Gate> gate;
  };

  void enqueue(std::optional<SelectionReadOutcome> outcome, std::optional<Gate> gate = std::nullopt) {
    scripts_.push_back({std::move(outcome), std::move(gate)});
  }

  Task<std::optional<SelectionReadOutcome>> readSelection(SelectionTarget target,
                                                          bool allowsActivation) override {
    reads.push_back({target, allowsActivation});
    Script script;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    return play(std::move(script));
  }
  Task<SelectionReadResult> readSelection(SourceApplicationID) override {
    co_return SelectionReadResult::issue(SelectionIssue::Kind::unsupported);
  }

  std::vector<Read> reads;

 private:
  static Task<std::optional<SelectionReadOutcome>> play(Script script) {
    if (script.gate) co_await script.gate->wait();
    co_return script.outcome;
  }
  std::deque<Script> scripts_;
};

inline SourceApplicationID app(std::int32_t pid) {
  return SourceApplicationID{pid, WallTime(std::chrono::seconds(1'700'000'000 + pid))};
}

inline SelectionReadOutcome selected(SourceApplicationID source, std::string text,
                                     SelectionTextKind kind = SelectionTextKind::readOnly) {
  return SelectionReadOutcome{source, SelectionReadResult::selected(std::move(text)), kind};
}

inline SelectionReadOutcome issue(SourceApplicationID source, SelectionIssue issue) {
  return SelectionReadOutcome{source, SelectionReadResult::issue(std::move(issue)),
                              SelectionTextKind::unknown};
}

// One thing the session did towards the shell.
struct Event {
  enum class Kind { effect, availability, observe, refresh, retain, permissionSettings, resetSources };
  Kind kind;
  std::optional<PopupEffect> effect;
  std::optional<PopupAnchor> anchor;
  std::optional<SelectionAvailability> availability;
  std::optional<ApplicationActivitySnapshot> activity;
  std::optional<SourceApplicationID> source;
};

class SessionTest : public CoordinatorTest {
 protected:
  const SourceApplicationID editor = app(41);
  const SourceApplicationID browser = app(42);
  const PopupAnchor anchor{{1500, 0, 24, 24}, {0, 24, 1920, 1056}};

  SessionTest() {
    activity = {ActiveApplication::source(editor), 1};
    session = std::make_unique<AppSessionStore>(
        executor, *coordinator, reader, [this] { return activity; }, AppSessionStore::kReadingNoticeDelay);
    session->onPopupEffect = [this](const PopupEffect& effect, const std::optional<PopupAnchor>& where) {
      events.push_back({Event::Kind::effect, effect, where, {}, {}, {}});
      // The window shows a ticket at once, as long as the session still accepts it.
      if (effect.isShow() && windowReports && session->acceptsPresentation(*effect.ticket(), activity)) {
        session->popupVisibilityChanged(*effect.ticket(), true);
      }
    };
    session->onAvailabilityChanged = [this](SelectionAvailability availability) {
      events.push_back({Event::Kind::availability, {}, {}, availability, {}, {}});
    };
    session->onObserveSelection = [this](const ApplicationActivitySnapshot& observed) {
      events.push_back({Event::Kind::observe, {}, {}, {}, observed, {}});
      if (auto source = observed.application.sourceID(); source && terminated.contains(*source)) {
        session->sourceTerminated(*source);  // the shell reports a source that already quit
      }
    };
    session->onRefreshSelection = [this] { events.push_back({Event::Kind::refresh, {}, {}, {}, {}, {}}); };
    session->onRetainSource = [this](const SourceApplicationID& source) {
      events.push_back({Event::Kind::retain, {}, {}, {}, {}, source});
      if (!terminated.contains(source)) return true;
      session->sourceTerminated(source);
      return false;
    };
    session->onOpenPermissionSettings = [this] {
      events.push_back({Event::Kind::permissionSettings, {}, {}, {}, {}, {}});
    };
    session->onResetConversationSources = [this] {
      events.push_back({Event::Kind::resetSources, {}, {}, {}, {}, {}});
    };
    session->onCopyToPasteboard = [this](const std::string& text) {
      copies.push_back(text);
      return true;
    };
    // The shell's wiring of the provider coordinator's events.
    coordinator->setOnReady([this](const ConnectionID&) { session->resumePendingTranslations(); });
    coordinator->setOnConnectionChanged([this](const ConnectionID& id, bool preservingPendingInput) {
      session->connectionChanged(id, preservingPendingInput);
    });
    coordinator->setOnAuthorizationChanged([this](bool active) { session->authorizationChanged(active); });
    session->startSelectionObservation();
    events.clear();
  }

  ~SessionTest() override {
    session.reset();
    executor.runUntilIdle();
  }

  // ChatGPT signed in and ready, with its model.
  void connectChatGPT() {
    signInChatGPT();
    executor.runUntilIdle();
    ASSERT_TRUE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
  }

  void switchTo(ApplicationActivitySnapshot next) {
    activity = next;
    session->applicationActivityChanged(next);
  }
  ApplicationActivitySnapshot front(const SourceApplicationID& source) {
    return {ActiveApplication::source(source), activity.revision + 1};
  }

  // The effects recorded since the last call, without the other events.
  std::vector<PopupEffect> takeEffects() {
    std::vector<PopupEffect> effects;
    for (const auto& event : events)
      if (event.kind == Event::Kind::effect) effects.push_back(*event.effect);
    events.clear();
    return effects;
  }
  std::vector<std::optional<PopupAnchor>> anchors() const {
    std::vector<std::optional<PopupAnchor>> result;
    for (const auto& event : events)
      if (event.kind == Event::Kind::effect) result.push_back(event.anchor);
    return result;
  }
  std::vector<SelectionAvailability> availabilityReports() const {
    std::vector<SelectionAvailability> result;
    for (const auto& event : events)
      if (event.kind == Event::Kind::availability) result.push_back(*event.availability);
    return result;
  }

  // Makes the editor's selection ready and reads `text` from it through a click; the capture
  // completes at once (before the reading notice).
  Uuid captureFrom(const SourceApplicationID& source, const std::string& text) {
    if (!(activity.application == ActiveApplication::source(source))) switchTo(front(source));
    session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(source));
    reader->enqueue(selected(source, text));
    session->statusIconClicked(anchor);
    executor.runUntilIdle();
    EXPECT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
    return session->phase().conversationID().value_or(Uuid());
  }

  static bool isShow(const PopupEffect& effect, PopupDisplayMode mode,
                     std::optional<Uuid> content = std::nullopt) {
    return effect.isShow() && effect.ticket()->mode == mode &&
           (!content || effect.ticket()->content.id() == *content);
  }

  ApplicationActivitySnapshot activity;
  std::shared_ptr<GatedReader> reader = std::make_shared<GatedReader>();
  std::unique_ptr<AppSessionStore> session;
  std::vector<Event> events;
  std::vector<std::string> copies;
  std::unordered_set<SourceApplicationID> terminated;
  bool windowReports = true;
};

}  // namespace glossweave::testing
