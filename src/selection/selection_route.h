#pragma once

// How a capture reads its source's selection: from the selection the source offers without a
// keystroke (X11's PRIMARY), through the copy keystroke, or not at all. One rule, from what the
// desktop states at the click: who owns the offered selection, since when and what it carries, the
// user's presses in the source since, what the accessible tree shows, and what kind of program the
// source is (a secret is never read where nothing tells it lies outside a protected field).
//
// A keystroke into another application acts for the user, so the copy keystroke goes only where it
// is known to copy the selected text: a text element on the accessible tree that shows a selection
// the source does not offer, or a browser whose offered selection cannot be trusted. Never into a
// terminal (Ctrl+C interrupts its job), an editor where Ctrl+C is a prefix or ends a mode (Emacs,
// vi-style editors), another application off the tree (nothing tells what Ctrl+C does there), nor a
// view whose selection is not text (a file manager's files).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// The user's presses in one application as the input monitor saw them: the last that may end a
// selection there (a key but a modifier alone, a copy key or a window manager's shortcut such as
// Alt+Tab; a button but the wheel), on InputEvent::timestamp's clock, and whether it was a button.
struct PressesIn {
  std::optional<double> last;
  bool lastByPointer = false;
};

// How a program keeps the offered selection once it took it.
enum class OfferedOwner {
  // It takes it again on every change of its selection (GTK, Qt, Swing, browsers; Emacs after each
  // command while its region is active, gvim on each change of its Visual area), stamped with the
  // press that made the change or later, and keeps serving the old text once its selection is cleared.
  retakes,
  // It keeps it once taken and serves only what is selected now: nothing once its selection is
  // cleared, a new selection without a new take (Tk). What it serves tells.
  servesCurrent,
  // A terminal: its selection is made with the pointer, and a program in it may take the selection
  // too (an escape sequence it prints).
  terminal,
  // It takes it again as its selection ends, stamped with the key that ended it (gvim on Esc, keeping
  // the old text): no take tells that a selection is still shown.
  retakesAtTheEnd,
};

// The kind of owner a program is, by the name it runs under, whether it is a terminal, and the
// libraries it loaded (`loads`, by file name prefix): a terminal, a vi-style editor, Tk, or one that
// takes the selection again on each change.
OfferedOwner offeredOwnerOf(std::string_view programName, bool terminal,
                            const std::function<bool(std::string_view)>& loads);

// Whether the source's take of the offered selection is the selection it shows now, by what the X
// server states: when it took it (`takenAt`; none where the take was not seen) against the user's
// presses in it since. For an owner that takes it again on every change, a take no press followed is
// current, and a press it did not follow (C-g, Esc, a click beside it, a caret move, a switch of tab or
// frame) ended it; a take that cannot be placed is not current. A terminal's take counts only where the
// user's own pointer selection made it: a program printing an escape sequence takes it after a key, or
// after no press at all. An owner that serves only its current selection is current while it owns it;
// one that takes it again as its selection ends never is.
bool offeredTakeIsCurrent(std::optional<double> takenAt, const PressesIn& presses, OfferedOwner owner);

// What the availability light saw of the source's offered selection in the observation that was
// running at the click.
struct ObservedOffer {
  // The source owns the offered selection by a take that is current (offeredTakeIsCurrent).
  bool takeCurrent = false;
  // The accessible tree showed a selection of the source during the observation: from then on the
  // tree alone tells whether something is selected (toolkits on the tree keep offering their old
  // text after their selection was cleared).
  bool treeShown = false;
  // The tree shows a selection of the source now, as the light last heard.
  bool treeSelected = false;
};

// Whether an offered selection that carries text is the source's current selection by what the
// light saw: a current take, and the tree never showed a selection of its own. The same answer
// lights the icon and lets a capture read it.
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
  // A program where Ctrl+C is known to copy the selected text, and copies nothing from a password
  // field (a web browser).
  bool copyKeyCopies = false;
  // Nothing tells that what the source offers lies outside a protected field: its toolkit may offer
  // a password field's text (a browser's page does) and the tree does not show where its selection is.
  bool protectionUnknown = true;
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

// Programs in which Ctrl+C is known to copy the selected text: web browsers, by the name the process
// runs under.
bool copyKeyCopiesIn(std::string_view programName);

// Whether the selection a program offers never carries a protected field's text: a terminal (its
// selection is text it shows), an editor without such fields (Emacs, vi-style editors), or a program
// of a toolkit that offers nothing, or the bullets shown, from a password field (Qt, Tk, Swing,
// LibreOffice), by
// the libraries it loaded (`loads`, by file name prefix). Never a browser, which may load them too.
bool offeredSelectionKeepsSecretsOut(std::string_view programName, bool terminal,
                                     const std::function<bool(std::string_view)>& loads);

std::string_view rawValue(SelectionRoute route);

}  // namespace glossweave
