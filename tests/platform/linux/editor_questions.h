#pragma once

// A GTK editor (mousepad) asked many questions over the connection libatspi opens to it, while this
// process runs an interface loop as the program does: Qt's own choices (its GLib event dispatcher,
// which runs GLib's default main context here), optionally with Qt's GTK platform theme loaded on the
// real X11 platform, the questions on another thread. Every question must be answered: libatspi runs
// in the accessibility helper, where nothing else runs its loop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <dlfcn.h>
#include "platform/accessibility.h"
#include "support/process_descriptors.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

#include <QAbstractEventDispatcher>

namespace glossweave::testing {

struct EditorQuestions {
  bool askedAll = false;   // the editor's text view was found and every question asked in time
  int unanswered = 0;      // of 400
  bool glibLoop = false;   // the interface loop ran GLib's default main context
  bool gtkLoaded = false;  // GTK was in the process while the questions were asked
};

enum class InterfaceTheme {
  qtDefault,  // whatever Qt picks on this test desktop
  gtk,        // Qt's GTK platform theme on the X11 platform, as on a GNOME or Xfce desktop
};

// Sets an environment variable for a scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline EditorQuestions askGtkEditorQuestions(X11TestDesktop& desktop, Accessibility& accessibility,
                                             InterfaceTheme theme = InterfaceTheme::qtDefault) {
  using namespace std::chrono_literals;
  EditorQuestions result;
  TemporaryDirectory folder;
  const std::filesystem::path document = folder.path() / "sentences.txt";
  std::ofstream(document) << "Le chat dort sur le canapé.\nIl pleut depuis ce matin.";
  DesktopProcess editor = desktop.start({"mousepad", "--disable-server", document.string()});
  EXPECT_TRUE(waitUntil([&] { return desktop.activeWindowProcess() == editor.pid(); }, 30s))
      << desktop.programsLog();

  static int argc = 1;
  static char name[] = "glossweave";
  static char* argv[] = {name, nullptr};
  {
    // This desktop's display, whatever another test's desktop left in the environment.
    const ScopedVariable display("DISPLAY", desktop.display().c_str());
    std::optional<QApplication> scoped;
    if (theme == InterfaceTheme::gtk) {
      // GTK starts once a process and keeps its display: so does this application, made once.
      static QApplication* kept = [] {
        const ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
        const ScopedVariable platformTheme("QT_QPA_PLATFORMTHEME", "gtk3");
        return new QApplication(argc, argv);
      }();
      (void)kept;
    } else {
      scoped.emplace(argc, argv);
    }
    const QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher();
    result.glibLoop = dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
    if (void* gtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
      result.gtkLoaded = true;
      dlclose(gtk);
    }
    {
      std::atomic<bool> finished{false};
      std::thread questions([&] {
        AXElement application = accessibility.applicationElement(editor.pid());
        AXElement view;
        const bool found = waitUntil(
            [&] {
              auto focused = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
              if (!focused || !focused->get<AXElement>()) return false;
              auto role = accessibility.copyAttribute(*focused->get<AXElement>(), AXAttribute::role);
              if (!role || !role->get<std::string>() || *role->get<std::string>() != "AXTextArea")
                return false;
              view = *focused->get<AXElement>();
              return true;
            },
            20s);
        if (found) {
          accessibility.setMessagingTimeout(view, 0.25F);
          // Each question waits on the editor (its states, its selection) over that connection.
          for (int question = 0; question < 200; ++question) {
            if (!accessibility.copyAttribute(view, AXAttribute::role)) ++result.unanswered;
            if (!accessibility.copyAttribute(view, AXAttribute::selectedTextRange)) ++result.unanswered;
          }
        }
        result.askedAll = found;
        finished = true;
      });
      // The interface loop runs until the questions end (they are bounded: 20 s to find the view,
      // 400 questions of at most 0.75 s each).
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, [&] {
        if (finished.load()) QApplication::quit();
      });
      poll.start(20);
      QApplication::exec();
      questions.join();
    }
  }
  // The editor leaves the accessibility bus before the next test (calls to it end first).
  const pid_t editorPid = editor.pid();
  editor.stop();
  EXPECT_TRUE(waitUntil([&] { return !desktop.isAccessible(editorPid); }));
  return result;
}

}  // namespace glossweave::testing
