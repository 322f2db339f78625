/*
 * Runs a Tk text window that copies its selection only after a delay, from a script written to a
 * temporary folder.
 */
#include "support/tk_editor.h"

#include <fstream>

namespace glossweave::testing {

TkEditor::TkEditor(X11TestDesktop& desktop, std::chrono::milliseconds delay) {
  // "after" with just a number blocks Tk's event loop, and "break" stops the default copy binding.
  // "update" shows the window before "ready" is printed.
  std::ofstream(folder_.path() / "editor.tcl") << "wm title . glossweave-tk\n"
                                                  "text .t -width 40 -height 5\n"
                                                  "pack .t\n"
                                                  ".t insert end {Slowly copied words}\n"
                                                  "bind .t <Control-c> {after "
                                               << delay.count()
                                               << "; tk_textCopy %W; break}\n"
                                                  "focus -force .t\n"
                                                  ".t tag add sel 1.0 1.6\n"
                                                  "update\n"
                                                  "puts ready\n"
                                                  "flush stdout\n";
  process_ = desktop.start({"wish", (folder_.path() / "editor.tcl").string()});
  // False if wish did not start or stayed silent for 10 seconds; the constructor does not throw
  // for either.
  ready_ = process_.isStarted() && process_.readLine(std::chrono::seconds(10)) == "ready";
}

TkEditor::~TkEditor() {
  process_.stop();
}

}  // namespace glossweave::testing
