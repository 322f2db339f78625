// The interface loop the program sets up leaves GLib's default main context alone, and the check that
// follows names a loop that runs it (Qt's GLib dispatcher, the one Qt chooses when left to itself).

#include "widgets/interface_event_loop.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "support/qt_runtime_folder.h"

namespace glossweave {
namespace {

QApplication* makeApplication() {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing::useTestRuntimeFolder();
  static int argc = 1;
  static char name[] = "glossweave";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);  // never destroyed: Qt's objects outlive the exit handlers
}

TEST(InterfaceEventLoopTest, TheProgramsSetupLeavesTheDefaultContextAloneAndPutsTheEnvironmentBack) {
  setenv("QT_QPA_PLATFORMTHEME", "gtk3", 1);
  unsetenv("QT_NO_GLIB");
  InterfaceEventLoopSetup setup;
  makeApplication();
  const std::optional<std::string> otherLoop = setup.finish();
  EXPECT_FALSE(otherLoop.has_value()) << *otherLoop;
  // Programs started later see the user's environment.
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORMTHEME"), "gtk3");
  EXPECT_EQ(std::getenv("QT_NO_GLIB"), nullptr);
}

TEST(InterfaceEventLoopTest, QtsOwnChoiceRunsTheDefaultContextAndTheCheckSaysSo) {
  unsetenv("QT_NO_GLIB");
  makeApplication();
  InterfaceEventLoopSetup late;  // too late to choose the dispatcher: only the check counts
  const std::optional<std::string> otherLoop = late.finish();
  ASSERT_TRUE(otherLoop.has_value());
  EXPECT_NE(otherLoop->find("GLib"), std::string::npos) << *otherLoop;
}

}  // namespace
}  // namespace glossweave
