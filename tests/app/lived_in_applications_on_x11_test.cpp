// The real program beside applications people live in, each started as users start it and selecting as
// a user does: the selection is read where X11 offers it (PRIMARY), no key reaches the application and
// the clipboard's owner never changes (xclip, holding the user's words, stays alive only while it owns
// the clipboard). Where Ctrl+C is no copy (Emacs, gvim) the application's state stays as it was, and
// gvim's kept text is never read; a file selected in a file manager sends nothing; a selection cleared,
// left in another frame or tab, or set by a program in a terminal sends nothing, never its old text.
// A browser's page is read with Ctrl+C and the clipboard put back; its password field sends nothing,
// nor does LibreOffice's, whose sheet's cells are read where they are offered.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tray_program_on_x11.h"
#include "localization/l10n.h"
#include "support/process_descriptors.h"
#include "support/required_part.h"
#include "support/slow_editor.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class LivedInApplicationsTest : public testing::TrayProgramOnX11 {
 protected:
  void SetUp() override {
    TrayProgramOnX11::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    startConnectedProgramBesideTheUsersWords("lived-in");
  }

  // Starts `arguments` and waits until its window (found by `windowClass`) is the active one.
  testing::DesktopProcess startInFront(const std::vector<std::string>& arguments,
                                       const std::string& windowClass) {
    testing::DesktopProcess process = desktop.start(arguments);
    EXPECT_TRUE(eventually(
        [&] {
          output({"xdotool", "search", "--onlyvisible", "--class", windowClass, "windowactivate"});
          return desktop.activeWindowProcess() == process.pid();
        },
        30s))
        << arguments.front() << " did not come to the front" << desktop.programsLog();
    return process;
  }

  // Whether the offered selection (PRIMARY) holds `text` now.
  bool offers(const std::string& text) {
    return output({"/bin/sh", "-c", "xclip -o -selection primary 2>/dev/null; echo"}) == text + "\n";
  }

  // The user's words are on the clipboard, and xclip still owns it: nobody took it meanwhile.
  void expectTheClipboardUntouched() {
    const std::string state = testing::processState(userClipboard.pid());
    EXPECT_TRUE(!state.empty() && state != "Z") << "the clipboard changed hands" << diagnosis(glossweave)
                                                << output({"sh", "-c", "cat " + glossweave.log().string()});
    EXPECT_EQ(pasted(), "the user's words\n");
  }

  // A click on the icon with no popup shown: the selection `text` is asked to be translated.
  void clickAndExpectTranslated(const std::string& text) {
    putThePopupAway();
    const std::size_t before = requestsFor(text);
    clickTheIcon();
    EXPECT_TRUE(eventually([&] { return requestsFor(text) > before; }, 20s))
        << "\"" << text << "\" was not asked for" << diagnosis(glossweave);
    // What the user selected goes to the service, and nowhere else: not to the program's log.
    EXPECT_EQ(read(glossweave.log()).find(text), std::string::npos) << read(glossweave.log());
  }

  // A click on the icon with no popup shown says that nothing is selected, and asks for nothing.
  void clickAndExpectNothingSelected() {
    putThePopupAway();
    const std::size_t before = openRouter.requests().size();
    clickTheIcon();
    EXPECT_TRUE(eventually(
        [&] { return accessible(glossweave.pid, L10n::string("selection.empty_title")).has_value(); }, 10s))
        << "the click did not say that nothing is selected; shown:" << shownTexts() << diagnosis(glossweave);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(chatRequests(openRouter.requests().size()) - chatRequests(before), 0U);
  }

  // A click on the icon with no popup shown, after the source already has a conversation: nothing is
  // selected, so nothing is sent, and the click shows that conversation again or says that nothing is
  // selected.
  void clickAndExpectNothingSent() {
    putThePopupAway();
    const std::size_t before = openRouter.requests().size();
    clickTheIcon();
    EXPECT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() > baseWindows; }, 10s))
        << "the click showed nothing" << diagnosis(glossweave);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(chatRequests(openRouter.requests().size()) - chatRequests(before), 0U)
        << "the click sent a selection: " << openRouter.requests().back().body.substr(0, 400);
  }

  // A click on the icon while the popup is shown puts it away (and captures nothing).
  void putThePopupAway() {
    if (visibleWindows(glossweave.pid).size() <= baseWindows) return;
    clickTheIcon();
    EXPECT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() <= baseWindows; }, 10s))
        << "the popup did not go away" << diagnosis(glossweave);
  }

  // Translation requests among the first `count` the service got.
  std::size_t chatRequests(std::size_t count) {
    std::size_t chats = 0;
    const auto requests = openRouter.requests();
    for (std::size_t i = 0; i < count && i < requests.size(); ++i)
      if (requests[i].path == "/api/v1/chat/completions") ++chats;
    return chats;
  }

  // The program's texts as the accessible tree shows them.
  std::string shownTexts() {
    std::string shown;
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(glossweave.pid))
      if (node.width > 0 && (!node.name.empty() || !node.text.empty()))
        shown += "\n  " + node.role + " \"" + node.name + "\" " + node.text.substr(0, 200);
    return shown;
  }
};

// Emacs with a region in an Org file: its region is translated, and no C-c reaches it. Clicked again
// (put away, shown again, as users click after an answer), nothing completes a C-c C-c: the checkbox
// under the region stays unticked, and the user's next key is typed into the buffer, not eaten by a
// waiting prefix.
TEST_F(LivedInApplicationsTest, EmacsGetsNoKeyAndItsRegionIsTranslated) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/emacs"), "emacs-gtk", "Emacs is missing");
  const std::filesystem::path org = folder.path() / "list.org";
  std::ofstream(org) << "- [ ] first item\n- [ ] second item\n";
  testing::DesktopProcess emacs = startInFront(
      {"emacs", "-Q", "--eval", "(setq native-comp-deferred-compilation nil)", org.string()}, "Emacs");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1s);
  // The region from the start of the first line, eleven characters on.
  const std::vector<std::string> region{"xdotool", "key",    "--delay", "60",     "ctrl+Home", "ctrl+space",
                                        "ctrl+f",  "ctrl+f", "ctrl+f",  "ctrl+f", "ctrl+f",    "ctrl+f",
                                        "ctrl+f",  "ctrl+f", "ctrl+f",  "ctrl+f", "ctrl+f"};
  auto toEmacs = [&] {
    output({"xdotool", "search", "--onlyvisible", "--class", "Emacs", "windowactivate", "--sync"});
  };
  // A region ended with C-g: Emacs still offers its text, which is never read.
  output(region);
  ASSERT_TRUE(eventually([&] { return offers("- [ ] first"); }, 10s)) << "Emacs did not offer its region";
  output({"xdotool", "key", "ctrl+g"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSelected();
  putThePopupAway();
  toEmacs();
  output(region);
  std::this_thread::sleep_for(500ms);
  clickAndExpectTranslated("- [ ] first");
  putThePopupAway();
  clickTheIcon();
  std::this_thread::sleep_for(1500ms);
  putThePopupAway();
  expectTheClipboardUntouched();
  // The user types on: the key lands in the buffer, which is then saved.
  output({"xdotool", "search", "--onlyvisible", "--class", "Emacs", "windowactivate", "--sync"});
  output({"xdotool", "key", "--delay", "80", "x", "ctrl+x", "ctrl+s"});
  EXPECT_TRUE(eventually([&] { return fileText(org) == "- [ ] firstx item\n- [ ] second item\n"; }, 10s))
      << "the buffer as saved: " << fileText(org);
  // A region in this frame, and a second frame in front showing another buffer: nothing is selected
  // there.
  toEmacs();
  output(region);
  ASSERT_TRUE(eventually([&] { return offers("- [ ] first"); }, 10s)) << "Emacs did not offer its region";
  output({"xdotool", "key", "--delay", "80", "ctrl+x", "5", "b", "asterisk", "s", "c", "r", "a", "t", "c",
          "h", "asterisk", "Return"});
  std::this_thread::sleep_for(1s);
  clickAndExpectNothingSent();
  emacs.stop();
}

// gvim: whether its Visual mode still shows cannot be told from what it offers (it takes the selection
// again, with the same text, as Esc ends Visual mode), so its kept text is never read, in Visual mode
// or after it, and no key reaches it (a Ctrl+C would end Visual mode): the user's "d" then deletes the
// Visual text.
TEST_F(LivedInApplicationsTest, GvimGetsNoKeyAndItsKeptTextIsNeverRead) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/gvim"), "vim-gtk3", "gvim is missing");
  const std::filesystem::path text = folder.path() / "words.txt";
  std::ofstream(text) << "alpha beta gamma\nsecond line\n";
  testing::DesktopProcess gvim =
      startInFront({"gvim", "-f", "-u", "NONE", "-U", "NONE", "-N", text.string()}, "Gvim");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1s);
  auto toGvim = [&] {
    output({"xdotool", "search", "--onlyvisible", "--class", "Gvim", "windowactivate", "--sync"});
  };
  // Visual mode ended with Esc: gvim still offers its text.
  output({"xdotool", "key", "--delay", "80", "v", "e", "w", "e"});
  ASSERT_TRUE(eventually([&] { return offers("alpha beta"); }, 10s)) << "gvim did not offer its Visual text";
  output({"xdotool", "key", "Escape"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSelected();
  putThePopupAway();
  // In Visual mode.
  toGvim();
  output({"xdotool", "key", "--delay", "80", "0", "v", "e", "w", "e"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSelected();
  putThePopupAway();
  EXPECT_EQ(requestsFor("alpha beta"), 0U);
  expectTheClipboardUntouched();
  toGvim();
  output({"xdotool", "key", "--delay", "80", "d", "colon", "w", "Return"});
  EXPECT_TRUE(eventually([&] { return fileText(text) == " gamma\nsecond line\n"; }, 10s))
      << "the file as saved: " << fileText(text);
  gvim.stop();
}

// Thunar with every file of a folder selected: no text is selected, the click says so, nothing goes
// to the service (a copy there would carry the files' paths), and the clipboard stays the user's.
TEST_F(LivedInApplicationsTest, AFileManagersSelectedFilesSendNothing) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/thunar"), "thunar", "Thunar is missing");
  const std::filesystem::path files = folder.path() / "files";
  std::filesystem::create_directories(files);
  std::ofstream(files / "private-notes.pdf") << "notes";
  testing::DesktopProcess thunar = startInFront({"thunar", files.string()}, "Thunar");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1500ms);
  output({"xdotool", "key", "ctrl+a"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSelected();
  EXPECT_EQ(requestsFor("private-notes"), 0U);
  expectTheClipboardUntouched();
  thunar.stop();
}

// Programs of every toolkit offering their selection: GTK (mousepad), Qt 6 and Qt 5, Tk, Swing and a
// terminal (xterm). A selection made and cleared before the click says "Nothing selected" and asks for
// nothing, though GTK and Qt still offer its old text; the next selection is translated. Never a key,
// and the clipboard stays untouched.
TEST_F(LivedInApplicationsTest, ToolkitsOfferingTheirSelectionAreReadThere) {
  // GTK: a line selected with the keyboard and cleared, then selected again.
  const std::filesystem::path document = folder.path() / "gtk.txt";
  std::ofstream(document) << "Une phrase dans mousepad\n";
  mousepad = startInFront({"mousepad", "--disable-server", document.string()}, "Mousepad");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1s);
  output({"xdotool", "key", "--delay", "60", "ctrl+Home", "shift+End"});
  ASSERT_TRUE(eventually([&] { return offers("Une phrase dans mousepad"); }, 10s))
      << "mousepad offered nothing";
  output({"xdotool", "key", "End"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSelected();
  putThePopupAway();
  output({"xdotool", "search", "--onlyvisible", "--class", "Mousepad", "windowactivate", "--sync"});
  output({"xdotool", "key", "--delay", "60", "ctrl+Home", "shift+End"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectTranslated("Une phrase dans mousepad");
  expectTheClipboardUntouched();
  mousepad.stop();

  // Qt: the test application's field, the same way.
  testing::DesktopProcess qt = desktop.startTestApplication("glossweave-qt-source");
  ASSERT_TRUE(qt.isStarted()) << desktop.applicationError();
  ASSERT_EQ(qt.ask("text line " + testing::hexEncoded("Ein Satz in Qt")), "ok");
  ASSERT_EQ(qt.ask("focus line"), "ok");
  output({"xdotool", "key", "--delay", "60", "Home", "shift+End"});
  ASSERT_TRUE(eventually([&] { return offers("Ein Satz in Qt"); }, 10s)) << "Qt offered nothing";
  output({"xdotool", "key", "End"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSelected();
  putThePopupAway();
  output(
      {"xdotool", "search", "--onlyvisible", "--name", "^glossweave-qt-source$", "windowactivate", "--sync"});
  output({"xdotool", "key", "--delay", "60", "Home", "shift+End"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectTranslated("Ein Satz in Qt");
  EXPECT_EQ(qt.ask("menu-copies"), "0");
  expectTheClipboardUntouched();
  qt.stop();

  // Qt 5 (featherpad, whose tree does not show its text): a line selected with the keyboard is read
  // where it is offered; the caret moved, nothing is sent, though it still offers the line.
  {
    GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/featherpad"), "featherpad",
                            "featherpad is missing");
    const std::filesystem::path notes = folder.path() / "qt5.txt";
    std::ofstream(notes) << "Eine Zeile in Qt 5\n";
    testing::DesktopProcess featherpad = startInFront({"featherpad", notes.string()}, "FeatherPad");
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1500ms);
    output({"xdotool", "key", "--delay", "60", "ctrl+Home", "shift+End"});
    ASSERT_TRUE(eventually([&] { return offers("Eine Zeile in Qt 5"); }, 10s))
        << "featherpad offered nothing";
    clickAndExpectTranslated("Eine Zeile in Qt 5");
    expectTheClipboardUntouched();
    putThePopupAway();
    output({"xdotool", "search", "--onlyvisible", "--class", "FeatherPad", "windowactivate", "--sync"});
    output({"xdotool", "key", "Left"});
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(offers("Eine Zeile in Qt 5"));
    clickAndExpectNothingSent();
    featherpad.stop();
  }

  // Tk and Swing: their first word, selected as they start. Tk's selection, cleared by a click into
  // its text (it keeps PRIMARY and offers nothing there), in a second Tk editor.
  for (auto toolkit : {testing::SlowEditor::Toolkit::tk, testing::SlowEditor::Toolkit::swing}) {
    testing::SlowEditor editor(desktop, toolkit, 0ms);
    SCOPED_TRACE(editor.windowName());
    GLOSSWEAVE_REQUIRE_PART(editor.ready(), testing::SlowEditor::package(toolkit),
                            "the editor did not start: " + desktop.programsLog());
    output({"xdotool", "search", "--onlyvisible", "--name", "^" + editor.windowName() + "$", "windowactivate",
            "--sync"});
    clickAndExpectTranslated(testing::SlowEditor::kSelected);
    expectTheClipboardUntouched();
    // The caret moved: the selection is gone, though Swing still offers its text.
    if (toolkit == testing::SlowEditor::Toolkit::swing) {
      putThePopupAway();
      output({"xdotool", "search", "--onlyvisible", "--name", "^" + editor.windowName() + "$",
              "windowactivate", "--sync"});
      output({"xdotool", "key", "End"});
      std::this_thread::sleep_for(500ms);
      clickAndExpectNothingSent();
    }
  }
  {
    testing::SlowEditor editor(desktop, testing::SlowEditor::Toolkit::tk, 0ms);
    ASSERT_TRUE(editor.ready());
    putThePopupAway();
    output({"xdotool", "search", "--onlyvisible", "--name", "^" + editor.windowName() + "$", "windowactivate",
            "--sync", "mousemove", "--window", "%1", "200", "40", "click", "1"});
    std::this_thread::sleep_for(1500ms);
    clickAndExpectNothingSelected();
  }

  // xterm: a word selected with a double click; Ctrl+C there would interrupt its job.
  const std::filesystem::path interrupts = folder.path() / "interrupts";
  const std::string loop = "trap 'echo INT >> \"" + interrupts.string() +
                           "\"' INT; echo terminal words here; while true; do sleep 0.05; done";
  testing::DesktopProcess xterm = desktop.start(
      {"xterm", "-T", "glossweave-terminal", "-geometry", "60x8+40+80", "-e", "/bin/bash", "-c", loop});
  ASSERT_TRUE(eventually([&] { return desktop.activeWindowProcess() == xterm.pid(); }, 30s))
      << desktop.programsLog();
  std::this_thread::sleep_for(500ms);
  output({"xdotool", "search", "--sync", "--name", "^glossweave-terminal$", "mousemove", "--window", "%1",
          "24", "8", "click", "--repeat", "2", "--delay", "120", "1"});
  ASSERT_TRUE(eventually([&] { return offers("terminal"); }, 10s)) << "xterm offered nothing";
  clickAndExpectTranslated("terminal");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fileText(interrupts), "");
  expectTheClipboardUntouched();
  // A click beside the selection clears it; xterm still offers the word.
  putThePopupAway();
  output({"xdotool", "search", "--sync", "--name", "^glossweave-terminal$", "windowactivate", "--sync",
          "mousemove", "--window", "%1", "300", "90", "click", "1"});
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(offers("terminal"));
  clickAndExpectNothingSent();
  xterm.stop();

  // A program in a terminal that lets it set the selection prints an escape sequence ("secret text"):
  // the user selected nothing, and nothing is sent.
  testing::DesktopProcess printing = desktop.start(
      {"xterm", "-xrm", "XTerm*allowWindowOps: true", "-T", "glossweave-escape", "-geometry", "60x8+40+80",
       "-e", "/bin/bash", "-c", "sleep 2; printf '\\033]52;p;c2VjcmV0IHRleHQ=\\a'; sleep 600"});
  ASSERT_TRUE(eventually([&] { return desktop.activeWindowProcess() == printing.pid(); }, 30s))
      << desktop.programsLog();
  ASSERT_TRUE(eventually([&] { return offers("secret text"); }, 10s)) << "the escape sequence set nothing";
  clickAndExpectNothingSelected();
  EXPECT_EQ(requestsFor("secret text"), 0U);
  printing.stop();
}

// A browser page: a word double-clicked there is translated where the browser offers it, with no key
// reaching the page (its key handler counts Ctrl+C in its title) and the clipboard untouched.
TEST_F(LivedInApplicationsTest, ABrowserPagesSelectionIsReadWithoutAKey) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/chromium"), "chromium", "chromium is missing");
  std::ofstream(folder.path() / "page.html")
      << "<html><head><title>glossweave-page</title><style>"
         "p{position:absolute;left:20px;top:60px;margin:0;font-size:28px;line-height:80px}</style>"
         "<script>document.addEventListener('keydown', e => { if (e.ctrlKey && e.key === 'c') "
         "document.title = 'glossweave-page-copied'; });</script></head><body>"
         "<p>Quelques mots choisis dans la page.</p></body></html>";
  std::filesystem::create_directories(folder.path() / "tmp");
  testing::DesktopProcess browser =
      desktop.startGroup({"/usr/bin/chromium", "--no-sandbox", "--password-store=basic", "--no-first-run",
                          "--force-renderer-accessibility", "--disable-gpu",
                          "--disable-background-networking", "--window-position=0,40",
                          "--window-size=900,500", "--user-data-dir=" + (folder.path() / "profile").string(),
                          "--app=file://" + (folder.path() / "page.html").string()},
                         {"TMPDIR=" + (folder.path() / "tmp").string()});
  GLOSSWEAVE_REQUIRE_PART(browser.isStarted(), "chromium", "chromium could not be started");
  ASSERT_TRUE(eventually(
      [&] {
        output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-page$", "windowactivate"});
        return output({"xdotool", "getactivewindow", "getwindowname"}) == "glossweave-page\n";
      },
      60s))
      << "the page did not come to the front" << desktop.programsLog();
  std::this_thread::sleep_for(1s);
  output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-page$", "mousemove", "--window", "%1",
          "70", "120", "click", "--repeat", "2", "--delay", "120", "1"});
  ASSERT_TRUE(eventually([&] { return offers("Quelques"); }, 30s)) << "the page offered nothing";
  clickAndExpectTranslated("Quelques");
  expectTheClipboardUntouched();
  EXPECT_EQ(output({"xdotool", "search", "--name", "^glossweave-page-copied$"}), "")
      << "a Ctrl+C reached the page";
  browser.stop();
}

// A browser started as users start it (its page is off the accessible tree): what it offers may be a
// password field's text, so it is never read there; Ctrl+C copies the page's selection, and nothing
// from a password field. A selection cleared by a click beside it, or left in another tab, is not
// read. The user's clipboard comes back after each click.
TEST_F(LivedInApplicationsTest, ABrowserAsUsersStartItNeverSendsAPasswordNorAnotherTabsSelection) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/chromium"), "chromium", "chromium is missing");
  const std::string password = "hunter2-secret";
  std::ofstream(folder.path() / "login.html")
      << "<html><head><title>glossweave-login</title><style>"
         "p{position:absolute;left:20px;top:0;margin:0;font-size:28px;line-height:150px}"
         "input{position:absolute;left:0;top:150px;width:100%;height:200px;font-size:24px}</style></"
         "head><body>"
         "<p>Quelques mots choisis dans la page.</p>"
         "<input id=\"pw\" type=\"password\" value=\""
      << password << "\"></body></html>";
  std::filesystem::create_directories(folder.path() / "tmp");
  testing::DesktopProcess browser =
      desktop.startGroup({"/usr/bin/chromium", "--no-sandbox", "--password-store=basic", "--no-first-run",
                          "--disable-gpu", "--disable-background-networking", "--window-position=0,40",
                          "--window-size=900,500", "--user-data-dir=" + (folder.path() / "profile").string(),
                          "file://" + (folder.path() / "login.html").string()},
                         {"TMPDIR=" + (folder.path() / "tmp").string()});
  GLOSSWEAVE_REQUIRE_PART(browser.isStarted(), "chromium", "chromium could not be started");
  auto toPage = [&] {
    return eventually(
        [&] {
          output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-login", "windowactivate"});
          return output({"xdotool", "getactivewindow", "getwindowname"}).starts_with("glossweave-login");
        },
        60s);
  };
  ASSERT_TRUE(toPage()) << "the page did not come to the front" << desktop.programsLog();
  std::this_thread::sleep_for(1s);
  auto clickInPage = [&](int x, int y, int clicks) {
    output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-login", "mousemove", "--window",
            "%1", std::to_string(x), std::to_string(y), "click", "--repeat", std::to_string(clicks),
            "--delay", "120", "1"});
  };
  // In the window, below the browser's tab strip, tool bar and any bar it shows above the page: the
  // paragraph's line fills the page's first 150 pixels, the password field the next 200, whether a bar
  // shows or not.
  const int paragraph = 220;
  const int field = 400;

  // A word double-clicked: translated, and the user's clipboard back afterwards.
  clickInPage(70, paragraph, 2);
  ASSERT_TRUE(eventually([&] { return offers("Quelques"); }, 30s)) << "the page offered nothing";
  clickAndExpectTranslated("Quelques");
  EXPECT_TRUE(eventually([&] { return pasted() == "the user's words\n"; }, 10s)) << pasted();

  // Cleared by a click beside it.
  ASSERT_TRUE(toPage());
  clickInPage(700, paragraph, 1);
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSent();

  // The password field's text selected, by a double click and by Ctrl+A: never sent, never shown.
  for (bool byKeys : {false, true}) {
    SCOPED_TRACE(byKeys ? "Ctrl+A" : "double click");
    putThePopupAway();
    ASSERT_TRUE(toPage());
    clickInPage(60, field, byKeys ? 1 : 2);
    if (byKeys) output({"xdotool", "key", "ctrl+a"});
    // The browser offers the password field's text where it offers what is selected.
    ASSERT_TRUE(eventually([&] { return offers(password); }, 10s))
        << "the password field's text was not selected";
    clickAndExpectNothingSent();
    EXPECT_EQ(requestsFor(password), 0U);
    EXPECT_EQ(read(glossweave.log()).find(password), std::string::npos);
    EXPECT_EQ(shownTexts().find(password), std::string::npos);
    EXPECT_TRUE(eventually([&] { return pasted() == "the user's words\n"; }, 10s)) << pasted();
  }

  // A word selected in this tab, and another tab in front with nothing selected.
  putThePopupAway();
  ASSERT_TRUE(toPage());
  clickInPage(70, paragraph, 2);
  ASSERT_TRUE(eventually([&] { return offers("Quelques"); }, 30s));
  const std::size_t before = requestsFor("Quelques");
  output({"xdotool", "key", "ctrl+t"});
  std::this_thread::sleep_for(1500ms);
  clickAndExpectNothingSent();
  EXPECT_EQ(requestsFor("Quelques"), before);
  EXPECT_TRUE(eventually([&] { return pasted() == "the user's words\n"; }, 10s)) << pasted();
  browser.stop();
}

// LibreOffice Calc: its cells are no text on the tree, and it offers them as PRIMARY, taken again at
// each new selection (a password field offers nothing there). Cells selected with the keyboard are
// read where they are offered, with no key and the clipboard untouched; after the caret moved nothing
// is sent; the same cells selected again are read again (their conversation, no "didn't respond"); a
// password typed and selected in its Protect Sheet dialog is never sent.
TEST_F(LivedInApplicationsTest, ACalcSheetsCellsAreReadAndAPasswordInItNever) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/localc"), "libreoffice-calc",
                          "LibreOffice Calc is missing");
  const std::filesystem::path sheet = folder.path() / "sheet.csv";
  std::ofstream(sheet) << "Bonjour le monde,Au revoir\nDeuxieme ligne,Fin\n";
  // Its profile and temporary files in the test's folder; the whole group is stopped at the end.
  std::filesystem::create_directories(folder.path() / "tmp");
  testing::DesktopProcess calc = desktop.startGroup(
      {"localc", "--norestore", "--nologo",
       "-env:UserInstallation=file://" + (folder.path() / "office-profile").string(), sheet.string()},
      {"TMPDIR=" + (folder.path() / "tmp").string()});
  GLOSSWEAVE_REQUIRE_PART(calc.isStarted(), "libreoffice-calc", "LibreOffice Calc could not be started");
  auto showing = [&](const std::string& name) {
    return !output({"xdotool", "search", "--onlyvisible", "--name", name}).empty();
  };
  // Its text import asks how to read the file: as it proposes.
  ASSERT_TRUE(eventually([&] { return showing("^Text Import"); }, 90s)) << desktop.programsLog();
  std::this_thread::sleep_for(1s);
  output({"xdotool", "search", "--onlyvisible", "--name", "^Text Import", "windowactivate", "--sync"});
  output({"xdotool", "key", "Return"});
  const std::string sheetWindow = "^sheet.csv - LibreOffice Calc$";
  ASSERT_TRUE(eventually([&] { return showing(sheetWindow); }, 60s)) << desktop.programsLog();
  auto bringCalcForward = [&] {
    output({"xdotool", "search", "--onlyvisible", "--name", sheetWindow, "windowactivate", "--sync"});
    std::this_thread::sleep_for(500ms);
  };
  auto selectTheCells = [&] {
    bringCalcForward();
    output({"xdotool", "key", "--delay", "80", "ctrl+Home", "shift+Right", "shift+Down"});
    ASSERT_TRUE(eventually([&] { return offers("Bonjour le monde\tAu revoir\nDeuxieme ligne\tFin\n"); }, 10s))
        << "Calc offered nothing";
    std::this_thread::sleep_for(500ms);
  };
  std::this_thread::sleep_for(2s);
  selectTheCells();
  if (HasFatalFailure()) return;
  clickAndExpectTranslated("Bonjour le monde");
  expectTheClipboardUntouched();

  putThePopupAway();
  bringCalcForward();
  output({"xdotool", "key", "ctrl+End"});
  std::this_thread::sleep_for(500ms);
  clickAndExpectNothingSent();

  putThePopupAway();
  selectTheCells();
  if (HasFatalFailure()) return;
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return shownTexts().find("Hello everyone") != std::string::npos; }, 10s))
      << "the cells' conversation was not shown; shown:" << shownTexts() << diagnosis(glossweave);
  EXPECT_FALSE(accessible(glossweave.pid, L10n::string("selection.unavailable_body")).has_value());
  expectTheClipboardUntouched();

  // A password in the Protect Sheet dialog (opened through the command search), selected.
  putThePopupAway();
  bringCalcForward();
  output({"xdotool", "key", "shift+Escape"});
  std::this_thread::sleep_for(1500ms);
  output({"xdotool", "type", "--delay", "60", "Protect Sheet"});
  std::this_thread::sleep_for(1500ms);
  output({"xdotool", "key", "Return"});
  ASSERT_TRUE(eventually([&] { return showing("^Protect Sheet$"); }, 20s)) << "the dialog did not open";
  std::this_thread::sleep_for(1s);
  const std::string password = "hunter2-calc";
  output({"xdotool", "type", "--delay", "40", password});
  output({"xdotool", "key", "--delay", "60", "shift+Home"});
  std::this_thread::sleep_for(500ms);
  const std::size_t before = openRouter.requests().size();
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() > baseWindows; }, 10s))
      << "the click showed nothing" << diagnosis(glossweave);
  std::this_thread::sleep_for(1500ms);
  for (std::size_t index = before; index < openRouter.requests().size(); ++index)
    EXPECT_EQ(openRouter.requests()[index].body.find(password), std::string::npos) << "the password was sent";
  EXPECT_EQ(shownTexts().find(password), std::string::npos) << shownTexts();
  EXPECT_EQ(read(glossweave.log()).find(password), std::string::npos);
  expectTheClipboardUntouched();
  putThePopupAway();
  calc.stop();
}

}  // namespace
}  // namespace glossweave
