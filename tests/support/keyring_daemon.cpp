/*
 * Runs a private D-Bus bus and a gnome-keyring-daemon on it as child processes, with their files
 * and environment under one temporary folder. The constructor goes through the whole start: the
 * bus, then the keyring with its password on standard input, then polling until a default secret
 * collection exists, and last the change to this process's own environment. Locking, unlocking and
 * reading the lock state each open a fresh connection, make synchronous Secret Service calls with
 * a time limit and close it again. Pausing and resuming work by signals to the keyring process,
 * and stopping ends the keyring before the bus it talks to.
 */
#include "support/keyring_daemon.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/session_bus.h"

extern char** environ;

namespace glossweave::testing {
namespace {

using namespace std::chrono_literals;

// What spawnProgram() hands back: pid is -1 when the program did not start. stdinWrite is -1
// without a pipe; otherwise the caller owns it and must close it to give the child its end of
// input.
struct Spawned {
  pid_t pid = -1;
  int stdinWrite = -1;
};

// Starts a program with an argument vector and an environment of its own; its output is dropped.
Spawned spawnProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     bool withStdin) {
  // posix_spawnp wants null-terminated arrays of char pointers. They point into the caller's
  // strings, which outlive the call.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  // With O_CLOEXEC the child keeps just the copy made on descriptor 0. If it inherited the write
  // end too, it would never see the end of its input.
  if (withStdin && pipe2(pipeFds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  Spawned spawned;
  // The pid is unspecified after a failed spawn, so it is set back to the value that terminate()
  // skips.
  if (posix_spawnp(&spawned.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) spawned.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The read end now belongs to the child alone.
  if (pipeFds[0] >= 0) close(pipeFds[0]);
  spawned.stdinWrite = pipeFds[1];
  return spawned;
}

// Asks with SIGTERM and polls for up to about 2 seconds (200 times 10 ms), then kills. The pid
// becomes -1 once reaped, so a second call does nothing. The guard matters because kill() with 0
// or -1 would signal a whole group or every process it may reach.
void terminate(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // SIGKILL also ends a process stopped by pauseKeyring(), for which SIGTERM just stays pending.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

// Does not throw: after a failed start, whatever already runs is stopped and error_ keeps the
// reason.
KeyringDaemon::KeyringDaemon(std::string password) : password_(std::move(password)) {
  running_ = start(password_);
  if (!running_) stop();
}

KeyringDaemon::~KeyringDaemon() {
  stop();
}

// Each failure sets error_ and returns false, leaving the cleanup to the constructor.
bool KeyringDaemon::start(const std::string& password) {
  const auto root = home_.path();
  for (const char* folder : {"run", "data", "config", "cache"})
    std::filesystem::create_directories(root / folder);
  // The XDG runtime folder has to be accessible to its owner alone.
  chmod((root / "run").c_str(), 0700);

  // For a root of /tmp/t the address becomes unix:path=/tmp/t/run/bus.
  const auto socket = root / "run" / "bus";
  busAddress_ = "unix:path=" + socket.string();
  // A bus of our own: nothing but the daemons started here runs on it.
  writeSessionBusConfig(root / "bus.conf", busAddress_);

  // This is the daemons' entire environment; nothing is inherited from the test process, so the
  // user's real folders and bus stay out of it.
  std::vector<std::string> environment = {
      "HOME=" + root.string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
      "DISPLAY=",
      "PATH=/usr/bin:/bin",
  };

  // --nofork keeps the daemon in the spawned process, so busPid_ is the process to signal and wait
  // for.
  Spawned bus = spawnProgram(
      {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (root / "bus.conf").string()},
      environment, false);
  busPid_ = bus.pid;
  if (busPid_ <= 0) {
    error_ = "dbus-daemon could not be started";
    return false;
  }
  // A successful spawn does not mean the bus listens yet, so wait up to about 5 seconds for its
  // socket file.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  if (!std::filesystem::exists(socket)) {
    error_ = "the private bus did not come up";
    return false;
  }

  // --foreground serves the same purpose as --nofork above, and --unlock makes the daemon read the
  // password from standard input.
  Spawned keyring = spawnProgram({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
                                  "--control-directory=" + (root / "run" / "keyring").string()},
                                 environment, true);
  keyringPid_ = keyring.pid;
  if (keyring.stdinWrite >= 0) {
    // The password of the login collection; closing the pipe ends it.
    [[maybe_unused]] ssize_t written = write(keyring.stdinWrite, password.data(), password.size());
    close(keyring.stdinWrite);
  }
  if (keyringPid_ <= 0) {
    error_ = "gnome-keyring-daemon could not be started";
    return false;
  }

  // The socket file appears at bind, before the bus accepts connections, so the first attempts may
  // fail and are repeated.
  GDBusConnection* connection = nullptr;
  for (int i = 0; i < 100 && connection == nullptr; ++i) {
    connection = connectToBus(busAddress_);
    if (connection == nullptr) std::this_thread::sleep_for(20ms);
  }
  if (connection == nullptr) {
    error_ = "could not connect to the private bus";
    return false;
  }
  bool ready = false;
  // An empty path means there is no default collection yet; allow 500 tries with 20 ms between
  // them, about 10 seconds.
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = !defaultSecretCollection(connection).empty();
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (!ready) {
    error_ = "the keyring did not create its login collection";
    return false;
  }

  // Done last, so a failed start leaves this process's environment as it was.
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  setenv("DISPLAY", "", 1);
  return true;
}

void KeyringDaemon::stop() {
  terminate(keyringPid_);
  terminate(busPid_);
}

// A reply to Lock shows only that the call went through, so the result also depends on reading the
// state back over a second connection.
bool KeyringDaemon::lockDefaultCollection() {
  GDBusConnection* connection = connectToBus(busAddress_);
  if (connection == nullptr) return false;
  std::string path = defaultSecretCollection(connection);
  bool locked = false;
  if (!path.empty()) {
    GVariantBuilder objects;
    // g_variant_new() consumes the builder, and the call takes over the floating tuple, so neither
    // is released here.
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path.c_str());
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &objects),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    locked = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return locked && isDefaultCollectionLocked();
}

// False also covers a state that could not be read: no connection, no default collection or no
// reply within 2 seconds.
bool KeyringDaemon::isDefaultCollectionLocked() {
  GDBusConnection* connection = connectToBus(busAddress_);
  if (connection == nullptr) return false;
  std::string path = defaultSecretCollection(connection);
  bool locked = false;
  if (!path.empty()) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (reply != nullptr) {
      // Properties.Get wraps its result in a variant; unpacking "(v)" gives a new reference to the
      // inner boolean, released separately from the reply.
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      locked = g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return locked;
}

// Opens a session, passes the password as a secret of that session, then reads the lock state
// back, as lockDefaultCollection() does.
bool KeyringDaemon::unlockDefaultCollection() {
  GDBusConnection* connection = connectToBus(busAddress_);
  if (connection == nullptr) return false;
  std::string path = defaultSecretCollection(connection);
  bool unlocked = false;
  // gnome-keyring's own unlock with the password, through a plain (unencrypted) session on this
  // connection: the private test bus carries nothing else.
  GVariant* session =
      path.empty() ? nullptr
                   : g_dbus_connection_call_sync(
                         connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service", "OpenSession",
                         g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (session != nullptr) {
    GVariant* output = nullptr;
    // "&o" borrows the string from the session reply, so that reply must stay alive until the
    // secret has been built.
    const gchar* sessionPath = nullptr;
    g_variant_get(session, "(v&o)", &output, &sessionPath);
    // The Secret Service secret structure: session path, cipher parameters (zero bytes long, since
    // the session is plain), value and content type.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", sessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_.data(), password_.size(), 1), "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", path.c_str(), secret), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        nullptr, nullptr);
    unlocked = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(session);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return unlocked && !isDefaultCollectionLocked();
}

// The pid check keeps kill() from being called with -1. While paused, the keyring leaves calls
// unanswered until their own time limit.
bool KeyringDaemon::pauseKeyring() {
  return keyringPid_ > 0 && kill(keyringPid_, SIGSTOP) == 0;
}

bool KeyringDaemon::resumeKeyring() {
  return keyringPid_ > 0 && kill(keyringPid_, SIGCONT) == 0;
}

}  // namespace glossweave::testing
