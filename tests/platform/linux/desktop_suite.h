#pragma once

// One headless desktop, the accessible test application and the Linux desktop backend, shared by every
// test of a program (starting them takes seconds). `MainExecutor` is the backend's main executor: a
// manual one where a test runs the main executor itself, a threaded one where the subsystem runs on its own.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <type_traits>

#include "platform/linux/linux_desktop.h"
#include "support/process_descriptors.h"
#include "support/required_part.h"
#include "support/x11_test_desktop.h"

namespace glossweave::testing {

template <typename MainExecutor>
class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new X11TestDesktop();
    if (!desktop_->isRunning()) return;
    application_ = new DesktopProcess(desktop_->startTestApplication("Glossweave source"));
    applicationError_ = desktop_->applicationError();
    main_ = new MainExecutor();
    auto connected = LinuxDesktop::connect(*main_);
    if (connected) {
      backend_ = connected->release();
      // The helper starts on its own; it hears the focus changes from when it runs, so the tests
      // begin once it does.
      backend_->awaitAccessibility();
    } else {
      connectError_ = connected.error();
    }
  }

  static void TearDownTestSuite() {
    delete backend_;
    delete main_;
    delete application_;
    delete desktop_;
    backend_ = nullptr;
    main_ = nullptr;
    application_ = nullptr;
    desktop_ = nullptr;
  }

  void SetUp() override {
    GLOSSWEAVE_REQUIRE_PART(desktop_->isRunning(), "xvfb, openbox and at-spi2-core", desktop_->error());
    ASSERT_TRUE(application_->isStarted())
        << "the accessible test application did not come up: " << applicationError_;
    ASSERT_NE(backend_, nullptr) << connectError_;
  }

  // Gives the test application a command that it answers "ok"; fails the test otherwise.
  static void ask(const std::string& command) {
    auto answer = application_->ask(command);
    ASSERT_TRUE(answer.has_value()) << command;
    ASSERT_EQ(*answer, "ok") << command;
  }

  // Runs `work` on the main executor and waits for its result. Only for a main executor that runs by
  // itself (a threaded one): a manual one would wait for this thread forever.
  template <typename Work>
  static auto onMain(Work work) -> decltype(work()) {
    using Result = decltype(work());
    std::promise<Result> promise;
    auto future = promise.get_future();
    main_->post([&] {
      if constexpr (std::is_void_v<Result>) {
        work();
        promise.set_value();
      } else {
        promise.set_value(work());
      }
    });
    return future.get();
  }

  static Platform platform() { return backend_->platform(); }
  static DesktopProcess& app() { return *application_; }
  static MainExecutor& main() { return *main_; }

  static inline X11TestDesktop* desktop_ = nullptr;
  static inline DesktopProcess* application_ = nullptr;
  static inline MainExecutor* main_ = nullptr;
  static inline LinuxDesktop* backend_ = nullptr;
  static inline std::string connectError_;
  static inline std::string applicationError_;
};

}  // namespace glossweave::testing
