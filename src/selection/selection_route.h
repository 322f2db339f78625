#pragma once

// How a capture reads its source's selection: from the selection the source offers without a
// keystroke (X11's PRIMARY), through the copy keystroke, or not at all. One rule, from what the
// desktop states at the click: who owns the offered selection and what it carries, what the
// accessible tree shows, and what the availability light saw while the source was in front.
//
// A keystroke into another application acts for the user, so the copy keystroke goes only where it
// is known to copy the selected text: a text element on the accessible tree that shows a selection
// the source does not offer. Never into a terminal (Ctrl+C interrupts its job), an editor where
// Ctrl+C is a prefix or ends a mode (Emacs, vi-style editors), an application off the tree (nothing
// tells what Ctrl+C does there), nor a view whose selection is not text (a file manager's files).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// What the availability light saw of the source's offered selection in the observation that was
// running at the click.
struct ObservedOffer {
  // The source took the offered selection while it was in front, during the observation (or, off
  // the accessible tree, owned it as it came to the front).
  bool takenInFront = false;
  // The accessible tree showed a selection of the source during the observation: from then on the
  // tree alone tells whether something is selected (toolkits on the tree keep offering their old
  // text after their selection was cleared).
  bool treeShown = false;
  // The tree shows a selection of the source now, as the light last heard.
  bool treeSelected = false;
};

// Whether an offered selection that carries text is the source's current selection by what the
// light saw: taken while in front, and the tree never showed a selection of its own. The same
// answer lights the icon and lets a capture read it.
bool offeredSelectionIsCurrent(const ObservedOffer& observed);

// The selection the accessible tree shows in the source's focused element at the click.
struct TreeSelection {
  // The element is a text (field, area, combo box, page, selectable label): Ctrl+C copies its
  // selection.
  bool textElement = false;
  // The selected text; none when the tree showed a selection but its text could not be read.
  std::optional<std::string> text;
};

// The selection the source offers without a keystroke, when it owns it.
struct OfferedRead {
  std::optional<std::string> text;
  // The types it lists; a list of files is no text selection.
  std::vector<std::string> types;
  // False when the owner did not hand over its text in time (busy or hung), rather than refusing it.
  bool answered = true;
};

struct SelectionSourceFacts {
  // A terminal emulator, or an application holding a terminal.
  bool terminal = false;
  // An editor where Ctrl+C is no copy (Emacs, vi-style editors).
  bool copyKeyIsNotCopy = false;
  // The tree's selection at the click; none when it shows none.
  std::optional<TreeSelection> tree;
  ObservedOffer observed;
  // What the source offers (none: another program owns the offered selection, or none does).
  std::optional<OfferedRead> offered;
  // The tree was asked and did not answer in time: where it shows none, that is not known.
  bool treeUnanswered = false;
};

enum class SelectionRoute {
  // Read the offered selection; no keystroke, the clipboard untouched.
  offered,
  // Copy keystroke, with the clipboard saved and put back.
  copy,
  // Nothing is selected: nothing is read, nothing sent.
  noSelection,
  // A selection the tree shows that can be read neither way.
  unsupported,
  // The source owns the offered selection that would tell, and did not hand it over in time.
  unanswered,
};

SelectionRoute routeFor(const SelectionSourceFacts& facts);

// Whether types name a list of files (a file manager's copy), which is no text selection.
bool carriesFiles(const std::vector<std::string>& types);

// Whether the offered text is the text the tree shows selected: the same once line breaks, runs of
// white space and the tree's embedded-object characters are set aside (a page's tree text and its
// offered text break lines differently).
bool offeredCarriesTreeText(std::string_view offered, std::string_view tree);

// Programs in which Ctrl+C is no copy, by the name the process runs under.
bool copyKeyIsNotCopyIn(std::string_view programName);

std::string_view rawValue(SelectionRoute route);

}  // namespace glossweave
