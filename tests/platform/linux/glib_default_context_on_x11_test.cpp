// GLib's default main context, where libatspi serves every connection it makes, is run by the AT-SPI
// thread alone, by design rather than by the symbol search: with libatspi bound to its own functions
// every question is still answered, and where another loop runs that context accessibility is off.

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/manual_executor.h"
#include "platform/linux/desktop_suite.h"
#include "platform/linux/editor_questions.h"
#include "platform/linux/linux_desktop.h"
#include "support/required_part.h"
#include "support/x11_test_desktop.h"

namespace {
std::atomic<int> defaultContextSetups{0};
}  // namespace

// This program stands in for a libatspi bound to its own functions (linked with -Bsymbolic-functions,
// built with LTO): its call that attaches each application connection to a main context reaches the
// library's own code, with the context the library chose, whatever the program defines. Every call is
// passed on unchanged to the function found through the library's handle, and counted.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
  using Setup = void (*)(DBusConnection*, GMainContext*);
  static const Setup own = [] {
    void* library = dlopen("libatspi.so.0", RTLD_LAZY | RTLD_NOLOAD);
    return library != nullptr
               ? reinterpret_cast<Setup>(dlsym(library, "atspi_dbus_connection_setup_with_g_main"))
               : nullptr;
  }();
  if (context == nullptr || context == g_main_context_default()) ++defaultContextSetups;
  if (own != nullptr) own(connection, context);
}

namespace glossweave {
namespace {

using testing::X11TestDesktop;

class LibatspiBoundToItselfTest : public testing::DesktopSuite<ManualExecutor> {};

TEST_F(LibatspiBoundToItselfTest, GtkEditorAnswersEveryQuestion) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/mousepad"), "mousepad", "mousepad is missing");
  const int setupsBefore = defaultContextSetups.load();
  const testing::EditorQuestions asked = testing::askGtkEditorQuestions(*desktop_, platform().accessibility);
  EXPECT_TRUE(asked.askedAll) << "the editor's text view never had the focus";
  EXPECT_EQ(asked.unanswered, 0) << "of 400 questions";
  // The editor's connection went to the default context through the library's own code.
  EXPECT_GT(defaultContextSetups.load(), setupsBefore);
}

// The start-up check: where the AT-SPI thread cannot own the default context, accessibility is off
// (no libatspi call is made) and this is said once.
TEST(DefaultContextCheckTest, AnotherLoopOnTheDefaultContextTurnsAccessibilityOff) {
  X11TestDesktop desktop;
  GLOSSWEAVE_REQUIRE_PART(desktop.isRunning(), "xvfb, openbox and at-spi2-core", desktop.error());
  struct Case {
    const char* name;
    bool otherThreadOwnsIt;
    std::optional<std::string> otherLoop;
    bool conflict;
  };
  const Case cases[] = {
      {"nothing else runs it", false, std::nullopt, false},
      {"another thread owns it", true, std::nullopt, true},
      {"the interface loop runs it", false, std::string("the interface's event loop"), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    GMainContext* context = g_main_context_default();
    if (test.otherThreadOwnsIt) {
      ASSERT_TRUE(g_main_context_acquire(context));
    }
    ::testing::internal::CaptureStderr();
    {
      ManualExecutor main;
      auto connected = LinuxDesktop::connect(main, {}, test.otherLoop);
      ASSERT_TRUE(connected.has_value()) << connected.error();
      EXPECT_EQ((*connected)->accessibilityContextConflict(), test.conflict);
      Accessibility& accessibility = (*connected)->platform().accessibility;
      AXElement application = accessibility.applicationElement(getpid());
      for (int question = 0; question < 3; ++question) {
        if (!test.conflict) continue;
        EXPECT_FALSE(accessibility.isProcessTrusted());
        auto answer = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), AXError::apiDisabled);
      }
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (test.otherThreadOwnsIt) g_main_context_release(context);
    std::size_t messages = 0;
    for (std::size_t at = said.find("default main context"); at != std::string::npos;
         at = said.find("default main context", at + 1))
      ++messages;
    EXPECT_EQ(messages, test.conflict ? 1U : 0U) << said;
    if (test.otherLoop) {
      EXPECT_NE(said.find(*test.otherLoop), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace glossweave
