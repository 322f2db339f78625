/*
 * Reads two desktop settings: whether animations are wanted, from the GTK settings files, and
 * whether the assistive technologies switch is on, over the D-Bus session bus. One-off questions
 * open a bus connection and close it again, while AssistiveTechnologiesSwitch keeps one connection
 * and the last answer. Its callers get that answer at once and a stale one is renewed through the
 * `elsewhere_` callable, so only a call made before there is an answer waits for the bus.
 */
#include "platform/linux/linux_desktop_preferences.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "base/ascii.h"
#include "base/user_folders.h"

namespace glossweave {

namespace {

constexpr const char* kGtkFolders[] = {"gtk-4.0", "gtk-3.0"};
// A settings file is a few lines; more than this is not read.
constexpr std::size_t kSettingsFileBound = 64 * 1024;
constexpr int kSwitchTimeoutMilliseconds = 500;

// Gives nothing only when the file cannot be opened. A read error ends the loop and returns what
// was read so far, and a longer file is cut at 65536 bytes.
std::optional<std::string> readBounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kSettingsFileBound, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(length);
  return text;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Section headings are ignored and the last recognised value wins: "gtk-enable-animations = 0"
// followed by "gtk-enable-animations=maybe" still gives false. No recognised value gives nothing,
// which lets the caller try another file.
std::optional<bool> gtkAnimationsEnabled(std::string_view settingsText) {
  std::optional<bool> result;
  while (!settingsText.empty()) {
    const auto end = settingsText.find('\n');
    const std::string_view line = settingsText.substr(0, end);
    settingsText = end == std::string_view::npos ? std::string_view() : settingsText.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trimmed(line.substr(0, equals)) != "gtk-enable-animations") continue;
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (ascii::equalsIgnoringCase(value, "false") || value == "0")
      result = false;
    else if (ascii::equalsIgnoringCase(value, "true") || value == "1")
      result = true;
  }
  return result;
}

// The first file that holds a recognised value decides, so gtk-3.0 counts only when gtk-4.0 is
// missing or silent. The setting says animations are on, hence the negation.
bool LinuxDesktopPreferences::reducedMotion() {
  const std::string config = userConfigFolder().string();
  for (const char* folder : kGtkFolders) {
    const auto text = readBounded(config + "/" + folder + "/settings.ini");
    if (!text) continue;
    if (auto enabled = gtkAnimationsEnabled(*text)) return !*enabled;
  }
  return false;
}

// Gives five paths, the configuration folder and then each GTK folder with its file, without
// checking that they exist.
std::vector<std::string> LinuxDesktopPreferences::watchedPaths() {
  const std::string config = userConfigFolder().string();
  std::vector<std::string> paths{config};
  for (const char* folder : kGtkFolders) {
    paths.push_back(config + "/" + folder);
    paths.push_back(config + "/" + folder + "/settings.ini");
  }
  return paths;
}

// Waits up to 500 ms for the answer and may start the service that gives it; no bus, an error or a
// time-out all read as off.
bool LinuxDesktopPreferences::assistiveTechnologiesEnabled() {
  GDBusConnection* bus = linux_desktop::openSessionBus();
  if (bus == nullptr) return false;
  const bool enabled = linux_desktop::readAssistiveTechnologiesSwitch(bus, kSwitchTimeoutMilliseconds, true);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return enabled;
}

// Makes a private connection instead of the process-wide one from g_bus_get_sync, so the caller
// may close it without cutting off other users. The caller owns the result, which is null on
// failure.
GDBusConnection* linux_desktop::openSessionBus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

bool linux_desktop::turnOnAssistiveTechnologies(int timeoutMilliseconds) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeoutMilliseconds, nullptr, nullptr);
  // This connection is shared by the whole process: drop the reference, but do not close it.
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

namespace linux_desktop {
namespace {
constexpr int kSwitchQuestionMilliseconds = 250;
constexpr auto kSwitchAnswerLifetime = std::chrono::milliseconds(500);
constexpr int kSwitchUnknown = 0, kSwitchOff = 1, kSwitchOn = 2;
}  // namespace

AssistiveTechnologiesSwitch::AssistiveTechnologiesSwitch(Elsewhere elsewhere)
    : elsewhere_(std::move(elsewhere)) {}

AssistiveTechnologiesSwitch::~AssistiveTechnologiesSwitch() {
  if (session_ != nullptr) {
    g_dbus_connection_close_sync(session_, nullptr, nullptr);
    g_object_unref(session_);
  }
}

void AssistiveTechnologiesSwitch::connect() {
  std::lock_guard lock(mutex_);
  if (session_ == nullptr) session_ = openSessionBus();
}

// Runs on whichever thread calls it, and the mutex guards only session_. A time-out leaves state_
// as it was, so a known answer survives a slow bus; having no bus at all records off.
bool AssistiveTechnologiesSwitch::ask() {
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (session_ != nullptr && g_dbus_connection_is_closed(session_)) {
      g_object_unref(session_);
      session_ = nullptr;
    }
    if (session_ == nullptr) session_ = openSessionBus();
    // The extra reference keeps the connection alive during the question, which runs outside the
    // lock, even if another thread finds it closed and replaces it.
    if (session_ != nullptr) bus = G_DBUS_CONNECTION(g_object_ref(session_));
  }
  std::optional<bool> answer = false;
  if (bus != nullptr) {
    answer = askAssistiveTechnologiesSwitch(bus, kSwitchQuestionMilliseconds, false);
    g_object_unref(bus);
  }
  // Set before state_, because last() loads state_ first: once it sees a known state, the time is
  // there too.
  askedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
  if (answer) state_ = *answer ? kSwitchOn : kSwitchOff;
  return state_.load() == kSwitchOn;
}

// Waits only while no answer is known. Later an answer 600 ms old is still returned at once, and a
// refresh is queued whose result a following call sees.
bool AssistiveTechnologiesSwitch::last() {
  const int state = state_.load();
  if (state == kSwitchUnknown) return ask();
  const auto age = std::chrono::steady_clock::now().time_since_epoch().count() - askedAt_.load();
  // The age must be tested first: exchange() sets the flag, and with a fresh answer no job would
  // exist to clear it. The exchange also keeps a second caller from queueing another refresh
  // meanwhile.
  if (age >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSwitchAnswerLifetime).count() &&
      !refreshing_.exchange(true)) {
    // The flag is cleared when the job goes, asked or dropped unrun.
    std::shared_ptr<void> clear(nullptr, [this](void*) { refreshing_ = false; });
    // The job's copy of `clear` holds the flag up until the job is destroyed. The job also uses
    // this object, which must outlive it.
    elsewhere_([this, clear] { ask(); });
  }
  return state == kSwitchOn;
}

bool AssistiveTechnologiesSwitch::answered() const {
  return state_.load() != kSwitchUnknown;
}

// Success is recorded as an answer, so last() says on without asking again; a failure leaves the
// known state untouched.
bool AssistiveTechnologiesSwitch::turnOn() {
  if (!turnOnAssistiveTechnologies(kSwitchQuestionMilliseconds)) return false;
  askedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
  state_ = kSwitchOn;
  return true;
}

}  // namespace linux_desktop

bool linux_desktop::readAssistiveTechnologiesSwitch(GDBusConnection* bus, int timeoutMilliseconds,
                                                    bool mayStartLauncher) {
  return askAssistiveTechnologiesSwitch(bus, timeoutMilliseconds, mayStartLauncher).value_or(false);
}

// Three outcomes: the switch's value, false when the call fails (for instance when no service
// answers to the name), and nothing on a time-out, which tells nothing about the switch. Without
// mayStartLauncher the bus does not start the service just for this question.
std::optional<bool> linux_desktop::askAssistiveTechnologiesSwitch(GDBusConnection* bus,
                                                                  int timeoutMilliseconds,
                                                                  bool mayStartLauncher) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
      mayStartLauncher ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMilliseconds,
      nullptr, &error);
  if (reply == nullptr) {
    const bool timedOut = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (error != nullptr) g_error_free(error);
    if (timedOut) return std::nullopt;
    return false;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  // The property comes wrapped in a variant whose content may be of another type; reading that as
  // a boolean would be an error in GLib, so it counts as off.
  const bool enabled =
      boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
  if (boxed != nullptr) g_variant_unref(boxed);
  g_variant_unref(reply);
  return enabled;
}

}  // namespace glossweave
