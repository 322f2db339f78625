// Turning accessibility on while the session's accessibility service does not answer: the request goes
// out, the caller (the interface's main thread) goes on at once, and the answer comes later on the main
// executor, once the bus call gave up. The service is a connection that owns org.a11y.Bus on a private
// session bus and never reads what it is sent.

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/manual_executor.h"
#include "platform/linux/linux_desktop.h"
#include "support/required_part.h"
#include "support/session_bus.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// Owns org.a11y.Bus on the bus at `address` and never answers: nothing ever reads its connection.
class SilentAccessibilityService {
 public:
  explicit SilentAccessibilityService(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ != nullptr && dbus_bus_register(connection_, &error)) {
      owns_ = dbus_bus_request_name(connection_, "org.a11y.Bus", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    if (dbus_error_is_set(&error)) problem_ = error.message;
    dbus_error_free(&error);
  }
  ~SilentAccessibilityService() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }

  bool ownsName() const { return owns_; }
  const std::string& problem() const { return problem_; }

  // Whether a call to set org.a11y.Status.IsEnabled has arrived by now (read without answering it).
  bool receivedSwitchOn() {
    while (dbus_connection_read_write(connection_, 0)) {
      DBusMessage* message = dbus_connection_pop_message(connection_);
      if (message == nullptr) break;
      const char* interface = nullptr;
      const char* property = nullptr;
      if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Set") &&
          dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                DBUS_TYPE_INVALID))
        switchOn_ |= std::string(interface) == "org.a11y.Status" && std::string(property) == "IsEnabled";
      dbus_message_unref(message);
    }
    return switchOn_;
  }

 private:
  DBusConnection* connection_ = nullptr;
  bool owns_ = false;
  bool switchOn_ = false;
  std::string problem_;
};

class AccessibilitySwitchOnX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new testing::X11TestDesktop();
    if (!desktop_->isRunning()) return;
    // A second session bus, where the accessibility service is the silent one. The desktop's own
    // accessibility bus (named on its root window) stays what libatspi reads the applications through.
    folder_ = new testing::TemporaryDirectory();
    const std::filesystem::path socket = folder_->path() / "bus";
    const std::string address = "unix:path=" + socket.string();
    testing::writeSessionBusConfig(folder_->path() / "bus.conf", address);
    bus_ = new testing::DesktopProcess(
        desktop_->start({"dbus-daemon", "--nofork", "--nopidfile",
                         "--config-file=" + (folder_->path() / "bus.conf").string()}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // The socket's file appears as the daemon binds it, a moment before it listens (a connection
    // then is refused, seen on a loaded machine): asked again until the deadline.
    for (;;) {
      service_ = new SilentAccessibilityService(address);
      if (service_->ownsName() || std::chrono::steady_clock::now() >= deadline) break;
      delete service_;
      std::this_thread::sleep_for(20ms);
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    main_ = new ManualExecutor();
    auto connected = LinuxDesktop::connect(*main_);
    if (connected)
      backend_ = connected->release();
    else
      connectError_ = connected.error();
  }

  static void TearDownTestSuite() {
    delete backend_;
    delete main_;
    delete service_;
    delete bus_;
    delete folder_;
    delete desktop_;
    backend_ = nullptr;
    main_ = nullptr;
    service_ = nullptr;
    bus_ = nullptr;
    folder_ = nullptr;
    desktop_ = nullptr;
  }

  void SetUp() override {
    GLOSSWEAVE_REQUIRE_PART(desktop_->isRunning(), "xvfb, openbox and at-spi2-core", desktop_->error());
    ASSERT_TRUE(service_->ownsName()) << "the silent service did not come up: " << service_->problem();
    ASSERT_NE(backend_, nullptr) << connectError_;
  }

  static inline testing::X11TestDesktop* desktop_ = nullptr;
  static inline testing::TemporaryDirectory* folder_ = nullptr;
  static inline testing::DesktopProcess* bus_ = nullptr;
  static inline SilentAccessibilityService* service_ = nullptr;
  static inline ManualExecutor* main_ = nullptr;
  static inline LinuxDesktop* backend_ = nullptr;
  static inline std::string connectError_;
};

TEST_F(AccessibilitySwitchOnX11Test, TheMainThreadGoesOnWhileTheSessionBusDoesNotAnswer) {
  bool answered = false;
  backend_->platform().workspace.openAccessibilitySettings([&answered] { answered = true; });
  EXPECT_FALSE(answered) << "the caller waited for the session bus";

  // The main executor keeps running its work while the request is pending: a timer set after the
  // request falls due and runs before the answer.
  int timerRuns = 0;
  bool timerBeforeAnswer = false;
  main_->postAfter(1ms, [&] {
    ++timerRuns;
    timerBeforeAnswer = !answered;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    main_->advance(5ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(timerRuns, 1);
  EXPECT_TRUE(timerBeforeAnswer);
  EXPECT_TRUE(answered) << "no answer after the bus call's time-out";
  EXPECT_TRUE(service_->receivedSwitchOn())
      << "the request never reached the session's accessibility service";
}

}  // namespace
}  // namespace glossweave
