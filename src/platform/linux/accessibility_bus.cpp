#include "platform/linux/accessibility_bus.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace glossweave::linux_desktop {

namespace {

// The root window's AT_SPI_BUS, which the bus's launcher publishes on X11 sessions.
std::optional<std::string> rootWindowAddress(const char* displayName) {
  Display* display = XOpenDisplay(displayName);
  if (display == nullptr) return std::nullopt;
  std::optional<std::string> address;
  const Atom name = XInternAtom(display, "AT_SPI_BUS", True);
  unsigned char* data = nullptr;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  if (name != None &&
      XGetWindowProperty(display, DefaultRootWindow(display), name, 0, 4096, False, XA_STRING, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 8 && items > 0)
    address.emplace(reinterpret_cast<const char*>(data), items);
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return address;
}

// What the session bus's org.a11y.Bus says the address is.
std::optional<std::string> launcherAddress(std::chrono::milliseconds bound) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(bound.count()), nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::optional<std::string> address;
  if (text != nullptr && *text != '\0') address = text;
  g_variant_unref(reply);
  return address;
}

// A D-Bus address value with its %XX escapes undone.
std::string unescaped(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      text.push_back(
          static_cast<char>(std::strtol(std::string(value.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      text.push_back(value[i]);
    }
  }
  return text;
}

// The local socket one address entry names ("unix:path=…" or "unix:abstract=…").
std::optional<std::pair<sockaddr_un, socklen_t>> localSocket(std::string_view entry) {
  if (!entry.starts_with("unix:")) return std::nullopt;
  entry.remove_prefix(5);
  while (!entry.empty()) {
    const std::size_t comma = entry.find(',');
    const std::string_view pair = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") continue;
    const std::string value = unescaped(pair.substr(equals + 1));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = key == "abstract";
    if (value.size() + (abstract ? 1 : 0) >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), value.data(), value.size());
    // A path ends with its NUL; an abstract name starts with one.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + 1);
    return std::pair{address, length};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> accessibilityBusAddress(const char* display, std::chrono::milliseconds bound) {
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set != nullptr && *set != '\0') return set;
  if (auto published = rootWindowAddress(display)) return published;
  return launcherAddress(bound);
}

bool busGreetsBefore(std::string_view address, std::chrono::steady_clock::time_point deadline) {
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    const std::string_view entry = address.substr(0, semicolon);
    address = semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
    const auto target = localSocket(entry);
    if (!target) continue;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // A daemon that is stopped still has its connections accepted by the kernel: only its answer
    // tells that it runs. The server answers a bare AUTH with the mechanisms it offers.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target->first), target->second) != 0) {
      ::close(fd);
      continue;
    }
    static constexpr char greeting[] = "\0AUTH\r\n";
    bool answered = false;
    if (::send(fd, greeting, sizeof greeting - 1, MSG_NOSIGNAL) ==
        static_cast<ssize_t>(sizeof greeting - 1)) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd reply{fd, POLLIN, 0};
        const int ready = ::poll(&reply, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
          char line[256];
          answered = ::recv(fd, line, sizeof line, MSG_DONTWAIT) > 0;
        }
        break;
      }
    }
    ::close(fd);
    return answered;
  }
  // Nothing that could be asked connected: a bus that is not there holds no client up (its
  // connection fails at once), and one of another transport cannot be asked here.
  return true;
}

}  // namespace glossweave::linux_desktop
