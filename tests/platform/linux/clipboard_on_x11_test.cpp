// The CLIPBOARD on a real X server next to programs we did not write: large content other programs
// serve by INCR (xclip), our own content read back by them, an owner that dies or never answers, and
// the clipboard manager taking our content when we quit. Every target must survive byte for byte.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/capture_suite.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_selection.h"
#include "selection/copy_selection_reader.h"
#include "selection/selection_model.h"
#include "selection/selection_pasteboard.h"
#include "session/app_session_store.h"
#include "support/process_descriptors.h"
#include "support/required_part.h"
#include "support/slow_editor.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

// A call libatspi had in flight to the GTK editor when it ended stays allocated to the end of the
// process (the D-Bus pending call, its timeout and the GLib data it carries); the leak checker would
// report those few blocks at exit of this program, which starts the editor.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so.3\nleak:g_malloc0\n";
}

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using linux_desktop::SelectionReader;
using testing::DesktopProcess;

constexpr std::string_view kPlainText = Pasteboard::plainTextType;

// Bytes no text decoder would take for text: every value, in an order that shows a shifted chunk.
std::string binaryPattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761U + 1;
  for (auto& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// UTF-8 text of `size` bytes: numbered lines with some non-ASCII letters.
std::string textPattern(std::size_t size, std::string_view tag) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += std::string(tag) + " Zeile " + std::to_string(line) + ": Grüße, ĉu vi? ✓\n";
  text.resize(size);
  // Never end inside a multi-byte character.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.back() = '.';
  return text;
}

// A client of the test's own that owns CLIPBOARD and answers as it is told, as programs we did not
// write do: each offer is listed in TARGETS and answered in its own property type, or refused (the
// owner lists it but answers property None, as autocutsel does for USER); an offer may be answered
// only after a delay (an owner busy or on a slow link), or served by INCR that stops after its first
// piece, never finishing (an owner stopped half way).
class ScriptedOwner {
 public:
  struct Offer {
    std::string target;
    std::optional<std::string> bytes;  // nothing: refused
    std::string type;                  // the property's type; the target's name when empty
    bool stallAfterFirstPiece = false;
    std::chrono::milliseconds delay{0};  // before it answers (an owner busy or on a slow link)
  };
  // Owns `selection` (CLIPBOARD, or PRIMARY as a program that offers what it selected).
  ScriptedOwner(std::string display, std::vector<Offer> offers, std::string selection = "CLIPBOARD")
      : display_(std::move(display)), offers_(std::move(offers)), selection_(std::move(selection)) {
    thread_ = std::thread([this] { run(); });
    ready_.get_future().wait();
  }
  ~ScriptedOwner() {
    stop_ = true;
    thread_.join();
  }
  // Pieces of INCR transfers sent so far.
  int piecesSent() const { return pieces_.load(); }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    const std::string* bytes;
    std::size_t offset = 0;
    bool stall = false;
  };

  void run() {
    Display* display = XOpenDisplay(display_.c_str());
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, selection_.c_str(), False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    std::vector<Atom> atoms;
    for (const Offer& offer : offers_) atoms.push_back(XInternAtom(display, offer.target.c_str(), False));
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSync(display, False);
    ready_.set_value();
    std::vector<Transfer> transfers;
    while (!stop_) {
      if (XPending(display) == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
          if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
          if (it->stall && it->offset > 0) break;  // stopped half way: no further piece, ever
          const std::size_t size = std::min(kPiece, it->bytes->size() - it->offset);
          XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->bytes->data() + it->offset),
                          static_cast<int>(size));
          it->offset += size;
          ++pieces_;
          if (size == 0) transfers.erase(it);
          XFlush(display);
          break;
        }
        continue;
      }
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      reply.xselection.property = request.property;
      const auto found = std::ranges::find(atoms, request.target);
      if (request.target == targets) {
        std::vector<Atom> offered{targets};
        offered.insert(offered.end(), atoms.begin(), atoms.end());
        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()),
                        static_cast<int>(offered.size()));
      } else if (found != atoms.end() && offers_[found - atoms.begin()].bytes) {
        const Offer& offer = offers_[found - atoms.begin()];
        const auto until = std::chrono::steady_clock::now() + offer.delay;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        const Atom type =
            offer.type.empty() ? request.target : XInternAtom(display, offer.type.c_str(), False);
        if (offer.bytes->size() <= kPiece && !offer.stallAfterFirstPiece) {
          XChangeProperty(display, request.requestor, request.property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offer.bytes->data()),
                          static_cast<int>(offer.bytes->size()));
        } else {
          XSelectInput(display, request.requestor, PropertyChangeMask);
          const long size = static_cast<long>(offer.bytes->size());
          XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers.push_back(
              {request.requestor, request.property, type, &*offer.bytes, 0, offer.stallAfterFirstPiece});
        }
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(display, request.requestor, False, 0, &reply);
      XFlush(display);
    }
    XCloseDisplay(display);
  }

  std::string display_;
  std::vector<Offer> offers_;
  std::string selection_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pieces_{0};
  std::promise<void> ready_;
  std::thread thread_;
};

class Freezer;

class ClipboardOnX11Test : public testing::CaptureSuite {
 protected:
  // A capture from mousepad, which the cgroup freezer freezes as our keystroke goes out and thaws
  // `frozenFor` later; the user's clipboard (an image) must stay.
  void editorFrozenAtTheKeystroke(Freezer& freezer, std::chrono::milliseconds frozenFor);

  void TearDown() override {
    for (auto& process : owners_) process.stop();
    owners_.clear();
  }

  static Pasteboard& pasteboard() { return platform().pasteboard; }

  std::string writeFile(const std::string& name, const std::string& bytes) {
    const auto path = files_.path() / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // xclip owns the clipboard with `bytes` as `target` (it serves content above ~256 KB by INCR).
  pid_t xclipOwns(const std::string& target, const std::string& bytes) {
    const auto before = pasteboard().changeCount();
    const std::string path = writeFile("in-" + std::to_string(owners_.size()), bytes);
    owners_.push_back(
        desktop_->start({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path}));
    const pid_t pid = owners_.back().pid();
    // Until the newest change the pasteboard has heard of is xclip's own: the end of an earlier
    // owner may still be on its way when xclip already owns the clipboard.
    EXPECT_TRUE(testing::waitUntil([&] {
      const auto count = pasteboard().changeCount();
      const std::optional<PasteboardWrite> write = pasteboard().writeOf(count);
      return count != before && write && write->process == pid;
    })) << "xclip did not take the clipboard: "
        << desktop_->programsLog();
    return pid;
  }

  // What a second client, xclip, pastes for `target`; empty when it did not finish.
  std::optional<std::string> xclipPastes(const std::string& target) {
    const auto path = files_.path() / ("out-" + std::to_string(++pastes_));
    DesktopProcess paste = desktop_->start(
        {"/bin/sh", "-c", "exec xclip -o -selection clipboard -t " + target + " > '" + path.string() + "'"});
    if (!paste.waitForExit(15s)) {
      paste.stop();
      return std::nullopt;
    }
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), {});
  }

  static std::optional<std::string> read(std::string_view type) { return pasteboard().data(0, type); }

  // A capture through the production reader, started on the main executor.
  static std::optional<SelectionReadOutcome> capture(CopySelectionReader& reader) {
    return CaptureSuite::capture(reader, SelectionTarget::make(source(app().pid())));
  }

  testing::TemporaryDirectory files_;
  std::vector<DesktopProcess> owners_;
  int pastes_ = 0;
};

// A client of the test's own that owns CLIPBOARD and never answers a request.
class SilentOwner {
 public:
  SilentOwner() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
  }
  ~SilentOwner() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = None;
};

std::size_t sizeOf(const std::optional<std::string>& bytes) {
  return bytes ? bytes->size() : 0;
}

TEST_F(ClipboardOnX11Test, LargeContentServedByIncrReadsWholeTwiceInARow) {
  struct Case {
    const char* name;
    std::string target;  // what xclip offers
    std::string readAs;  // what we ask for
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"1.5 MB of text", "UTF8_STRING", std::string(kPlainText), textPattern(1'500'000, "incr")},
      {"2 MB image", "image/png", "image/png", binaryPattern(2'000'000, 7)},
      {"just above one chunk", "image/png", "image/png", binaryPattern(256 * 1024 + 1, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclipOwns(c.target, c.bytes);
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(attempt);
      auto bytes = read(c.readAs);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), c.bytes.size());
      EXPECT_TRUE(*bytes == c.bytes);
    }
    // The owner is free for the next client.
    EXPECT_EQ(sizeOf(xclipPastes(c.target)), c.bytes.size());
  }
}

TEST_F(ClipboardOnX11Test, CaptureOverALargeClipboardReadsTheSelectionAndPutsEveryByteBack) {
  struct Case {
    const char* name;
    std::string target;
    std::string bytes;
    int captures;
  };
  const std::vector<Case> cases = {
      {"small text", "UTF8_STRING", "the user's own words", 12},
      {"2 MB image", "image/png", binaryPattern(2'000'000, 21), 3},
      {"1.5 MB of text", "UTF8_STRING", textPattern(1'500'000, "user"), 2},
      // Once as the owner's UTF8_STRING, once as our own content offered under every text name:
      // either way one text of 6 MB, not two or four (which would pass the 16 MiB bound). Larger, its
      // snapshot alone could take the whole 0.5 s on a machine whose every core is busy.
      {"6 MB of text", "UTF8_STRING", textPattern(6'000'000, "many"), 2},
  };
  const std::string selected = "Ausgewählt ✓";
  ask("text line " + testing::hexEncoded(selected + " und mehr"));
  ask("focus line");
  ask("select line 0 12");
  std::unique_ptr<CopySelectionReader> reader;
  {
    std::promise<void> made;
    main_->post([&] {
      reader = CopySelectionReader::system(platform(), *main_);
      made.set_value();
    });
    made.get_future().wait();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclipOwns(c.target, c.bytes);
    const std::string readAs = c.target == "UTF8_STRING" ? std::string(kPlainText) : c.target;
    for (int round = 0; round < c.captures; ++round) {
      SCOPED_TRACE(round);
      auto outcome = capture(*reader);
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE(outcome->result.isSelected()) << static_cast<int>(outcome->result.issue()->kind());
      EXPECT_EQ(*outcome->result.text(), selected);
      ASSERT_TRUE(
          testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }));
      // Ours now, byte for byte, for us and for another client.
      EXPECT_EQ(pasteboard().ownerProcessIdentifier(), std::optional<std::int32_t>(getpid()));
      auto bytes = read(readAs);
      EXPECT_EQ(sizeOf(bytes), c.bytes.size());
      EXPECT_TRUE(bytes == c.bytes);
      EXPECT_TRUE(xclipPastes(c.target) == c.bytes);
    }
  }
  std::promise<void> gone;
  main_->post([&] {
    reader.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

TEST_F(ClipboardOnX11Test, LargeSelectionInAGtkEditorIsRefusedAsTooLongAndTheClipboardKept) {
  // mousepad serves its copy of a 5 MB selection by INCR: the capture reads all of it, refuses it
  // as too long for a translation, and the user's image is back byte for byte.
  const std::string image = binaryPattern(2'000'000, 31);
  xclipOwns("image/png", image);
  const std::string document = writeFile("document.txt", textPattern(5'000'000, "Dokument"));
  DesktopProcess editor = desktop_->start({"mousepad", "--disable-server", document});
  ASSERT_TRUE(testing::waitUntil([&] { return desktop_->activeWindowProcess() == editor.pid(); }, 30s))
      << desktop_->programsLog();
  DesktopProcess selectAll = desktop_->start({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
  ASSERT_TRUE(selectAll.waitForExit(10s));
  // Selecting 5 MB keeps the editor busy for seconds (longer on a loaded machine), and a capture
  // gives up on a source that does not answer within its own deadline: click once it has handled the
  // keys (its window answers a ping only then), as a user's later click would.
  auto answers = [&] {
    return testing::waitUntil(
        [&] {
          const auto question =
              onMain([&] { return platform().events.askForAnswerAfterInput(editor.pid()); });
          return question &&
                 testing::waitUntil(
                     [&] { return onMain([&] { return platform().events.wasAnswered(*question); }); }, 2s);
        },
        30s);
  };
  ASSERT_TRUE(answers()) << "the editor never answered after selecting its text";
  ASSERT_FALSE(desktop_->accessibleNodes(editor.pid()).empty());
  std::unique_ptr<CopySelectionReader> reader;
  {
    std::promise<void> made;
    main_->post([&] {
      reader = CopySelectionReader::system(platform(), *main_);
      made.set_value();
    });
    made.get_future().wait();
  }
  // The capture has not seen the selection taken (no light beside it here), so PRIMARY's 5 MB are
  // not taken for what is selected now: the editor copies them, and the capture reads that copy.
  const std::int64_t before = onMain([] { return platform().pasteboard.changeCount(); });
  auto running = platform().workspace.runningApplication(editor.pid());
  const SourceApplicationID source{editor.pid(),
                                   running && running->launchDate() ? *running->launchDate() : WallTime{}};
  auto captured = [&]() -> std::optional<SelectionReadOutcome> {
    std::promise<TaskHandle<std::optional<SelectionReadOutcome>>> started;
    main_->post([&] {
      started.set_value(spawn(*main_, reader->readSelection(SelectionTarget::make(source), true)));
    });
    auto handle = started.get_future().get();
    if (!testing::waitUntil([&] { return handle.isDone(); }, 20s)) return std::nullopt;
    return handle.get();
  };
  auto outcome = captured();
  // On a loaded machine the editor may still be copying 5 MB at the capture's time-out: the program
  // says it did not respond in time, and the user's next click, once it has, is refused as too long.
  for (int again = 0; again < 2 && outcome && outcome->result.issue() &&
                      outcome->result.issue()->kind() == SelectionIssue::Kind::unavailable;
       ++again) {
    ASSERT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    ASSERT_TRUE(answers()) << "the editor never answered after copying";
    outcome = captured();
  }
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->result.isSelected());
  EXPECT_EQ(outcome->result.issue()->kind(), SelectionIssue::Kind::invalidSource)
      << static_cast<int>(outcome->result.issue()->kind());
  ASSERT_TRUE(testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }));
  EXPECT_GE(onMain([] { return platform().pasteboard.changeCount(); }) - before, 2)
      << "the editor's copy of 5 MB was not read and put back";
  EXPECT_EQ(sizeOf(read("image/png")), image.size());
  EXPECT_TRUE(read("image/png") == image);
  EXPECT_TRUE(xclipPastes("image/png") == image);
  std::promise<void> gone;
  main_->post([&] {
    reader.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  // The editor leaves the accessibility bus before the next test (calls to it end first).
  const pid_t editorPid = editor.pid();
  editor.stop();
  EXPECT_TRUE(testing::waitUntil([&] { return !desktop_->isAccessible(editorPid); }));
}

// Freezes a process as a cgroup freezer does (the desktop's own freezing of a hung or suspended
// application): it stays running, not stopped, and reads nothing until it is thawed.
class Freezer {
 public:
  Freezer() {
    const std::filesystem::path hierarchy = "/sys/fs/cgroup/freezer";
    folder_ = hierarchy / ("glossweave-test-" + std::to_string(getpid()));
    std::error_code error;
    std::filesystem::create_directory(folder_, error);
    usable_ = !error && std::filesystem::exists(folder_ / "freezer.state");
  }
  ~Freezer() {
    std::error_code error;
    std::filesystem::remove(folder_, error);
  }
  bool usable() const { return usable_; }
  bool freeze(pid_t pid) {
    return write(folder_ / "tasks", std::to_string(pid)) && write(folder_ / "freezer.state", "FROZEN");
  }
  // Thaws and gives the process back to the hierarchy's root.
  bool thaw(pid_t pid) {
    return write(folder_ / "freezer.state", "THAWED") &&
           write(folder_.parent_path() / "tasks", std::to_string(pid));
  }

 private:
  static bool write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text << std::flush;
    return static_cast<bool>(file);
  }
  std::filesystem::path folder_;
  bool usable_ = false;
};

// The desktop's event posting, freezing the recipient just before a keystroke goes out and thawing
// it `frozenFor` later: a source that hangs when our copy keystroke reaches it.
class FreezingPoster final : public EventPosting {
 public:
  FreezingPoster(EventPosting& inner, Freezer& freezer, pid_t pid, std::chrono::milliseconds frozenFor)
      : inner_(inner), freezer_(freezer), pid_(pid), frozenFor_(frozenFor) {}
  ~FreezingPoster() override {
    if (thawing_.joinable()) thawing_.join();
  }
  bool preflightPostEventAccess() override { return inner_.preflightPostEventAccess(); }
  bool isSecureEventInputEnabled() override { return inner_.isSecureEventInputEnabled(); }
  bool canCreateKeyboardEvents() override { return inner_.canCreateKeyboardEvents(); }
  void postToProcess(std::int32_t pid, const KeyboardEvent& event) override {
    inner_.postToProcess(pid, event);
  }
  void postToSession(const KeyboardEvent& event) override { inner_.postToSession(event); }
  void postKeystrokeToProcess(std::int32_t pid, const KeyboardEvent& down, const KeyboardEvent& up) override {
    freezeOnce();
    inner_.postKeystrokeToProcess(pid, down, up);
  }
  void postKeystrokeToSession(const KeyboardEvent& down, const KeyboardEvent& up) override {
    freezeOnce();
    inner_.postKeystrokeToSession(down, up);
  }
  std::optional<std::uint64_t> askForAnswerAfterInput(std::int32_t pid) override {
    return inner_.askForAnswerAfterInput(pid);
  }
  bool wasAnswered(std::uint64_t question) override { return inner_.wasAnswered(question); }
  bool froze() const { return froze_; }
  bool thawed() const { return thawed_; }

 private:
  void freezeOnce() {
    if (froze_.exchange(true)) return;
    if (!freezer_.freeze(pid_)) return;
    thawing_ = std::thread([this] {
      std::this_thread::sleep_for(frozenFor_);
      thawed_ = freezer_.thaw(pid_);
    });
  }
  EventPosting& inner_;
  Freezer& freezer_;
  pid_t pid_;
  std::chrono::milliseconds frozenFor_;
  std::atomic<bool> froze_{false};
  std::atomic<bool> thawed_{false};
  std::thread thawing_;
};

// A GTK editor frozen when our Ctrl+C reaches it copies seconds after the capture gave up on it: that
// late copy is undone once the editor has handled the keystroke, and the user's clipboard (an image,
// which no copy of text could give back) stays. Frozen longer than the wait for a busy source (12 s),
// it is still guarded: time spent frozen does not count.
TEST_F(ClipboardOnX11Test, EditorFrozenWhenTheKeystrokeArrivesHasItsLateCopyUndone) {
  Freezer freezer;
  GLOSSWEAVE_REQUIRE_PART(freezer.usable(), "a writable cgroup freezer",
                          "freezing a process needs the cgroup v1 freezer hierarchy");
  if (!freezer.usable()) return;
  for (const std::chrono::milliseconds frozenFor : {2500ms, 12000ms}) {
    SCOPED_TRACE(frozenFor.count());
    editorFrozenAtTheKeystroke(freezer, frozenFor);
    if (HasFatalFailure()) return;
  }
}

void ClipboardOnX11Test::editorFrozenAtTheKeystroke(Freezer& freezer, std::chrono::milliseconds frozenFor) {
  const std::string image = binaryPattern(300'000, 41);
  // An editor that offers nothing as PRIMARY: its selection is copied with the keystroke.
  std::optional<testing::SlowEditor> editor(std::in_place, *desktop_, testing::SlowEditor::Toolkit::qt, 0ms);
  ASSERT_TRUE(editor->ready()) << desktop_->programsLog();
  ASSERT_TRUE(testing::waitUntil([&] { return desktop_->activeWindowProcess() == editor->pid(); }, 30s))
      << desktop_->programsLog();
  ASSERT_TRUE(testing::waitUntil([&] { return !desktop_->accessibleNodes(editor->pid()).empty(); }, 10s));
  xclipOwns("image/png", image);

  // Frozen past the capture's time-out and the guard's grace after it.
  FreezingPoster poster(platform().events, freezer, editor->pid(), frozenFor);
  Platform desktop = platform();
  Platform freezing{desktop.accessibility, poster,         desktop.input, desktop.pasteboard,
                    desktop.workspace,     desktop.screens};
  auto reader = onMain([&] { return CopySelectionReader::system(freezing, *main_); });
  auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor->pid())));
  ASSERT_TRUE(poster.froze());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->result.isSelected());
  const auto afterCapture = pasteboard().changeCount();
  ASSERT_TRUE(testing::waitUntil([&] { return poster.thawed(); }, frozenFor + 10s));
  // Thawed, the editor copies; the guard puts the image back.
  EXPECT_TRUE(testing::waitUntil([&] { return pasteboard().changeCount() != afterCapture; }, 5s))
      << "the thawed editor did not copy";
  EXPECT_TRUE(
      testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
  onMain([&] { reader.reset(); });
  EXPECT_EQ(pasteboard().ownerProcessIdentifier(), std::optional<std::int32_t>(getpid()));
  EXPECT_TRUE(read("image/png") == image);
  EXPECT_TRUE(xclipPastes("image/png") == image);
  const pid_t editorPid = editor->pid();
  editor.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return !desktop_->isAccessible(editorPid); }));
}

// A clipboard whose content cannot be saved, too large or held by an owner that does not answer,
// did not change: the capture asks for no copy, says that the content could not be saved, and
// leaves the clipboard to its owner.
TEST_F(ClipboardOnX11Test, ClipboardThatCannotBeSavedIsSaidSoAndLeftAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ownerStopped;
  };
  const std::vector<Case> cases = {
      {"20 MB of text", textPattern(20'000'000, "huge"), false},
      {"owner stopped", "the user's own words", true},
  };
  ask("text line " + testing::hexEncoded("Never copied"));
  ask("focus line");
  ask("select line 0 5");
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t owner = xclipOwns("UTF8_STRING", c.bytes);
    if (c.ownerStopped) {
      ASSERT_EQ(::kill(owner, SIGSTOP), 0);
    }
    const auto count = pasteboard().changeCount();
    auto outcome = capture(*reader);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, SelectionReadResult::issue(SelectionIssue::clipboardNotSaved()));
    EXPECT_TRUE(testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }));
    EXPECT_EQ(pasteboard().changeCount(), count);
    EXPECT_EQ(pasteboard().ownerProcessIdentifier(), std::optional<std::int32_t>(owner));
    if (c.ownerStopped) {
      ASSERT_EQ(::kill(owner, SIGCONT), 0);
    }
    // The owner answers again (our next read waits for the rest of a transfer given up on: xclip
    // answers nobody else meanwhile), whole.
    EXPECT_TRUE(pasteboard().itemTypes().has_value());
    EXPECT_TRUE(xclipPastes("UTF8_STRING") == c.bytes);
  }
  onMain([&] { reader.reset(); });
}

TEST_F(ClipboardOnX11Test, TransferGivenUpHalfWayIsEndedAndLeavesTheOwnerAnswering) {
  const std::string image = binaryPattern(3'000'000, 11);
  xclipOwns("image/png", image);
  auto reader = SelectionReader::open(desktop_->display());
  ASSERT_NE(reader, nullptr);
  const Atom png = reader->atom("image/png");
  struct Case {
    const char* name;
    SelectionReader::Limits limits;
  };
  const std::vector<Case> cases = {
      {"too large, seen from the announcement", {1000ms, std::chrono::steady_clock::now() + 10s, 1'000'000}},
      {"too large, seen half-way", {1000ms, std::chrono::steady_clock::now() + 10s, 2'999'999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reader->read(png, c.limits).has_value());
    // Right after: the whole content, by us and by another client.
    auto again = reader->read(png, {1000ms, std::chrono::steady_clock::now() + 10s, 16'777'216});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->bytes == image);
    EXPECT_TRUE(testing::waitUntil([&] { return reader->drainingTransfers() == 0; }));
    EXPECT_TRUE(xclipPastes("image/png") == image);
  }
  // Through the desktop: 20 MB of text is over the bound, and the clipboard still answers afterwards.
  const std::string huge = textPattern(20'000'000, "huge");
  xclipOwns("UTF8_STRING", huge);
  EXPECT_FALSE(read(kPlainText).has_value());
  auto types = pasteboard().itemTypes();
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->size(), 1u);
  EXPECT_EQ(sizeOf(xclipPastes("UTF8_STRING")), huge.size());
}

// A reader that closes right after it gave up on a transfer in pieces (it needed only the first bytes)
// leaves the owner answering: xclip waits for each piece to be deleted, and a closed connection tells it
// nothing.
TEST_F(ClipboardOnX11Test, AReaderClosedWhileATransferIsLetGoByLeavesTheOwnerAnswering) {
  const std::string text = textPattern(4'000'000, "pieces");
  xclipOwns("UTF8_STRING", text);
  {
    auto reader = SelectionReader::open(desktop_->display());
    ASSERT_NE(reader, nullptr);
    auto first = reader->read(reader->atoms().utf8String,
                              {1000ms, std::chrono::steady_clock::now() + 5s, 16'777'216, 1});
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->bytes.empty());
  }
  EXPECT_EQ(sizeOf(xclipPastes("UTF8_STRING")), text.size()) << "the owner no longer answers";
}

// A slow transfer given up on (its owner stopped half-way, as a remote client on a slow link) never
// holds up a read of the next owner's content once the clipboard changed hands.
TEST_F(ClipboardOnX11Test, ATransferGivenUpOnHoldsUpNoReadOfTheNextOwner) {
  auto reader = SelectionReader::open(desktop_->display());
  ASSERT_NE(reader, nullptr);
  const Atom png = reader->atom("image/png");
  {
    // An owner that stops after the first piece of its transfer: the read gives up on it at its step,
    // and the transfer stays unfinished, whatever the machine's speed.
    const auto before = pasteboard().changeCount();
    ScriptedOwner stalled(
        desktop_->display(),
        {{.target = "image/png", .bytes = binaryPattern(8'000'000, 5), .stallAfterFirstPiece = true}});
    ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().changeCount() != before; }));
    EXPECT_FALSE(reader->read(png, {300ms, std::chrono::steady_clock::now() + 2s, 16'777'216}).has_value());
    ASSERT_EQ(stalled.piecesSent(), 1);
    ASSERT_EQ(reader->drainingTransfers(), 1u);
    const std::string text = "the next owner's words";
    xclipOwns("UTF8_STRING", text);
    // Within a bound shorter than one step: a wait for the abandoned transfer would take all of it.
    auto read = reader->read(reader->atom("UTF8_STRING"),
                             {1000ms, std::chrono::steady_clock::now() + 400ms, 16'777'216});
    ASSERT_TRUE(read.has_value()) << "the read waited for the abandoned transfer";
    EXPECT_EQ(read->bytes, text);
  }
}

// A read over its maximum stops before it holds more than that: the piece that would cross it is not
// transferred. Taking it (xclip sends pieces of 1 MB) and growing the data for it took the snapshot
// of a 20 MB clipboard past its time bound.
TEST_F(ClipboardOnX11Test, ReadOverItsMaximumNeverHoldsMoreThanIt) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t maximum;
  };
  const std::vector<Case> cases = {
      {"20 MB of text, the snapshot's maximum", 20'000'000, 16'777'216},
      {"3 MB of text, a maximum between two pieces", 3'000'000, 2'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclipOwns("UTF8_STRING", textPattern(c.size, "bounded"));
    auto reader = SelectionReader::open(desktop_->display());
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(
        reader->read(reader->atoms().utf8String, {1000ms, std::chrono::steady_clock::now() + 20s, c.maximum})
            .has_value());
    EXPECT_GT(reader->mostBytesHeld(), 0u);
    EXPECT_LE(reader->mostBytesHeld(), c.maximum);
    // The rest was taken off the owner, which answers the next client whole.
    EXPECT_TRUE(testing::waitUntil([&] { return reader->drainingTransfers() == 0; }));
    EXPECT_EQ(sizeOf(xclipPastes("UTF8_STRING")), c.size);
  }
}

// The copied text is read within the capture's bound: an owner that lists its text at once but is
// slow to hand it over is given up on at the bound as not responding (it held the capture 2 s, asked
// twice), and of a 5 MB text served piece by piece only as much is read as tells that it is too long;
// the owner still hands the whole text over afterwards.
TEST_F(ClipboardOnX11Test, TheCopiedTextIsReadWithinTheCapturesBound) {
  auto now = [] { return std::chrono::steady_clock::now(); };
  SystemSelectionPasteboard selection(pasteboard(), now);
  using Result = std::variant<std::optional<std::string>, SelectionIssue::Kind>;
  auto readText = [&](std::chrono::milliseconds bound, std::size_t enough) -> Result {
    const std::int64_t count = pasteboard().changeCount();
    auto handle =
        onMain([&] { return spawn(*main_, selection.readTextBefore(count, now() + bound, enough)); });
    EXPECT_TRUE(testing::waitUntil([&] { return handle.isDone(); }, 15s));
    try {
      return handle.get();
    } catch (const SelectionAccessFailure& failure) {
      return failure.issue().kind();
    }
  };
  {
    const auto before = pasteboard().changeCount();
    ScriptedOwner owner(desktop_->display(),
                        {{.target = "UTF8_STRING", .bytes = "slow words", .delay = 10s}});
    ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().changeCount() != before; }));
    const auto start = now();
    // Its program did not respond in time; the clipboard did not change.
    EXPECT_EQ(readText(300ms, SIZE_MAX), Result(SelectionIssue::Kind::unavailable));
    // The bound and the moment after the list, with room for a loaded machine; not two round trips.
    EXPECT_LT(now() - start, 1500ms);
  }
  const std::string text = textPattern(5'000'000, "long");
  xclipOwns("UTF8_STRING", text);
  const Result part = readText(2s, 200'000);
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(part));
  const std::optional<std::string>& read = std::get<std::optional<std::string>>(part);
  ASSERT_TRUE(read.has_value());
  EXPECT_GT(read->size(), 200'000u);
  EXPECT_LT(read->size(), text.size());
  EXPECT_TRUE(text.starts_with(*read));
  // The rest was taken off the owner, which answers a whole read next (ours waits for that), and
  // then another client's.
  EXPECT_EQ(sizeOf(ClipboardOnX11Test::read(kPlainText)), text.size());
  EXPECT_EQ(sizeOf(xclipPastes("UTF8_STRING")), text.size());
}

TEST_F(ClipboardOnX11Test, RestoredContentReadsBackByteForByteForEveryTarget) {
  const std::vector<PasteboardRepresentation> representations = {
      {std::string(kPlainText), textPattern(300'000, "restored")},
      {"text/html", "<p>" + textPattern(1'000'000, "html") + "</p>"},
      {"image/png", binaryPattern(2'000'000, 3)},
      {"application/x-small", binaryPattern(1000, 4)},
  };
  SystemSelectionPasteboard selection(pasteboard(), [] { return std::chrono::steady_clock::now(); });
  xclipOwns("text/plain", "what the source copied");
  ASSERT_TRUE(
      selection.restore(SelectionClipboardSnapshot{0, {representations}}, pasteboard().changeCount()));
  EXPECT_EQ(pasteboard().ownerProcessIdentifier(), getpid());
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    for (const auto& representation : representations) {
      SCOPED_TRACE(representation.type);
      auto ours = read(representation.type);
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(ours->size(), representation.data.size());
      EXPECT_TRUE(*ours == representation.data);
      const std::string target =
          representation.type == kPlainText ? std::string("UTF8_STRING") : representation.type;
      auto theirs = xclipPastes(target);
      EXPECT_EQ(sizeOf(theirs), representation.data.size());
      EXPECT_TRUE(theirs == representation.data);
    }
  }
  // A snapshot of it is the same content again (the text also under its X11 names).
  auto snapshot = selection.snapshot();
  ASSERT_EQ(snapshot.items.size(), 1u);
  std::map<std::string, std::string> byType;
  for (auto& representation : snapshot.items[0]) byType[representation.type] = representation.data;
  for (const auto& representation : representations)
    EXPECT_TRUE(byType[representation.type] == representation.data);
}

// The user's content comes back as its owner served it, target by target: each name of its text
// with its own bytes and property type (a GTK editor serves TEXT as COMPOUND_TEXT and STRING with
// question marks for what Latin-1 lacks; a manager its MIME text with CRLF), and a target its owner
// lists but refuses (autocutsel's USER and LENGTH, an image it cannot convert) is left out while the
// rest is saved, rather than the whole clipboard called unsavable.
TEST_F(ClipboardOnX11Test, TheUsersContentComesBackAsItsOwnerServedIt) {
  using Offer = ScriptedOwner::Offer;
  const std::string arabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645";
  const std::string compound = "\x1b%G" + arabic + "\x1b%@";
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::vector<std::string> leftOut;
  };
  const std::vector<Case> cases = {
      {"a GTK editor's Arabic line",
       {{.target = "UTF8_STRING", .bytes = arabic},
        {.target = "COMPOUND_TEXT", .bytes = compound},
        {.target = "TEXT", .bytes = compound, .type = "COMPOUND_TEXT"},
        {.target = "STRING", .bytes = "????? ???????"},
        {.target = "text/plain;charset=utf-8", .bytes = arabic},
        {.target = "text/plain", .bytes = "????? ???????"}},
       {}},
      {"a manager's MIME text with CRLF",
       {{.target = "UTF8_STRING", .bytes = "one\ntwo"},
        {.target = "text/plain;charset=utf-8", .bytes = "one\r\ntwo"},
        {.target = "text/html", .bytes = "<b>one</b><br>two"}},
       {}},
      {"autocutsel's description targets, refused",
       {{.target = "UTF8_STRING", .bytes = "kept words"},
        {.target = "USER", .bytes = std::nullopt},
        {.target = "LENGTH", .bytes = std::nullopt},
        {.target = "HOSTNAME", .bytes = std::nullopt},
        {.target = "CLASS", .bytes = std::nullopt}},
       {"USER", "LENGTH", "HOSTNAME", "CLASS"}},
      {"an image its owner cannot convert",
       {{.target = "UTF8_STRING", .bytes = "words"},
        {.target = "image/png", .bytes = std::nullopt},
        {.target = "text/html", .bytes = "<i>words</i>"}},
       {"image/png"}},
      // A text-only manager serving STRING alone, holding UTF-8 bytes: given back as served, with no
      // name rebuilt from its Latin-1 reading (a manager that then read UTF8_STRING doubled the
      // encoding at every capture).
      {"a manager serving STRING alone",
       {{.target = "STRING",
         .bytes = "Gr\xC3\xBC\xC3\x9F"
                  "e"}},
       {"UTF8_STRING", "TEXT", "text/plain;charset=utf-8"}},
  };
  SystemSelectionPasteboard selection(pasteboard(), [] { return std::chrono::steady_clock::now(); });
  auto reader = SelectionReader::open(desktop_->display());
  ASSERT_NE(reader, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionClipboardSnapshot snapshot;
    {
      const auto before = pasteboard().changeCount();
      ScriptedOwner owner(desktop_->display(), c.offers);
      ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().changeCount() != before; }));
      ASSERT_NO_THROW(snapshot = selection.snapshot());
    }
    xclipOwns("UTF8_STRING", "what the source copied");
    ASSERT_TRUE(selection.restore(snapshot, pasteboard().changeCount()));
    for (const Offer& offer : c.offers) {
      if (!offer.bytes) continue;
      SCOPED_TRACE(offer.target);
      auto served = reader->read(reader->atom(offer.target), {1000ms, std::chrono::steady_clock::now() + 4s});
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->bytes, *offer.bytes);
      EXPECT_EQ(reader->atomName(served->type), offer.type.empty() ? offer.target : offer.type);
    }
    auto targets = reader->read(reader->atoms().targets, {1000ms, std::chrono::steady_clock::now() + 4s});
    ASSERT_TRUE(targets.has_value());
    std::set<std::string> listed;
    for (std::size_t offset = 0; offset + 4 <= targets->bytes.size(); offset += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, targets->bytes.data() + offset, 4);
      if (auto name = reader->atomName(atom)) listed.insert(*name);
    }
    for (const std::string& target : c.leftOut) EXPECT_FALSE(listed.contains(target)) << target;
  }
}

// An owner that serves its text only under the older names (a manager or program that answers
// STRING, TEXT or text/plain, never UTF8_STRING) still has plain text: it is read, as UTF-8, from the
// clipboard and from the selection a program offers (a plain X11 program's STRING, in Latin-1).
TEST_F(ClipboardOnX11Test, PlainTextIsReadUnderEachOfItsNames) {
  using Offer = ScriptedOwner::Offer;
  struct Case {
    const char* name;
    Offer offer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"STRING, Latin-1",
       {.target = "STRING",
        .bytes = "Gr\xfc\xdf"
                 "e"},
       "Gr\u00fc\u00dfe"},
      {"TEXT as STRING", {.target = "TEXT", .bytes = "caf\xe9", .type = "STRING"}, "caf\u00e9"},
      {"TEXT as UTF-8", {.target = "TEXT", .bytes = "\u2713 done", .type = "UTF8_STRING"}, "\u2713 done"},
      {"text/plain in UTF-8", {.target = "text/plain", .bytes = "\u00fcber"}, "\u00fcber"},
  };
  SystemSelectionPasteboard selection(pasteboard(), [] { return std::chrono::steady_clock::now(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = pasteboard().changeCount();
    auto owner =
        std::make_unique<ScriptedOwner>(desktop_->display(), std::vector<ScriptedOwner::Offer>{c.offer});
    ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().changeCount() != before; }));
    std::optional<std::string> text;
    ASSERT_NO_THROW(text = selection.text(pasteboard().changeCount()));
    EXPECT_EQ(text, std::optional<std::string>(c.text));
    // Its window goes with it, which empties the clipboard: seen before the next owner comes.
    owner.reset();
    ASSERT_TRUE(testing::waitUntil([&] {
      auto write = pasteboard().writeOf(pasteboard().changeCount());
      return write && write->emptied;
    }));

    // The same offered as what a program selected (PRIMARY): the light's look and the capture's read
    // both find it.
    auto selecting = std::make_unique<ScriptedOwner>(desktop_->display(),
                                                     std::vector<ScriptedOwner::Offer>{c.offer}, "PRIMARY");
    ASSERT_TRUE(
        testing::waitUntil([&] { return pasteboard().selectionOwnerProcessIdentifier() == getpid(); }));
    EXPECT_EQ(pasteboard().selectionTextPrefix(1).value_or("").empty(), false);
    const Pasteboard::OfferedSelection offered =
        pasteboard().offeredSelectionBefore(1000, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(offered.owner, std::optional<std::int32_t>(getpid()));
    EXPECT_EQ(offered.text, std::optional<std::string>(c.text));
    EXPECT_TRUE(offered.answered);
    selecting.reset();
    ASSERT_TRUE(testing::waitUntil([&] { return !pasteboard().selectionOwnerProcessIdentifier(); }));
  }
}

// Whether an application offers text where it offers its selection (PRIMARY), followed once a second,
// is told by its first bytes: a selection of megabytes does not cross the connection each time,
// whether its owner hands it over in pieces (xclip, past a few hundred kilobytes) or in one.
TEST_F(ClipboardOnX11Test, WhetherTheOfferedSelectionHoldsTextIsToldByItsFirstBytes) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const std::vector<Case> cases = {{"4 MB, in pieces", 4'000'000}, {"100 KB, in one", 100'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = textPattern(c.size, "offered");
    const std::string path = writeFile("primary", text);
    owners_.push_back(desktop_->start({"xclip", "-quiet", "-selection", "primary", "-i", path}));
    const pid_t pid = owners_.back().pid();
    ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().selectionOwnerProcessIdentifier() == pid; }));
    // Six looks, then the whole text: it comes over once, and the owner still hands all of it over.
    {
      auto reader = SelectionReader::open(desktop_->display(), "PRIMARY");
      ASSERT_NE(reader, nullptr);
      for (int look = 0; look < 6; ++look) {
        auto piece = reader->read(reader->atoms().utf8String,
                                  {1000ms, std::chrono::steady_clock::now() + 5s, 16'777'216, 1});
        ASSERT_TRUE(piece.has_value());
        EXPECT_FALSE(piece->bytes.empty());
        EXPECT_LE(piece->bytes.size(), 4u);
      }
      auto whole = reader->read(reader->atoms().utf8String,
                                {1000ms, std::chrono::steady_clock::now() + 5s, 16'777'216});
      ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(whole->bytes.size(), text.size());
      EXPECT_LE(reader->bytesBroughtOver(), text.size() + 6 * 4);
    }
    // As the desktop's look asks.
    const std::optional<std::string> first = pasteboard().selectionTextPrefix(1);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->empty());
    EXPECT_TRUE(text.starts_with(*first));
    EXPECT_EQ(sizeOf(pasteboard().selectionText()), text.size());
  }
}

TEST_F(ClipboardOnX11Test, CopiedTextIsPastedByOtherX11Clients) {
  // Written by the popup's Copy, the program's own writer.
  const auto copy = AppSessionStore::pasteboardWriter(pasteboard());
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::optional<std::string>> pasted;  // by target; none: not offered
  };
  const std::vector<Case> cases = {
      {"Latin-1 text",
       "Grüße aus Köln",
       {{"UTF8_STRING", "Grüße aus Köln"},
        {"TEXT", "Grüße aus Köln"},
        {"STRING",
         "Gr\xfc\xdf"
         "e aus K\xf6ln"}}},
      {"text beyond Latin-1",
       "Привет, ✓",
       {{"UTF8_STRING", "Привет, ✓"}, {"TEXT", "Привет, ✓"}, {"STRING", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(copy(c.text));
    // What a client that asks for the targets first sees offered.
    auto offered = xclipPastes("TARGETS");
    ASSERT_TRUE(offered.has_value());
    std::set<std::string> targets;
    std::istringstream lines(*offered);
    for (std::string line; std::getline(lines, line);) targets.insert(line);
    EXPECT_TRUE(targets.contains(std::string(kPlainText)));
    for (const auto& [target, expected] : c.pasted) {
      SCOPED_TRACE(target);
      EXPECT_EQ(targets.contains(target), expected.has_value());
      auto pasted = xclipPastes(target);
      ASSERT_TRUE(pasted.has_value());
      EXPECT_EQ(*pasted, expected.value_or(""));
    }
    // xclip's own choice of target.
    const auto path = files_.path() / "default-paste";
    DesktopProcess paste =
        desktop_->start({"/bin/sh", "-c", "exec xclip -o -selection clipboard > '" + path.string() + "'"});
    ASSERT_TRUE(paste.waitForExit(10s));
    std::ifstream input(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(input), {}), c.text);
  }
}

TEST_F(ClipboardOnX11Test, EveryOtherClientTakingTheClipboardIsAChange) {
  // Our replaced content servers end and their connections close; a later client may get the same
  // window identifier, and its ownership is still somebody else's change.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    for (int write = 0; write < 3; ++write) {
      pasteboard().prepareForNewContents(false);
      ASSERT_TRUE(pasteboard().writeItems({PasteboardItem{{std::string(kPlainText), "ours"}}}));
    }
    const std::string theirs = "theirs " + std::to_string(round);
    xclipOwns("UTF8_STRING", theirs);
    EXPECT_EQ(read(kPlainText), theirs);
  }
}

TEST_F(ClipboardOnX11Test, ClipboardEmptiedByTheSourcesExitIsRestored) {
  SystemSelectionPasteboard selection(pasteboard(), [] { return std::chrono::steady_clock::now(); });
  const std::string image = binaryPattern(600'000, 5);
  xclipOwns("image/png", image);
  const auto snapshot = selection.snapshot();
  // The source copies, then ends before the capture puts the clipboard back.
  const pid_t source = xclipOwns("UTF8_STRING", "copied, then gone");
  const auto copied = pasteboard().changeCount();
  owners_.back().stop();
  ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().changeCount() != copied; }));
  ASSERT_NE(pasteboard().ownerProcessIdentifier(), std::optional<std::int32_t>(source));
  EXPECT_TRUE(selection.restore(snapshot, copied));
  EXPECT_EQ(sizeOf(read("image/png")), image.size());
  EXPECT_TRUE(read("image/png") == image);

  // Anyone's write after the copy still wins over the snapshot.
  xclipOwns("UTF8_STRING", "copied again");
  const auto again = pasteboard().changeCount();
  xclipOwns("UTF8_STRING", "the user's own copy");
  EXPECT_FALSE(selection.restore(snapshot, again));
  EXPECT_EQ(read(kPlainText), "the user's own copy");
}

TEST_F(ClipboardOnX11Test, SnapshotOfASilentOwnerNeverHoldsUpTheMainExecutor) {
  auto reader = CopySelectionReader::system(platform(), *main_);
  (void)reader;
  SilentOwner silent;
  ASSERT_TRUE(testing::waitUntil([&] { return pasteboard().ownerProcessIdentifier() == getpid(); }));
  ThreadedExecutor readThread;
  SystemSelectionPasteboard selection(
      pasteboard(), [] { return std::chrono::steady_clock::now(); }, &readThread);
  // While the snapshot waits on the owner, the main executor goes on with other work.
  std::atomic<bool> snapshotDone{false};
  std::atomic<bool> otherWorkRanFirst{false};
  std::promise<std::optional<SelectionIssue::Kind>> result;
  main_->post([&] {
    (void)spawn(*main_,
                [](SystemSelectionPasteboard& pasteboard, std::atomic<bool>& done,
                   std::promise<std::optional<SelectionIssue::Kind>>& result) -> Task<void> {
                  std::optional<SelectionIssue::Kind> failure;
                  try {
                    (void)co_await pasteboard.readSnapshot();
                  } catch (const SelectionAccessFailure& error) {
                    failure = error.issue().kind();
                  }
                  done = true;
                  result.set_value(failure);
                }(selection, snapshotDone, result));
    main_->post([&] { otherWorkRanFirst = !snapshotDone.load(); });
  });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), SelectionIssue::Kind::clipboardUnavailable);
  EXPECT_TRUE(otherWorkRanFirst.load());
}

// Plays the clipboard manager: owns CLIPBOARD_MANAGER and, asked to save, reads every target of
// the clipboard's owner before it confirms, as a desktop's clipboard manager does; `startAfter` late
// (a manager slowed on a loaded machine).
class ClipboardManager {
 public:
  explicit ClipboardManager(std::string display, std::chrono::milliseconds startAfter = {})
      : display_(std::move(display)), startAfter_(startAfter) {
    thread_ = std::thread([this] { run(); });
    ready_.get_future().wait();
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
  }
  // What it saved, by target; empty until asked.
  std::map<std::string, std::string> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  bool asked() const { return asked_; }

 private:
  void run() {
    Display* display = XOpenDisplay(display_.c_str());
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
    XSetSelectionOwner(display, manager, window, CurrentTime);
    XSync(display, False);
    ready_.set_value();
    auto reader = SelectionReader::open(display_);
    while (!stop_) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest || event.xselectionrequest.target != saveTargets) continue;
        asked_ = true;
        std::this_thread::sleep_for(startAfter_);
        save(*reader);
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = event.xselectionrequest.requestor;
        reply.selection = manager;
        reply.target = saveTargets;
        reply.property = event.xselectionrequest.property;
        reply.time = event.xselectionrequest.time;
        XChangeProperty(display, reply.requestor, reply.property, XInternAtom(display, "NULL", False), 32,
                        PropModeReplace, nullptr, 0);
        XSendEvent(display, reply.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
      }
      std::this_thread::sleep_for(10ms);
    }
    reader.reset();
    XCloseDisplay(display);
  }

  void save(SelectionReader& reader) {
    const SelectionReader::Limits limits{1000ms, std::chrono::steady_clock::now() + 10s, 16'777'216};
    auto targets = reader.read(reader.atoms().targets, limits);
    if (!targets) return;
    for (std::size_t offset = 0; offset + 4 <= targets->bytes.size(); offset += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, targets->bytes.data() + offset, 4);
      auto name = reader.atomName(atom);
      if (!name || *name == "TARGETS" || *name == "TIMESTAMP") continue;
      if (auto data = reader.read(atom, limits)) {
        std::lock_guard lock(mutex_);
        saved_[*name] = std::move(data->bytes);
      }
    }
  }

  std::string display_;
  std::chrono::milliseconds startAfter_;
  std::thread thread_;
  std::promise<void> ready_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> saved_;
};

// The hand-over at quit, to a manager that reads at once and to one that starts reading only 1.2 s
// after it was asked (it had not read the content before, so it is waited for).
TEST_F(ClipboardOnX11Test, QuittingHandsTheClipboardToTheManager) {
  for (const auto startAfter : {0ms, 1200ms}) {
    SCOPED_TRACE(startAfter.count());
    const std::string image = binaryPattern(700'000, 9);
    ClipboardManager manager(desktop_->display(), startAfter);
    {
      // A second run of the program: it copies, then quits.
      ThreadedExecutor main;
      auto opened = linux_desktop::X11Desktop::open(main, desktop_->display());
      ASSERT_TRUE(opened.has_value()) << opened.error();
      auto& quitting = **opened;
      quitting.prepareForNewContents(false);
      ASSERT_TRUE(quitting.writeItems(
          {PasteboardItem{{std::string(kPlainText), "Kopiert: Grüße ✓"}, {"image/png", image}}}));
      opened->reset();
    }
    EXPECT_TRUE(manager.asked());
    auto saved = manager.saved();
    EXPECT_EQ(saved["text/plain;charset=utf-8"], "Kopiert: Grüße ✓");
    EXPECT_EQ(saved["UTF8_STRING"], "Kopiert: Grüße ✓");
    EXPECT_TRUE(saved["image/png"] == image);
  }
}

// A clipboard manager that keeps every copy by itself and never takes the hand-over (Debian's
// xfce4-clipman): quitting asks it, waits a moment for it to start reading, and goes; the manager then
// serves the copy itself.
TEST_F(ClipboardOnX11Test, QuittingBesideAManagerThatIgnoresTheHandOverIsQuick) {
  DesktopProcess clipman = desktop_->start({"xfce4-clipman"});
  GLOSSWEAVE_REQUIRE_PART(clipman.isStarted(), "xfce4-clipman", "xfce4-clipman could not be started");
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        Display* display = XOpenDisplay(desktop_->display().c_str());
        const bool owned = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False)) != 0;
        XCloseDisplay(display);
        return owned;
      },
      20s))
      << "xfce4-clipman did not take the clipboard manager's part" << desktop_->programsLog();
  ThreadedExecutor main;
  auto opened = linux_desktop::X11Desktop::open(main, desktop_->display());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  (*opened)->prepareForNewContents(false);
  ASSERT_TRUE((*opened)->writeItems({PasteboardItem{{std::string(kPlainText), "Kopiert vor dem Ende"}}}));
  // The manager keeps its own copy of each one.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  opened->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(testing::waitUntil([&] { return xclipPastes("UTF8_STRING") == "Kopiert vor dem Ende"; }, 5s));
  clipman.stop();
}

}  // namespace
}  // namespace glossweave
