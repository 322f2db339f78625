// How a capture reads a selection: one table of what the desktop states at the click, per kind of
// source people use, and the way each is read.

#include <gtest/gtest.h>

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
       {false, false, showing("Hello world"), {}, offering("Hello world")},
       Route::offered},
      {"a page whose tree breaks its lines otherwise",
       {false, false, showing("Title\nBody text"), {}, offering("Title Body text")},
       Route::offered},
      {"a page whose tree shows its paragraphs as objects, taken in front",
       {false, false, showing("\xEF\xBF\xBC"), takenInFront, offering("Quelques")},
       Route::offered},
      // A selection the source does not offer (or offers an older one of) is copied where Ctrl+C copies.
      {"a field offering nothing", {false, false, showing("Hello world"), {}, std::nullopt}, Route::copy},
      {"a field offering an older selection",
       {false, false, showing("new words"), treeShownBefore, offering("old words")},
       Route::copy},
      {"a tree text that could not be read, offered text not taken in front",
       {false, false, showing(std::nullopt), {}, offering("words")},
       Route::copy},
      {"a tree text that could not be read, offered text taken in front",
       {false, false, showing(std::nullopt), takenInFront, offering("words")},
       Route::offered},
      {"a selection of megabytes offered",
       {false, false, showing("short"), {}, offering(std::string(200001, 'a'))},
       Route::offered},
      // A cleared selection: the toolkit still offers its old text, which is never read.
      {"a cleared field still offering its old text",
       {false, false, std::nullopt, treeShownBefore, offering("old words")},
       Route::noSelection},
      {"an offered selection taken before the light looked",
       {false, false, std::nullopt, {}, offering("old words")},
       Route::noSelection},
      // A page whose selection the tree does not show, and programs off the tree (Tk, Swing, Emacs,
      // gvim): what they took while in front.
      {"a page or a program off the tree",
       {false, false, std::nullopt, takenInFront, offering("Slowly")},
       Route::offered},
      {"a program off the tree offering nothing",
       {false, false, std::nullopt, takenInFront, std::nullopt},
       Route::noSelection},
      {"a program off the tree offering no text",
       {false, false, std::nullopt, takenInFront, offering("")},
       Route::noSelection},
      {"a program off the tree that does not answer",
       {false, false, std::nullopt, takenInFront, OfferedRead{std::nullopt, {}, false}},
       Route::unanswered},
      // Terminals: what they offer, never Ctrl+C.
      {"a terminal offering its selection",
       {true, false, std::nullopt, {}, offering("ls -l")},
       Route::offered},
      {"a terminal offering nothing", {true, false, std::nullopt, {}, std::nullopt}, Route::noSelection},
      {"a terminal whose tree shows a selection it does not offer",
       {true, false, showing("ls"), {}, std::nullopt},
       Route::noSelection},
      {"a terminal that does not answer",
       {true, false, std::nullopt, {}, OfferedRead{std::nullopt, {}, false}},
       Route::unanswered},
      // Emacs and vi-style editors: what they offer, never Ctrl+C.
      {"Emacs offering its region",
       {false, true, std::nullopt, takenInFront, offering("* TODO item")},
       Route::offered},
      {"Emacs whose tree shows a selection it does not offer",
       {false, true, showing("region"), {}, std::nullopt},
       Route::unsupported},
      // Files are no text.
      {"a file manager offering its files",
       {false, false, std::nullopt, takenInFront,
        offering("/home/user/secret.pdf", {"text/uri-list", "UTF8_STRING"})},
       Route::noSelection},
      {"a file manager offering copied files",
       {false, false, showing("file"), {}, offering("copy\nfile:///x", {"x-special/gnome-copied-files"})},
       Route::noSelection},
      {"a selection in a view that is not text",
       {false, false, showing("row", false), {}, std::nullopt},
       Route::unsupported},
      // A tree that does not answer at the click (a slow application): what the light last heard.
      {"a field whose tree did not answer, lit",
       {false, false, std::nullopt, {false, true, true}, std::nullopt, true},
       Route::copy},
      {"a field whose tree did not answer, offering what it selected",
       {false, false, std::nullopt, {true, true, true}, offering("words"), true},
       Route::offered},
      {"a field whose tree did not answer, not lit",
       {false, false, std::nullopt, {false, true, false}, offering("old words"), true},
       Route::noSelection},
  };
  for (const RouteCase& example : cases)
    EXPECT_EQ(rawValue(routeFor(example.facts)), rawValue(example.expected)) << example.name;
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

}  // namespace
}  // namespace glossweave
