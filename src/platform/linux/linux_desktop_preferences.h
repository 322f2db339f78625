#pragma once

// The desktop's preferences on Linux: GTK's settings file for animations, the session bus for
// AT-SPI's switch. Needs neither X11 nor libatspi, so the interface libraries use it for their
// defaults without linking the rest of the desktop.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_preferences.h"

typedef struct _GDBusConnection GDBusConnection;

namespace glossweave {

class LinuxDesktopPreferences final : public DesktopPreferences {
 public:
  // Animations are off when "gtk-enable-animations" is false in the first of the GTK 4 and GTK 3
  // settings files (under $XDG_CONFIG_HOME, else ~/.config) that names it.
  bool reducedMotion() override;
  // The configuration folder (for a GTK folder made later), then each GTK folder and its settings file.
  std::vector<std::string> watchedPaths() override;
  // Asked over a session bus connection of its own, made for the question and closed after it, so
  // that a bus that goes away never ends the program (as the shared connection's exit-on-close would).
  bool assistiveTechnologiesEnabled() override;
};

// Reads "gtk-enable-animations" from a GTK settings.ini text; nothing when the key is absent.
std::optional<bool> gtkAnimationsEnabled(std::string_view settingsText);

namespace linux_desktop {
// A connection to the session bus of its own (not the process's shared one, whose exit-on-close ends
// the program when the bus goes away), or none when there is no session bus. The caller unrefs it.
GDBusConnection* openSessionBus();
// Asks the accessibility bus launcher on the session bus `bus` for org.a11y.Status.IsEnabled. False
// when there is no launcher; nothing when no answer came within the time-out. `mayStartLauncher` lets
// the bus start a launcher that is not running yet.
std::optional<bool> askAssistiveTechnologiesSwitch(GDBusConnection* bus, int timeoutMilliseconds,
                                                   bool mayStartLauncher);
// Turns org.a11y.Status.IsEnabled on over the process's shared session bus connection; true once the
// launcher took it.
bool turnOnAssistiveTechnologies(int timeoutMilliseconds);
// AT-SPI's switch as a program keeps asking it, about ten times a capture: over one session bus
// connection of its own, kept (made again once it closed), since making one takes several round
// trips with the bus daemon (up to 25 ms on a loaded desktop) while the question alone is one; and
// not the shared connection, whose exit-on-close would end the program when the bus goes away.
// Questions are bounded by 250 ms; one left unanswered keeps the last answer (a busy launcher does
// not turn accessibility off). Thread-safe.
class AssistiveTechnologiesSwitch {
 public:
  // Runs a question elsewhere (a thread that may wait on the bus); the job may be dropped unrun.
  using Elsewhere = std::function<void(std::function<void()> job)>;
  explicit AssistiveTechnologiesSwitch(Elsewhere elsewhere);
  ~AssistiveTechnologiesSwitch();
  AssistiveTechnologiesSwitch(const AssistiveTechnologiesSwitch&) = delete;
  AssistiveTechnologiesSwitch& operator=(const AssistiveTechnologiesSwitch&) = delete;

  // Makes the connection now, ahead of the first question.
  void connect();
  // Asks now and records the answer; the last answer when none came in time.
  bool ask();
  // The last answer at once, once there is one; one older than 0.5 s is asked again elsewhere, so a
  // slow launcher never holds the caller. Before the first answer the caller asks and waits.
  bool last();
  // Whether an answer was recorded.
  bool answered() const;
  // Turns the switch on; once the launcher took it, that is the switch's answer from now on.
  bool turnOn();

 private:
  Elsewhere elsewhere_;
  std::atomic<int> state_{0};  // 0 unknown, 1 off, 2 on
  std::atomic<std::chrono::steady_clock::rep> askedAt_{0};
  std::atomic<bool> refreshing_{false};
  std::mutex mutex_;
  GDBusConnection* session_ = nullptr;
};

// The same, false also when no answer came in time.
bool readAssistiveTechnologiesSwitch(GDBusConnection* bus, int timeoutMilliseconds, bool mayStartLauncher);
}  // namespace linux_desktop

}  // namespace glossweave
