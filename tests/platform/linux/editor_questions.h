#pragma once

// A GTK editor (mousepad) asked many questions over the connection libatspi opens to it, while the
// interface loop runs as the program runs it: the program's own set-up before its QApplication, Qt's
// event loop on this thread, the questions on another. Every answer must reach the AT-SPI thread's
// question; none may be taken by another loop (the question then waits out its whole time-out).

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/accessibility.h"
#include "support/process_descriptors.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"
#include "widgets/interface_event_loop.h"

namespace glossweave::testing {

struct EditorQuestions {
  bool askedAll = false;  // the editor's text view was found and every question asked in time
  int unanswered = 0;     // of 400
};

inline EditorQuestions askGtkEditorQuestions(X11TestDesktop& desktop, Accessibility& accessibility) {
  using namespace std::chrono_literals;
  EditorQuestions result;
  TemporaryDirectory folder;
  const std::filesystem::path document = folder.path() / "sentences.txt";
  std::ofstream(document) << "Le chat dort sur le canapé.\nIl pleut depuis ce matin.";
  DesktopProcess editor = desktop.start({"mousepad", "--disable-server", document.string()});
  EXPECT_TRUE(waitUntil([&] { return desktop.activeWindowProcess() == editor.pid(); }, 30s))
      << desktop.programsLog();

  InterfaceEventLoopSetup setup;
  int argc = 1;
  char name[] = "glossweave";
  char* argv[] = {name, nullptr};
  {
    QApplication application(argc, argv);
    const std::optional<std::string> otherLoop = setup.finish();
    EXPECT_FALSE(otherLoop.has_value()) << *otherLoop;
    if (!otherLoop) {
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
