/*
 * Sets up access to a private D-Bus session bus: its configuration file, client connections to it,
 * and a lookup of the default secret collection.
 */
#include "support/session_bus.h"

#include <gio/gio.h>

#include <fstream>

namespace glossweave::testing {

void writeSessionBusConfig(const std::filesystem::path& file, const std::string& address) {
  // The stream closes on return, so the file is complete before a daemon is started with it.
  std::ofstream config(file);
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>"
         << address
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

GDBusConnection* connectToBus(const std::string& address) {
  // Opens a separate connection instead of GLib's shared one; the message bus flag makes it
  // register with the bus for a unique name.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

std::string defaultSecretCollection(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      2000, nullptr, nullptr);
  // An error, the 2-second timeout or a missing service all give an empty string.
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  // The path is borrowed from the reply, so it is copied before the unref; "/" means that the
  // alias names no collection.
  g_variant_get(reply, "(&o)", &path);
  std::string result = path != nullptr && std::string(path) != "/" ? path : "";
  g_variant_unref(reply);
  return result;
}

}  // namespace glossweave::testing
