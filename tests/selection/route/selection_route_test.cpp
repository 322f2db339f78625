// How a capture reads a selection: one table of what the desktop states at the click, per kind of
// source people use, and the way each is read.

#include <gtest/gtest.h>

#include <algorithm>

#include "selection/selection_route.h"

namespace glossweave {
namespace {

using Route = SelectionRoute;

OfferedRead offering(std::string text, std::vector<std::string> types = {"UTF8_STRING", "TEXT"}) {
  return OfferedRead{std::move(text), std::move(types), true};
}
TreeSelection showing(std::optional<std::string> text, bool textElement = true) {
  return TreeSelection{textElement, std::move(text)};
}

struct RouteCase {
  const char* name;
  SelectionSourceFacts facts;
  Route expected;
};

TEST(SelectionRouteTest, EachKindOfSourceIsReadTheWayThatDoesNotActInIt) {
  const ObservedOffer takenInFront{true, false};
  const ObservedOffer treeShownBefore{true, true};
  const std::vector<RouteCase> cases{
      // GTK and Qt fields offer what they select.
      {"a field offering what its tree shows",
       {false, false, false, false, showing("Hello world"), {}, offering("Hello world")},
       Route::offered},
      {"a page whose tree breaks its lines otherwise",
       {false, false, false, false, showing("Title\nBody text"), {}, offering("Title Body text")},
       Route::offered},
      {"a page whose tree shows its paragraphs as objects, taken in front",
       {false, false, false, false, showing("\xEF\xBF\xBC"), takenInFront, offering("Quelques")},
       Route::offered},
      // A paragraph holding a link: the tree stands an object character for the link's text, so the
      // two cannot be compared (left out, the words would differ by the link's), and the take tells.
      {"a page's paragraph with a link in it, taken in front",
       {false, false, false, false, showing("Read \xEF\xBF\xBC now"), takenInFront,
        offering("Read this now")},
       Route::offered},
      {"a page's paragraph with a link in it, its offer older",
       {false, false, false, false, showing("Read \xEF\xBF\xBC now"), ObservedOffer{false, true},
        offering("Read this now")},
       Route::copy},
      // A selection the source does not offer (or offers an older one of) is copied where Ctrl+C copies.
      {"a field offering nothing",
       {false, false, false, false, showing("Hello world"), {}, std::nullopt},
       Route::copy},
      {"a field offering an older selection",
       {false, false, false, false, showing("new words"), treeShownBefore, offering("old words")},
       Route::copy},
      {"a tree text that could not be read, offered text not taken in front",
       {false, false, false, false, showing(std::nullopt), {}, offering("words")},
       Route::copy},
      {"a tree text that could not be read, offered text taken in front",
       {false, false, false, false, showing(std::nullopt), takenInFront, offering("words")},
       Route::offered},
      {"a selection of megabytes offered, taken in front",
       {false, false, false, false, showing("short"), takenInFront, offering(std::string(200001, 'a'))},
       Route::offered},
      {"a short selection beside an older one of megabytes still offered",
       {false, false, false, false, showing("short"), ObservedOffer{false, true},
        offering(std::string(200001, 'a'))},
       Route::copy},
      // A cleared selection: the toolkit still offers its old text, which is never read.
      {"a cleared field still offering its old text",
       {false, false, false, false, std::nullopt, treeShownBefore, offering("old words")},
       Route::noSelection},
      {"an offered selection taken before the light looked",
       {false, false, false, false, std::nullopt, {}, offering("old words")},
       Route::noSelection},
      // A page whose selection the tree does not show, and programs off the tree (Tk, Swing, Emacs,
      // gvim): what they took while in front.
      {"a page or a program off the tree",
       {false, false, false, false, std::nullopt, takenInFront, offering("Slowly")},
       Route::offered},
      {"a program off the tree offering nothing",
       {false, false, false, false, std::nullopt, takenInFront, std::nullopt},
       Route::noSelection},
      {"a program off the tree offering no text",
       {false, false, false, false, std::nullopt, takenInFront, offering("")},
       Route::noSelection},
      {"a program off the tree that does not answer",
       {false, false, false, false, std::nullopt, takenInFront, OfferedRead{std::nullopt, {}, false}},
       Route::unanswered},
      // Terminals: what the user's own selection there offers, never Ctrl+C.
      {"a terminal offering its selection",
       {true, false, false, false, std::nullopt, takenInFront, offering("ls -l")},
       Route::offered},
      {"a terminal offering what a program in it set, or a cleared selection",
       {true, false, false, false, std::nullopt, {}, offering("ls -l")},
       Route::noSelection},
      {"a terminal offering nothing",
       {true, false, false, false, std::nullopt, {}, std::nullopt},
       Route::noSelection},
      {"a terminal whose tree shows a selection it does not offer",
       {true, false, false, false, showing("ls"), {}, std::nullopt},
       Route::noSelection},
      {"a terminal that does not answer",
       {true, false, false, false, std::nullopt, takenInFront, OfferedRead{std::nullopt, {}, false}},
       Route::unanswered},
      // A browser's page off the tree may offer a password field's text: never read there; Ctrl+C
      // copies the page's selection and nothing from a password field.
      {"a browser page off the tree, its take current",
       {false, false, true, true, std::nullopt, takenInFront, offering("hunter2")},
       Route::copy},
      {"a browser page off the tree, nothing taken",
       {false, false, true, true, std::nullopt, {}, std::nullopt},
       Route::copy},
      {"a browser whose tree has shown its selections, now none",
       {false, false, true, true, std::nullopt, treeShownBefore, offering("old words")},
       Route::noSelection},
      {"a browser page whose tree shows the selection",
       {false, false, true, true, showing("Quelques mots"), takenInFront, offering("Quelques mots")},
       Route::offered},
      {"another program that may offer a protected field's text",
       {false, false, false, true, std::nullopt, takenInFront, offering("secret")},
       Route::noSelection},
      // Emacs and vi-style editors: what they offer, never Ctrl+C.
      {"Emacs offering its region",
       {false, true, false, false, std::nullopt, takenInFront, offering("* TODO item")},
       Route::offered},
      {"Emacs whose tree shows a selection it does not offer",
       {false, true, false, false, showing("region"), {}, std::nullopt},
       Route::unsupported},
      // Files are no text.
      {"a file manager offering its files",
       {false, false, false, false, std::nullopt, takenInFront,
        offering("/home/user/secret.pdf", {"text/uri-list", "UTF8_STRING"})},
       Route::noSelection},
      {"a file manager offering copied files",
       {false,
        false,
        false,
        false,
        showing("file"),
        {},
        offering("copy\nfile:///x", {"x-special/gnome-copied-files"})},
       Route::noSelection},
      {"a selection in a view that is not text",
       {false, false, false, false, showing("row", false), {}, std::nullopt},
       Route::unsupported},
      // A tree that does not answer at the click (a slow application): what the light last heard.
      {"a field whose tree did not answer, lit",
       {false, false, false, false, std::nullopt, {false, true, true}, std::nullopt, true},
       Route::copy},
      {"a field whose tree did not answer, offering what it selected",
       {false, false, false, false, std::nullopt, {true, true, true}, offering("words"), true},
       Route::offered},
      {"a field whose tree did not answer, not lit",
       {false, false, false, false, std::nullopt, {false, true, false}, offering("old words"), true},
       Route::noSelection},
  };
  for (const RouteCase& example : cases)
    EXPECT_EQ(rawValue(routeFor(example.facts)), rawValue(example.expected)) << example.name;
}

// Whether a take of the offered selection is still the selection its owner shows: the server's time
// stamps of the take and of the user's presses in the owner since.
TEST(SelectionRouteTest, ATakeIsCurrentUntilAPressInItsOwnerFollowsIt) {
  using enum OfferedOwner;
  struct Case {
    const char* name;
    std::optional<double> takenAt;
    PressesIn presses;
    OfferedOwner owner;
    bool current;
  };
  const std::vector<Case> cases{
      {"taken, nothing pressed in it since", 10.0, {}, retakes, true},
      {"taken again by the press that changed it (the same stamp)", 10.0, {10.0, false}, retakes, true},
      {"taken after a key (Shift+arrow, a drag's end)", 10.0, {9.5, false}, retakes, true},
      {"a key after the take (Esc, C-g, a caret move)", 10.0, {10.001, false}, retakes, false},
      {"a click after the take (beside it, in another tab or frame)", 10.0, {12.0, true}, retakes, false},
      {"a take that was not seen", std::nullopt, {}, retakes, false},
      {"a terminal, taken by the user's pointer selection", 10.0, {9.8, true}, terminal, true},
      {"a terminal, taken after a key (a program's escape sequence)", 10.0, {9.8, false}, terminal, false},
      {"a terminal, taken with no press in it at all", 10.0, {}, terminal, false},
      {"a terminal, a click after the take", 10.0, {10.5, true}, terminal, false},
      {"Tk, a click after its take (what it serves tells)", 10.0, {12.0, true}, servesCurrent, true},
      {"Tk, its take not seen", std::nullopt, {}, servesCurrent, true},
      {"gvim, taken by the key that changed its Visual text", 10.0, {10.0, false}, retakesAtTheEnd, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(offeredTakeIsCurrent(c.takenAt, c.presses, c.owner), c.current) << c.name;
}

TEST(SelectionRouteTest, TheLightAndTheCaptureTakeTheOfferedSelectionAlike) {
  EXPECT_TRUE(offeredSelectionIsCurrent({true, false}));
  EXPECT_FALSE(offeredSelectionIsCurrent({true, true}));
  EXPECT_FALSE(offeredSelectionIsCurrent({false, false}));
}

TEST(SelectionRouteTest, OfferedTextIsTheTreesWhateverItsLineBreaks) {
  EXPECT_TRUE(offeredCarriesTreeText("Hello world", "Hello world"));
  EXPECT_TRUE(offeredCarriesTreeText("Hello\r\nworld\n", "Hello world"));
  EXPECT_TRUE(
      offeredCarriesTreeText("Grüße\xC2\xA0"
                             "aus",
                             "Grüße aus"));
  EXPECT_FALSE(offeredCarriesTreeText("Hello", "Hello world"));
  EXPECT_FALSE(offeredCarriesTreeText("", ""));
  EXPECT_FALSE(offeredCarriesTreeText("  \n", "\n"));
}

TEST(SelectionRouteTest, ProgramsWhereTheCopyKeyIsNoCopy) {
  for (const char* name : {"emacs", "emacs-gtk", "/usr/bin/emacs-nox", "xemacs21", "vim.gtk3", "gvim", "nvim",
                           "nvim-qt", "vi", "view"})
    EXPECT_TRUE(copyKeyIsNotCopyIn(name)) << name;
  for (const char* name :
       {"mousepad", "featherpad", "wish", "java", "viewnior", "chromium", "libreoffice", "", "xterm"})
    EXPECT_FALSE(copyKeyIsNotCopyIn(name)) << name;
}

TEST(SelectionRouteTest, EachProgramKeepsTheOfferedSelectionAsItsKindDoes) {
  auto loading = [](std::string library) {
    return [library](std::string_view prefix) { return library.starts_with(prefix); };
  };
  EXPECT_EQ(offeredOwnerOf("xterm", true, loading("")), OfferedOwner::terminal);
  EXPECT_EQ(offeredOwnerOf("vim.gtk3", false, loading("libgtk-3.so.0")), OfferedOwner::retakesAtTheEnd);
  EXPECT_EQ(offeredOwnerOf("nvim-qt", false, loading("libQt5Gui.so.5")), OfferedOwner::retakesAtTheEnd);
  EXPECT_EQ(offeredOwnerOf("wish8.6", false, loading("libtk8.6.so")), OfferedOwner::servesCurrent);
  EXPECT_EQ(offeredOwnerOf("emacs-gtk", false, loading("libgtk-3.so.0")), OfferedOwner::retakes);
  EXPECT_EQ(offeredOwnerOf("java", false, loading("libawt_xawt.so")), OfferedOwner::retakes);
}

// Where Ctrl+C is known to copy (browsers), and which programs' offered selection never carries a
// password field's text, by their name and the toolkit libraries they loaded.
TEST(SelectionRouteTest, ProgramsWhoseOfferedSelectionKeepsSecretsOut) {
  for (const char* name : {"chromium", "/usr/lib/chromium/chromium", "firefox-esr", "google-chrome"})
    EXPECT_TRUE(copyKeyCopiesIn(name)) << name;
  for (const char* name : {"mousepad", "emacs", "xterm", "java", ""})
    EXPECT_FALSE(copyKeyCopiesIn(name)) << name;
  struct Case {
    const char* program;
    bool terminal;
    std::vector<std::string> libraries;
    bool keepsSecretsOut;
  };
  const std::vector<Case> cases{
      {"featherpad", false, {"libQt5Gui.so.5", "libgtk-3.so.0"}, true},
      {"glossweave-qt-source", false, {"libQt6Gui.so.6"}, true},
      {"wish8.6", false, {"libtk8.6.so"}, true},
      {"java", false, {"libjvm.so", "libawt_xawt.so"}, true},
      {"soffice.bin", false, {"libmergedlo.so", "libvclplug_gtk3lo.so", "libgtk-3.so.0"}, true},
      {"soffice.bin", false, {"libmergedlo.so", "libvclplug_genlo.so"}, true},
      {"xterm", true, {}, true},
      {"emacs-gtk", false, {"libgtk-3.so.0"}, true},
      {"vim.gtk3", false, {"libgtk-3.so.0"}, true},
      {"chromium", false, {"libgtk-3.so.0", "libQt5Gui.so.5"}, false},
      {"firefox-esr", false, {"libgtk-3.so.0"}, false},
      {"an-electron-app", false, {"libgtk-3.so.0"}, false},
      {"mousepad", false, {"libgtk-3.so.0"}, false},
  };
  for (const Case& c : cases) {
    auto loads = [&c](std::string_view prefix) {
      return std::ranges::any_of(c.libraries,
                                 [prefix](const std::string& name) { return name.starts_with(prefix); });
    };
    EXPECT_EQ(offeredSelectionKeepsSecretsOut(c.program, c.terminal, loads), c.keepsSecretsOut) << c.program;
  }
}

}  // namespace
}  // namespace glossweave
