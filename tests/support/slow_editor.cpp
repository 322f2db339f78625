/*
 * Starts one of three small editors that delay their reaction to Ctrl+C, and waits until it can be
 * used. The Tk and Swing variants are written as scripts into a temporary folder and run from
 * there, while the Qt variant is a built test program that takes the delay as an argument. Each
 * prints "ready" on its standard output, which the constructor reads before it goes on. The Qt
 * window then needs two more steps, and a failure in any of them leaves ready_ false without
 * throwing.
 */
#include "support/slow_editor.h"

#include <fstream>

#include "support/process_descriptors.h"

namespace glossweave::testing {

SlowEditor::SlowEditor(X11TestDesktop& desktop, Toolkit toolkit, std::chrono::milliseconds delay) {
  const std::string wait = std::to_string(delay.count());
  if (toolkit == Toolkit::tk) {
    windowName_ = "glossweave-tk";
    std::ofstream(folder_.path() / "editor.tcl") << "wm title . glossweave-tk\n"
                                                    "text .t -width 40 -height 5\n"
                                                    "pack .t\n"
                                                    ".t insert end {Slowly copied words}\n"
                                                    "bind .t <Control-c> {after "
                                                 << wait
                                                 << "; tk_textCopy %W; break}\n"
                                                    "focus -force .t\n"
                                                    ".t tag add sel 1.0 1.6\n"
                                                    "update\n"
                                                    "puts ready\n"
                                                    "flush stdout\n";
    process_ = desktop.start({"wish", (folder_.path() / "editor.tcl").string()});
  } else if (toolkit == Toolkit::qt) {
    windowName_ = "glossweave-qt";
    process_ = desktop.start({(binaryDir() / "bin" / "glossweave_accessible_test_app").string(), windowName_,
                              "--slow-editor", wait},
                             {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb",
                              "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=0"});
  } else {
    windowName_ = "glossweave-swing";
    // Run from its source file: no compile step of its own.
    std::ofstream(folder_.path() / "SlowEditor.java")
        << "import java.awt.event.*;\n"
           "import javax.swing.*;\n"
           "public class SlowEditor {\n"
           "  public static void main(String[] arguments) throws Exception {\n"
           "    final int delay = Integer.parseInt(arguments[0]);\n"
           "    SwingUtilities.invokeAndWait(() -> {\n"
           "      JFrame frame = new JFrame(\"glossweave-swing\");\n"
           "      JTextArea text = new JTextArea(\"Slowly copied words\", 5, 40);\n"
           "      text.getInputMap().put(KeyStroke.getKeyStroke(KeyEvent.VK_C, InputEvent.CTRL_DOWN_MASK), "
           "\"slow\");\n"
           "      text.getActionMap().put(\"slow\", new AbstractAction() {\n"
           "        public void actionPerformed(ActionEvent event) {\n"
           "          try { Thread.sleep(delay); } catch (InterruptedException ignored) { }\n"
           "          text.copy();\n"
           "        }\n"
           "      });\n"
           "      frame.add(text);\n"
           "      frame.pack();\n"
           "      frame.addWindowFocusListener(new WindowAdapter() {\n"
           "        public void windowGainedFocus(WindowEvent event) {\n"
           "          text.requestFocusInWindow();\n"
           "        }\n"
           "      });\n"
           // Selected once the text has the focus: only then does Swing offer it as PRIMARY.
           "      text.addFocusListener(new FocusAdapter() {\n"
           "        public void focusGained(FocusEvent event) {\n"
           "          text.select(0, 6);\n"
           "          System.out.println(\"ready\");\n"
           "          System.out.flush();\n"
           "        }\n"
           "      });\n"
           "      frame.setVisible(true);\n"
           "    });\n"
           "  }\n"
           "}\n";
    // The delay becomes arguments[0]. The program sleeps in the key action on Swing's event
    // thread, so the whole window stalls before the copy.
    process_ = desktop.start({"java", (folder_.path() / "SlowEditor.java").string(), wait});
  }
  // A process that did not start is not read from; silence for 30 seconds or a different first
  // line also counts as not ready.
  ready_ = process_.isStarted() && process_.readLine(std::chrono::seconds(30)) == "ready";
  if (ready_ && toolkit == Toolkit::qt) {
    // Like Tk's and Swing's, its window answers no pings: whether it handled a key cannot be asked.
    DesktopProcess search =
        desktop.start({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + windowName_ + "$"});
    // The first line is the window's id, which xprop needs below; no line in time gives an empty
    // string and so ready_ false.
    const std::string window = search.readLine(std::chrono::seconds(10)).value_or("");
    search.waitForExit(std::chrono::seconds(5));
    // Overwrites the window's protocol list with one that lacks _NET_WM_PING.
    DesktopProcess protocols = desktop.start({"xprop", "-id", window, "-f", "WM_PROTOCOLS", "32a", "-set",
                                              "WM_PROTOCOLS", "WM_DELETE_WINDOW,WM_TAKE_FOCUS"});
    ready_ = !window.empty() && protocols.waitForExit(std::chrono::seconds(5));
    // Its selection shows on the accessible tree, where a capture looks for it.
    ready_ =
        ready_ && waitUntil([&] { return desktop.isAccessible(process_.pid()); }, std::chrono::seconds(15));
  }
}

SlowEditor::~SlowEditor() {
  // Runs before the members are destroyed, so the editor is stopped while its script folder still
  // exists.
  process_.stop();
}

}  // namespace glossweave::testing
