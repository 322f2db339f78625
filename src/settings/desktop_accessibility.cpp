#include "settings/desktop_accessibility.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStandardPaths>

#include <cstdio>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace glossweave {

bool isDesktopAccessibilityEnabled() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage request = QDBusMessage::createMethodCall(
      QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  request << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
  const QDBusMessage reply = bus.call(request, QDBus::Block, 500);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
  return value.typeId() == QMetaType::Bool && value.toBool();
}

Task<bool> checkDesktopAccessibility() {
  co_return co_await onWorker(&isDesktopAccessibilityEnabled);
}

bool openDesktopAccessibilitySettings() {
  struct Candidate {
    const char* program;
    const char* argument;
  };
  static constexpr Candidate kCandidates[] = {
      {"gnome-control-center", "universal-access"},
      {"systemsettings", "kcm_access"},
      {"xfce4-accessibility-settings", nullptr},
  };
  for (const Candidate& candidate : kCandidates) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
    if (path.isEmpty()) continue;
    std::vector<std::string> arguments;
    if (candidate.argument) arguments.emplace_back(candidate.argument);
    // Started as every program of ours is: standard descriptors only, never through a shell.
    if (auto started = spawnDetached(path.toStdString(), arguments))
      return true;
    else
      std::fprintf(stderr, "glossweave: %s\n", started.error().c_str());
  }
  return false;
}

}  // namespace glossweave
