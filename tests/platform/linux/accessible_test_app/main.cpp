// A small accessible application for the desktop tests: a line field, a password field, a
// read-only field, a text area and an Edit menu whose Copy item is bound to Ctrl+C.
//
// It is driven through its standard input, one command a line, and answers each with one line:
//   focus <field>                  gives the field the keyboard focus          -> ok
//   text <field> <hex UTF-8>       replaces the field's text                   -> ok
//   select <field> <start> <len>   selects characters (the focus stays)        -> ok
//   selection <field>              the selected text                           -> <hex UTF-8>
//   clipboard-set [small]          puts the test content on the clipboard      -> ok
//                                  (text, a small binary and, unless small, 6 MiB)
//   clipboard-digest               each clipboard format, its size and digest  -> fmt=size:digest ...
//   clipboard-text                 the clipboard's plain text                  -> <hex UTF-8>
//   menu-copies                    how often the Copy menu item was triggered  -> <count>
//   stop-on-copy                   the next copy stops the program (SIGSTOP)   -> ok
//                                  first: it copies once resumed (SIGCONT)
//   busy-on-copy <ms>              the next copy keeps it busy that long first -> ok
//   offer-nothing                  from now on it gives up PRIMARY as soon as  -> ok
//                                  it takes it, offering no selection without
//                                  a copy (as some programs do)
//   offer-selection                it offers its selection as PRIMARY again    -> ok
//                                  (as Qt does; from its next selection on)
//   late-copy <ms>                 from now on Ctrl+C copies that long after   -> ok
//                                  the key, its event loop running meanwhile
//                                  (it answers the window manager at once, as
//                                  a browser whose page is busy does); 0: off
// Started as `main <title> <mode> <ms> [--exit-after-copy]` it is a source for the copy path: its line
// field shows "Slowly copied words" with "Slowly" selected, it offers nothing as PRIMARY, and it prints
// "ready" once shown. Modes: --slow-editor, each Ctrl+C keeps it busy <ms> (its event loop held)
// before it copies; --late-copy, each Ctrl+C copies <ms> later, its event loop running meanwhile;
// --closing, Ctrl+C ends it before it copies (it crashes, or quits on the key).
// With --exit-after-copy it exits right after its first copy.
// Fields: line, password, readonly, area, menuonly: a line field that ignores the Ctrl+C
// keystroke, so that only the Copy menu item copies from it, and deep: a line field inside 80
// nested widgets, deeper than the desktop layer walks up to find an element's window.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

std::string hex(const QByteArray& bytes) {
  return bytes.toHex().toStdString();
}

// FNV-1a, 64 bits: enough to tell two byte strings apart in a test.
std::uint64_t digest(const QByteArray& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The test content: a small binary image-like blob and a large one (served by INCR).
QByteArray pattern(int size, int seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

// Swallows Ctrl+C, both as a shortcut and as a key press.
class CopyKeystrokeEater final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!key->matches(QKeySequence::Copy)) return false;
    event->accept();
    return true;
  }
};

// Stops the program (SIGSTOP) when the next Ctrl+C reaches it, before anything acts on the key: it
// copies once resumed, as a program stopped right after the key reached it does.
class StopOnCopy final : public QObject {
 public:
  using QObject::QObject;
  bool armed = false;
  bool eventFilter(QObject*, QEvent* event) override {
    // The key's first event, before the focused field or the Copy item acts on it.
    if (armed && event->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
      armed = false;
      raise(SIGSTOP);
    }
    return false;
  }
};

// Keeps the program busy (its event loop held) for `milliseconds` when the next Ctrl+C reaches it,
// before anything acts on the key: it copies once done, as a program busy when the key came does.
class BusyOnCopy final : public QObject {
 public:
  using QObject::QObject;
  int milliseconds = 0;
  // Every Ctrl+C, not only the next.
  bool always = false;
  bool eventFilter(QObject* receiver, QEvent* event) override {
    // The key press as the focused widget gets it: the window gets it first and hands it on, and the
    // shortcut questions before it reach the filter once for each object the key is offered to.
    if (milliseconds > 0 && receiver->isWidgetType() && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
      const int busy = milliseconds;
      if (!always) milliseconds = 0;
      ::usleep(static_cast<useconds_t>(busy) * 1000);
    }
    return false;
  }
};

// Takes Ctrl+C and copies `milliseconds` later, its event loop running meanwhile.
class LateCopy final : public QObject {
 public:
  LateCopy(QObject* parent, std::function<void()> copy) : QObject(parent), copy_(std::move(copy)) {}
  int milliseconds = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (milliseconds <= 0 || (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress))
      return false;
    if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) return false;
    event->accept();
    if (closing) ::_exit(0);
    if (event->type() == QEvent::KeyPress) QTimer::singleShot(milliseconds, this, copy_);
    return true;
  }
  bool closing = false;

 private:
  std::function<void()> copy_;
};

// Gives up PRIMARY whenever it takes it while `on`: the program offers no selection without a copy.
void offerNothing(bool on) {
  static bool offersNothing = false;
  static bool connected = false;
  offersNothing = on;
  QClipboard* clipboard = QApplication::clipboard();
  if (!connected) {
    connected = true;
    QObject::connect(clipboard, &QClipboard::selectionChanged, clipboard, [clipboard] {
      if (offersNothing && clipboard->ownsSelection()) clipboard->clear(QClipboard::Selection);
    });
  }
  if (offersNothing && clipboard->ownsSelection()) clipboard->clear(QClipboard::Selection);
}

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Glossweave test"));
  auto* central = new QWidget(&window);
  auto* layout = new QVBoxLayout(central);
  auto* line = new QLineEdit(central);
  line->setAccessibleName(QStringLiteral("line"));
  auto* password = new QLineEdit(central);
  password->setEchoMode(QLineEdit::Password);
  password->setAccessibleName(QStringLiteral("password"));
  auto* readOnly = new QLineEdit(QStringLiteral("read only text"), central);
  readOnly->setReadOnly(true);
  readOnly->setAccessibleName(QStringLiteral("readonly"));
  auto* area = new QPlainTextEdit(central);
  area->setAccessibleName(QStringLiteral("area"));
  auto* menuOnly = new QLineEdit(central);
  menuOnly->setAccessibleName(QStringLiteral("menuonly"));
  menuOnly->installEventFilter(new CopyKeystrokeEater(menuOnly));
  auto* nest = new QWidget(central);
  nest->setMinimumHeight(30);
  QWidget* inner = nest;
  for (int level = 0; level < 80; ++level) {
    auto* next = new QWidget(inner);
    next->resize(400, 30);
    inner = next;
  }
  auto* deep = new QLineEdit(inner);
  deep->resize(400, 30);
  deep->setAccessibleName(QStringLiteral("deep"));
  for (QWidget* widget :
       {static_cast<QWidget*>(line), static_cast<QWidget*>(password), static_cast<QWidget*>(readOnly),
        static_cast<QWidget*>(area), static_cast<QWidget*>(menuOnly), nest})
    layout->addWidget(widget);
  window.setCentralWidget(central);

  int menuCopies = 0;
  auto* stopOnCopy = new StopOnCopy(&application);
  application.installEventFilter(stopOnCopy);
  auto* busyOnCopy = new BusyOnCopy(&application);
  application.installEventFilter(busyOnCopy);
  QMenu* edit = window.menuBar()->addMenu(QStringLiteral("&Edit"));
  QAction* copy = edit->addAction(QStringLiteral("&Copy"));
  copy->setShortcut(QKeySequence::Copy);
  auto copyFocused = [] {
    QWidget* focused = QApplication::focusWidget();
    if (auto* field = qobject_cast<QLineEdit*>(focused))
      field->copy();
    else if (auto* text = qobject_cast<QPlainTextEdit*>(focused))
      text->copy();
  };
  auto* lateCopy = new LateCopy(&application, copyFocused);
  application.installEventFilter(lateCopy);
  QObject::connect(copy, &QAction::triggered, [&] {
    ++menuCopies;
    // A source that copies late does so from its menu too.
    if (lateCopy->milliseconds > 0)
      QTimer::singleShot(lateCopy->milliseconds, lateCopy, copyFocused);
    else
      copyFocused();
  });

  auto field = [&](const QString& name) -> QWidget* {
    if (name == QLatin1String("line")) return line;
    if (name == QLatin1String("password")) return password;
    if (name == QLatin1String("readonly")) return readOnly;
    if (name == QLatin1String("area")) return area;
    if (name == QLatin1String("menuonly")) return menuOnly;
    if (name == QLatin1String("deep")) return deep;
    return nullptr;
  };

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[4096];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
      application.quit();
      return;
    }
    pending.append(chunk, static_cast<int>(got));
    int end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QString command = QString::fromUtf8(pending.left(end));
      pending.remove(0, end + 1);
      const QStringList words = command.split(QLatin1Char(' '));
      const QString verb = words.value(0);
      QWidget* target = field(words.value(1));
      if (verb == QLatin1String("focus") && target != nullptr) {
        window.activateWindow();
        target->setFocus(Qt::OtherFocusReason);
        reply("ok");
      } else if (verb == QLatin1String("text") && target != nullptr) {
        const QString text = QString::fromUtf8(QByteArray::fromHex(words.value(2).toLatin1()));
        if (auto* edit = qobject_cast<QLineEdit*>(target))
          edit->setText(text);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(target))
          plain->setPlainText(text);
        reply("ok");
      } else if (verb == QLatin1String("select") && target != nullptr) {
        const int start = words.value(2).toInt();
        const int length = words.value(3).toInt();
        if (auto* edit = qobject_cast<QLineEdit*>(target)) {
          edit->setSelection(start, length);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(target)) {
          QTextCursor cursor = plain->textCursor();
          cursor.setPosition(start);
          cursor.setPosition(start + length, QTextCursor::KeepAnchor);
          plain->setTextCursor(cursor);
        }
        reply("ok");
      } else if (verb == QLatin1String("selection") && target != nullptr) {
        QString selected;
        if (auto* edit = qobject_cast<QLineEdit*>(target))
          selected = edit->selectedText();
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(target))
          selected = plain->textCursor().selectedText();
        reply(hex(selected.toUtf8()));
      } else if (verb == QLatin1String("clipboard-set")) {
        auto* data = new QMimeData;
        data->setText(QStringLiteral("Grüße aus dem Test ✓"));
        data->setData(QStringLiteral("image/png"), pattern(8192, 3));
        if (words.value(1) != QLatin1String("small"))
          data->setData(QStringLiteral("application/x-glossweave-large"), pattern(6 * 1024 * 1024, 11));
        QApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        reply("ok");
      } else if (verb == QLatin1String("clipboard-digest")) {
        const QMimeData* data = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
        std::string answer;
        if (data != nullptr)
          for (const QString& format : data->formats()) {
            const QByteArray bytes = data->data(format);
            answer += format.toStdString() + "=" + std::to_string(bytes.size()) + ":" +
                      std::to_string(digest(bytes)) + " ";
          }
        reply(answer.empty() ? "-" : answer);
      } else if (verb == QLatin1String("clipboard-text")) {
        reply(hex(QApplication::clipboard()->text(QClipboard::Clipboard).toUtf8()));
      } else if (verb == QLatin1String("menu-copies")) {
        reply(std::to_string(menuCopies));
      } else if (verb == QLatin1String("stop-on-copy")) {
        stopOnCopy->armed = true;
        reply("ok");
      } else if (verb == QLatin1String("offer-nothing") || verb == QLatin1String("offer-selection")) {
        offerNothing(verb == QLatin1String("offer-nothing"));
        reply("ok");
      } else if (verb == QLatin1String("late-copy")) {
        lateCopy->milliseconds = words.value(1).toInt();
        reply("ok");
      } else if (verb == QLatin1String("busy-on-copy")) {
        busyOnCopy->milliseconds = words.value(1).toInt();
        reply("ok");
      } else {
        reply("unknown");
      }
    }
  });

  window.resize(480, 360);
  window.show();
  window.activateWindow();
  line->setFocus(Qt::OtherFocusReason);
  if (argc > 3) {
    const QLatin1String mode(argv[2]);
    const int milliseconds = std::atoi(argv[3]);
    offerNothing(true);
    if (mode == QLatin1String("--slow-editor")) {
      busyOnCopy->milliseconds = milliseconds;
      busyOnCopy->always = true;
    } else if (mode == QLatin1String("--late-copy")) {
      lateCopy->milliseconds = milliseconds;
    } else if (mode == QLatin1String("--closing")) {
      lateCopy->milliseconds = 1;
      lateCopy->closing = true;
    }
    if (argc > 4 && QLatin1String(argv[4]) == QLatin1String("--exit-after-copy")) {
      QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, &application, [] {
        if (QApplication::clipboard()->ownsClipboard()) QTimer::singleShot(0, [] { ::_exit(0); });
      });
    }
    line->setText(QStringLiteral("Slowly copied words"));
    line->setSelection(0, 6);
    QTimer::singleShot(0, [] { reply("ready"); });
  }
  return QApplication::exec();
}
