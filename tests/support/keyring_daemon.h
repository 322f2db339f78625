#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/test_paths.h"

namespace glossweave::testing {

// A private Secret Service for tests: a D-Bus session bus of its own and a gnome-keyring-daemon on it,
// with HOME and the XDG folders in a temporary folder, the "login" collection created and unlocked
// with a test password, and no display. Starting it points this process's session bus
// (DBUS_SESSION_BUS_ADDRESS) at the private bus, so start it before the first keyring call of the
// process and keep one per process. Both daemons are stopped when the object goes away.
class KeyringDaemon {
 public:
  explicit KeyringDaemon(std::string password = "glossweave-test-password");
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // False when the daemons could not be started (the reason is in error()).
  bool isRunning() const { return running_; }
  const std::string& error() const { return error_; }
  const std::string& busAddress() const { return busAddress_; }

  // Locks the default collection, as the desktop does when the screen locks; no prompt is involved.
  bool lockDefaultCollection();
  // Whether the default collection is locked.
  bool isDefaultCollectionLocked();
  // Unlocks the default collection with the test password, without a prompt.
  bool unlockDefaultCollection();

  // Stops the keyring process (SIGSTOP) so that it stays on the bus but answers nothing, as a hung
  // keyring does; resumeKeyring() lets it go on.
  bool pauseKeyring();
  bool resumeKeyring();

 private:
  bool start(const std::string& password);
  void stop();

  std::string password_;
  TemporaryDirectory home_;
  std::string busAddress_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  bool running_ = false;
  std::string error_;
};

}  // namespace glossweave::testing
