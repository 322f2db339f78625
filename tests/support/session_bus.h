#pragma once

// Pieces shared by the test programs' private D-Bus session buses (the keyring's, the test desktop's).

#include <filesystem>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace glossweave::testing {

// Writes a dbus-daemon configuration for a session bus listening on `address` (a "unix:path=..."
// address), without service activation: only what a test starts runs on it.
void writeSessionBusConfig(const std::filesystem::path& file, const std::string& address);

// A new connection to the bus at `address`, or null. The caller unrefs it.
GDBusConnection* connectToBus(const std::string& address);

// The object path of the Secret Service's default collection on `connection`, or "" while there is none.
std::string defaultSecretCollection(GDBusConnection* connection);

}  // namespace glossweave::testing
