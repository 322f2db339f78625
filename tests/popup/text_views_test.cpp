// The text measuring engine, the result view that appends a streamed answer, and the composer's
// editor with its keys, input-method composition and focus requests, on real Qt widgets.

#include <gtest/gtest.h>
#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>
#include <thread>

#include <QScreen>

#include "popup/native_text_metrics.h"
#include "popup/plain_text_editor.h"
#include "popup/popup_widget_style.h"
#include "popup/popup_window_controller.h"
#include "popup/translation_result_view.h"
#include "popup/translator_panel.h"
#include "popup_test_support.h"
#include "widgets/qt_executor.h"

namespace glossweave {
namespace {

using testing::Gate;
using testing::ScriptedTranslation;

class TextViewsTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::popupApplication();
    testing::useInterfaceLanguage("en");
  }
};

QFont pixelFont(int size) {
  QFont font = QApplication::font();
  font.setPixelSize(size);
  return font;
}

TEST_F(TextViewsTest, MeasuringCountsOneLineAtLeastAndTheEmptyLastLine) {
  NativeTextMetrics metrics(pixelFont(14), 0);
  const double line = std::ceil(QFontMetricsF(pixelFont(14)).lineSpacing());
  EXPECT_EQ(metrics.height("", 300), line);
  EXPECT_EQ(metrics.height("One line", 300), line);
  const double two = metrics.height("One line\n", 300);
  EXPECT_GE(two, 2 * line - 1);
  // A long text wraps and grows; a narrower width is taller.
  const std::string long_text(600, 'x');
  const std::string words = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "word ";
    return text;
  }();
  EXPECT_GT(metrics.height(words, 300), 3 * line);
  EXPECT_GT(metrics.height(words, 150), metrics.height(words, 300));
}

TEST_F(TextViewsTest, MeasuringAppendsStreamedTextAndBoundsItsCache) {
  NativeTextMetrics metrics(pixelFont(14), 0);
  metrics.height("Hello", 300);
  metrics.height("Hello wor", 300);
  metrics.height("Hello world", 300);
  EXPECT_EQ(metrics.replacementCount(), 1u);  // set whole once, then only appended
  metrics.height("Goodbye", 300);
  EXPECT_EQ(metrics.replacementCount(), 2u);

  for (int width = 100; width < 115; ++width) metrics.height("Goodbye", width);
  EXPECT_EQ(metrics.cachedWidthCount(), 16u);
  metrics.height("Goodbye", 116);  // the 17th width empties the cache first
  EXPECT_EQ(metrics.cachedWidthCount(), 1u);
  metrics.height("Goodbye!", 116);  // a changed text empties it at once
  EXPECT_EQ(metrics.cachedWidthCount(), 1u);
}

// The text a result view shows once it has shown everything it was told (it shows new text at most
// once per frame).
QString shownText(TranslationResultView& view) {
  EXPECT_TRUE(testing::processEventsUntil([&] { return !view.hasPendingText(); }));
  return view.shownText();
}

TEST_F(TextViewsTest, ResultViewAppendsAStreamedAnswerFromARealStore) {
  testing::ConversationFixture fixture;
  Gate first;
  Gate second;
  Gate third;
  fixture.repository->enqueueTranslation(ScriptedTranslation()
                                             .text("Guten")
                                             .pause(first)
                                             .text(" Tag,")
                                             .pause(second)
                                             .text(" Welt")
                                             .pause(third)
                                             .succeed());
  TranslationResultView view;
  view.resize(316, 100);
  view.show();
  TranslationStore& store = *fixture.original;
  auto show = [&] { view.update(store.translatedText(), store.hasCompletedTranslation(), 160); };

  fixture.receive("Good day, world");
  fixture.executor.runUntilIdle();
  show();
  EXPECT_EQ(view.toPlainText(), "Guten");
  EXPECT_EQ(view.textInteractionFlags(), Qt::NoTextInteraction);
  first.open();
  fixture.executor.runUntilIdle();
  show();
  second.open();
  fixture.executor.runUntilIdle();
  show();
  third.open();
  fixture.executor.runUntilIdle();
  EXPECT_TRUE(store.hasCompletedTranslation());
  show();
  EXPECT_EQ(shownText(view), "Guten Tag, Welt");
  // The first text was set whole and the later reports appended; the final text is the same text.
  EXPECT_EQ(view.replacementCount(), 1u);
  EXPECT_TRUE(view.textInteractionFlags() & Qt::TextSelectableByMouse);

  // A new translation that does not extend the shown text replaces it whole.
  fixture.repository->enqueueTranslation(ScriptedTranslation().text("Hallo").pause(Gate()).succeed());
  store.translate();
  fixture.executor.runUntilIdle();
  show();
  EXPECT_EQ(view.toPlainText(), "Hallo");
  EXPECT_EQ(view.replacementCount(), 2u);
  EXPECT_EQ(view.textInteractionFlags(), Qt::NoTextInteraction);
}

TEST_F(TextViewsTest, ResultViewReplacesWhenItsStorageNoLongerMatches) {
  TranslationResultView view;
  view.resize(316, 100);
  view.show();
  view.update("abc", false, 160);
  view.update("abcdef", false, 160);
  EXPECT_EQ(view.replacementCount(), 1u);
  view.appendPlainText("x");  // someone else touched the document
  view.update("abcdefghi", false, 160);
  EXPECT_EQ(view.replacementCount(), 2u);
  EXPECT_EQ(view.toPlainText(), "abcdefghi");
  // Complete, a text that extends the shown one is appended too; one that rewrites it replaces it.
  view.update("abcdefghi", true, 160);
  view.update("abcdefghijk", true, 160);
  EXPECT_EQ(view.replacementCount(), 2u);
  ASSERT_TRUE(testing::processEventsUntil([&] { return !view.hasPendingText(); }, std::chrono::seconds(10)));
  EXPECT_EQ(view.toPlainText(), "abcdefghijk");
  view.update("xyz", true, 160);
  EXPECT_EQ(view.replacementCount(), 3u);
  EXPECT_EQ(view.toPlainText(), "xyz");
}

// What the store tells about its change lets the view append without comparing the shown text; a
// change it cannot chain onto what it shows (another text, a skipped version, a rewritten tail) is
// compared as before, so the text shown is right in every case.
TEST_F(TextViewsTest, ResultViewTakesTheStoresChangeAndFallsBackWhenItCannotChainIt) {
  using Change = TranslationResultView::TextChange;
  const int store = 0;
  const int otherStore = 0;
  struct Step {
    const char* name;
    std::string text;
    Change change;
    std::size_t replacements;
  };
  const std::vector<Step> steps = {
      {"first text: set whole", "Guten", {&store, 1, 0}, 1},
      {"next version keeping all: appended", "Guten Tag", {&store, 2, 5}, 1},
      {"same version: nothing to do", "Guten Tag", {&store, 2, 5}, 1},
      {"skipped version: compared, still an extension", "Guten Tag, Welt", {&store, 4, 9}, 1},
      {"rewritten tail: replaced", "Guten Abend", {&store, 5, 6}, 2},
      {"another text with a chaining version: compared", "Guten Abend!", {&otherStore, 6, 11}, 2},
      {"another text that differs: replaced", "Hallo", {&otherStore, 7, 0}, 3},
  };
  TranslationResultView view;
  view.resize(316, 100);
  view.show();
  for (const Step& step : steps) {
    view.update(step.text, false, 160, Qt::LeftToRight, step.change);
    EXPECT_EQ(shownText(view).toStdString(), step.text) << step.name;
    EXPECT_EQ(view.replacementCount(), step.replacements) << step.name;
  }
  // A streamed text at the height limit is not measured again while it only grows.
  std::string many;
  std::uint64_t version = 7;
  view.update(many = "A line of streamed text\n", false, 160, Qt::LeftToRight, Change{&store, ++version, 0});
  for (int i = 0; i < 40; ++i) {
    const std::size_t kept = many.size();
    many += "A line of streamed text\n";
    view.update(many, false, 160, Qt::LeftToRight, Change{&store, ++version, kept});
    view.fittingHeight(316);
  }
  EXPECT_EQ(view.fittingHeight(316), 160);
  const std::size_t measured = view.measurementCount();
  const std::size_t kept = many.size();
  many += "More";
  view.update(many, false, 160, Qt::LeftToRight, Change{&store, ++version, kept});
  EXPECT_EQ(view.fittingHeight(316), 160);
  EXPECT_EQ(view.measurementCount(), measured);
  // A replacement is measured again.
  view.update("Short", false, 160, Qt::LeftToRight, Change{&store, ++version, 0});
  EXPECT_EQ(view.fittingHeight(316), 24);
}

TEST_F(TextViewsTest, ResultViewHeightStaysBetween24AndTheLimit) {
  TranslationResultView view;
  view.update("One line", false, 160);
  EXPECT_EQ(view.fittingHeight(316), 24);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "A line of streamed text\n";
  view.update(many, false, 160);
  EXPECT_EQ(view.fittingHeight(316), 160);
  view.update("Short", true, 12);
  EXPECT_EQ(view.fittingHeight(316), 12);  // a limit below 24 wins
  // No width, or a width of 0, measures at 316.
  view.update(many, true, 1000);
  EXPECT_EQ(view.fittingHeight(std::nullopt), view.fittingHeight(316));
  EXPECT_EQ(view.fittingHeight(0), view.fittingHeight(316));
}

TEST_F(TextViewsTest, ResultViewStopsMeasuringOnceAStreamReachesTheLimit) {
  TranslationResultView view;
  std::string text;
  for (int i = 0; i < 20; ++i) text += "A line of streamed text\n";
  view.update(text, false, 112);
  EXPECT_EQ(view.fittingHeight(316), 112);
  const auto measured = view.measurementCount();
  for (int i = 0; i < 50; ++i) {
    text += "more ";
    view.update(text, false, 112);
    EXPECT_EQ(view.fittingHeight(316), 112);
  }
  EXPECT_EQ(view.measurementCount(), measured);
  view.update(text, true, 112);  // the final text is measured again
  view.fittingHeight(316);
  EXPECT_GT(view.measurementCount(), measured);
}

// The lines a text has when laid out as one paragraph per line break at `width`, as a text edit wraps
// them.
int referenceLineCount(const QString& text, const QFont& font, int width) {
  int count = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LayoutDirectionAuto);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ++count;
    }
    layout.endLayout();
  }
  return count;
}

int shownLineCount(TranslationResultView& view) {
  int count = 0;
  for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
    view.document()->documentLayout()->blockBoundingRect(block);
    count += block.layout()->lineCount();
  }
  return count;
}

// An answer's lines start on the side its first paragraph writes from, whatever the interface's
// direction: an Arabic answer's shorter lines end at the left, a German one's at the right. The same
// view follows each new answer.
TEST_F(TextViewsTest, ResultViewAlignsLinesToTheAnswersSide) {
  struct Case {
    const char* name;
    std::string text;
    Qt::LayoutDirection interface;
    bool rightToLeft;
  };
  const std::string arabic = "أرقام الربع الثالث لا تزال مفقودة، وكذلك أرقام الربع الرابع.";
  const std::string german = "Die Zahlen für das dritte Quartal fehlen noch, ebenso die des vierten.";
  const std::vector<Case> cases = {
      {"Arabic in an English interface", arabic + "\n" + arabic, Qt::LeftToRight, true},
      {"German in an English interface", german + "\n" + german, Qt::LeftToRight, false},
      {"Arabic after numbers, in an Arabic interface", "٢٠٢٤ 42 " + arabic, Qt::RightToLeft, true},
      {"German in an Arabic interface", german, Qt::RightToLeft, false},
  };
  TranslationResultView view;
  view.resize(316, 160);
  view.show();
  for (const Case& c : cases) {
    view.update(c.text, true, 160, c.interface);
    QApplication::processEvents();
    ASSERT_EQ(view.shownText(), QString::fromStdString(c.text)) << c.name;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
      view.document()->documentLayout()->blockBoundingRect(block);
      const QTextLayout* layout = block.layout();
      ASSERT_GE(layout->lineCount(), 2) << c.name;
      const QTextLine last = layout->lineAt(layout->lineCount() - 1);
      const QRectF drawn = last.naturalTextRect();
      ASSERT_LT(drawn.width(), last.width() - 20) << c.name << ": a short last line";
      if (c.rightToLeft)
        EXPECT_NEAR(drawn.right(), last.x() + last.width(), 1.0) << c.name;
      else
        EXPECT_NEAR(drawn.left(), last.x(), 1.0) << c.name;
    }
  }
}

// One long paragraph streamed in small deltas: a text layout lays a changed paragraph out whole, so the
// view must never leave one block long (else every append costs the whole answer). Its splits fall
// where lines wrap anyway, keep the paragraph's direction, follow a change of width, and are not part
// of what is copied.
TEST_F(TextViewsTest, ResultViewKeepsALongParagraphInShortBlocksWithTheSameLines) {
  struct Case {
    const char* name;
    std::string sentence;
    Qt::LayoutDirection direction;
  };
  const std::vector<Case> cases = {
      {"German", "Die Zahlen für das dritte Quartal fehlen noch, 2024 wie 2023. ", Qt::LeftToRight},
      {"Arabic with numbers", "٢٠٢٤ 42 أرقام الربع الثالث لا تزال مفقودة. ", Qt::RightToLeft},
  };
  for (const Case& c : cases) {
    TranslationResultView view;
    view.resize(316, 160);
    view.show();
    std::string text;
    std::uint64_t version = 0;
    const int store = 0;
    while (text.size() < 16 * 1024) {
      // Each sentence in two deltas, as a stream cuts it (between two characters).
      std::size_t half = c.sentence.size() / 2;
      while ((static_cast<unsigned char>(c.sentence[half]) & 0xC0) == 0x80) --half;
      for (const std::string& delta : {c.sentence.substr(0, half), c.sentence.substr(half)}) {
        const std::size_t kept = text.size();
        text += delta;
        view.update(text, false, 160, Qt::LeftToRight,
                    TranslationResultView::TextChange{&store, ++version, kept});
      }
      // The block laid out again at each append stays short.
      QApplication::processEvents();
      ASSERT_LE(view.document()->lastBlock().length(), 4096) << c.name;
    }
    EXPECT_EQ(view.replacementCount(), 1u) << c.name;
    const QString whole = QString::fromStdString(text);
    EXPECT_EQ(shownText(view), whole) << c.name;
    EXPECT_GT(view.splitCount(), 5u) << c.name;
    const int width = view.viewport()->width();
    EXPECT_EQ(shownLineCount(view), referenceLineCount(whole, view.font(), width)) << c.name;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
      ASSERT_EQ(block.textDirection(), c.direction) << c.name << " block " << block.blockNumber();

    // Complete and selected whole: the copy is the text itself.
    view.update(text, true, 160);
    view.selectAll();
    view.copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), whole) << c.name;

    // Assistive tools read the same text, with its offsets: no line break of the view's own, and a
    // character after a split is found where it is drawn.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    QAccessibleTextInterface* readable = accessible->textInterface();
    ASSERT_NE(readable, nullptr) << c.name;
    EXPECT_EQ(readable->characterCount(), whole.size()) << c.name;
    EXPECT_EQ(readable->text(0, readable->characterCount()), whole) << c.name;
    EXPECT_EQ(accessible->text(QAccessible::Value), whole) << c.name;
    int start = -1;
    int end = -1;
    readable->selection(0, &start, &end);
    EXPECT_EQ(std::pair(start, end), std::pair(0, static_cast<int>(whole.size()))) << c.name;
    // The characters after the last split, brought into view as a screen reader does; each one's box
    // holds that character alone, whichever its direction (numbers within Arabic included).
    const int afterLastSplit = view.shownPosition(view.document()->lastBlock().position());
    readable->scrollToSubstring(afterLastSplit + 48, afterLastSplit + 49);
    readable->scrollToSubstring(afterLastSplit, afterLastSplit + 1);
    QApplication::processEvents();
    for (int offset = afterLastSplit; offset < afterLastSplit + 48; ++offset) {
      if (whole.at(offset).isSpace()) continue;
      const QRect shownAt = readable->characterRect(offset);
      ASSERT_TRUE(view.viewport()->rect().contains(view.viewport()->mapFromGlobal(shownAt.center())))
          << c.name << " offset " << offset;
      EXPECT_EQ(readable->offsetAtPoint(shownAt.center()), offset) << c.name << " offset " << offset;
      EXPECT_EQ(readable->offsetAtPoint(shownAt.center() + QPoint(0, view.height())), -1) << c.name;
    }

    // Narrower: split again for the new width, with the same lines as one paragraph there.
    view.resize(250, 160);
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(shownText(view), whole) << c.name;
    EXPECT_NE(view.viewport()->width(), width) << c.name;
    EXPECT_EQ(shownLineCount(view), referenceLineCount(whole, view.font(), view.viewport()->width()))
        << c.name;
    EXPECT_EQ(view.shownText(), whole) << c.name;
  }
}

// A view with no width to wrap at (a popup put away before it ever showed, or one squeezed to nothing)
// would lay a paragraph out as one line, whole again at every append: the main thread then spends
// minutes on a long answer. It keeps the text until it has a width, and then shows it all, in short
// blocks with the lines of one paragraph.
TEST_F(TextViewsTest, ResultViewWithoutAWidthLaysOutNothingUntilItHasOne) {
  const std::string sentence = "[한국어] 3분기 수치는 아직 없습니다. 보고서를 금요일까지 보내 주세요. ";
  for (const bool squeezed : {false, true}) {
    SCOPED_TRACE(squeezed ? "shown, then squeezed to no width" : "never shown");
    TranslationResultView view;
    if (squeezed) {
      view.resize(316, 160);
      view.show();
      QApplication::processEvents();
      view.resize(0, 160);
      QApplication::processEvents();
    } else {
      view.resize(316, 160);  // a size, but no layout while hidden
    }
    std::string text;
    std::uint64_t version = 0;
    const int store = 0;
    while (text.size() < 64 * 1024) {
      // A few kilobytes of reports, then a frame.
      for (int report = 0; report < 32; ++report) {
        const std::size_t kept = text.size();
        text += sentence;
        view.update(text, false, 160, Qt::LeftToRight,
                    TranslationResultView::TextChange{&store, ++version, kept});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      QApplication::processEvents();
      ASSERT_LE(view.document()->lastBlock().length(), 4096) << "after " << text.size() << " bytes";
    }
    view.update(text, true, 160, Qt::LeftToRight,
                TranslationResultView::TextChange{&store, ++version, text.size()});
    view.resize(316, 160);
    view.show();
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return !view.hasPendingText(); }, std::chrono::seconds(30)));
    const QString whole = QString::fromStdString(text);
    EXPECT_EQ(shownText(view), whole);
    EXPECT_GT(view.splitCount(), 5u);
    EXPECT_EQ(shownLineCount(view), referenceLineCount(whole, view.font(), view.viewport()->width()));
  }
}

// An answer may arrive faster than text can be laid out, and a long one without a line break costs
// the more to lay out: the view shows what arrived at most once per frame, and a long text a piece
// per frame, so that no turn of the interface thread is long. What is shown and copied in the end is
// exactly the answer.
TEST_F(TextViewsTest, ResultViewShowsReportsOncePerFrameAndALongTextPieceByPiece) {
  std::string paragraph;
  while (paragraph.size() < 256 * 1024) paragraph += "Die Zahlen für das dritte Quartal fehlen noch. ";
  TranslationResultView view;
  view.resize(316, 160);
  view.show();
  std::size_t changes = 0;
  QObject::connect(view.document(), &QTextDocument::contentsChange, [&] { ++changes; });

  // Two thousand reports in a row: the first is shown at once, the others together later, one show a
  // frame. A loaded machine (the sanitizers, every core busy) may spread the reports over a few frames;
  // each frame may show once more, never each report.
  const int store = 0;
  std::uint64_t version = 0;
  std::string text;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t start = 0; start < 2000 * 16; start += 16) {
    const std::size_t kept = text.size();
    text.append(paragraph, start, 16);
    view.update(text, false, 160, Qt::LeftToRight,
                TranslationResultView::TextChange{&store, ++version, kept});
  }
  const auto framesTaken =
      static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / TranslationResultView::kFrame);
  EXPECT_LE(changes, 3u * (1 + framesTaken)) << "over " << framesTaken + 1 << " frames";
  EXPECT_TRUE(view.hasPendingText());
  EXPECT_EQ(shownText(view), QString::fromStdString(text));
  EXPECT_EQ(view.replacementCount(), 1u);

  // A long text set whole (the popup opened again on a long answer) is shown over several frames.
  view.update(paragraph, true, 160);
  const QString whole = QString::fromStdString(paragraph);
  EXPECT_LT(view.shownText().size(), whole.size() / 4);
  int frames = 0;
  int shownLength = view.document()->characterCount();
  ASSERT_TRUE(testing::processEventsUntil(
      [&] {
        if (view.document()->characterCount() !=
            std::exchange(shownLength, view.document()->characterCount()))
          ++frames;
        EXPECT_LE(view.document()->lastBlock().length(), 4096);
        return !view.hasPendingText();
      },
      std::chrono::seconds(120)));
  EXPECT_GT(frames, 4);
  EXPECT_EQ(view.shownText(), whole);
  // What the user sees at the start and, scrolled, at the end: whole lines, no gaps at the splits.
  view.grab().save(QString::fromStdString(testing::pictureFolder() + "/result-long-paragraph-start.png"));
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  QApplication::processEvents();
  view.grab().save(QString::fromStdString(testing::pictureFolder() + "/result-long-paragraph-end.png"));
  EXPECT_TRUE(view.document()->lastBlock().text().endsWith(QStringLiteral("noch. ")));
  // Copied with the keyboard, the whole answer is the answer itself, without the view's splits.
  EXPECT_GT(view.splitCount(), 100u);
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), whole);
}

// A long answer completes while the view is still catching up: the completing report keeps what is
// shown (nothing is laid out again from the start), and Ctrl+A, Ctrl+C copies the whole answer, the
// part not shown yet included.
TEST_F(TextViewsTest, ALongAnswerCompletedWhileItIsShownKeepsWhatIsShownAndCopiesItWhole) {
  std::string paragraph;
  while (paragraph.size() < 200 * 1024) paragraph += "Die Zahlen für das dritte Quartal fehlen noch. ";
  TranslationResultView view;
  view.resize(316, 160);
  view.show();
  const int store = 0;
  std::uint64_t version = 0;
  std::string text;
  for (std::size_t start = 0; start < paragraph.size(); start += 64) {
    const std::size_t kept = text.size();
    text.append(paragraph, start, 64);
    view.update(text, false, 160, Qt::LeftToRight,
                TranslationResultView::TextChange{&store, ++version, kept});
  }
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return view.shownText().size() > 4000; }, std::chrono::seconds(60)));
  ASSERT_TRUE(view.hasPendingText());
  const qsizetype shownBefore = view.shownText().size();
  const std::size_t replacements = view.replacementCount();

  const std::string whole = text + "Ende.";
  view.update(whole, true, 160, Qt::LeftToRight,
              TranslationResultView::TextChange{&store, ++version, text.size()});
  EXPECT_EQ(view.replacementCount(), replacements) << "the completed answer was laid out again";
  EXPECT_GE(view.shownText().size(), shownBefore);
  ASSERT_TRUE(view.hasPendingText());
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(whole));
}

// Streamed text with paragraph breaks after a long paragraph: each new paragraph takes its own
// direction, and line breaks of every kind stay paragraph breaks.
TEST_F(TextViewsTest, ResultViewStartsNewParagraphsAfterASplitParagraph) {
  TranslationResultView view;
  view.resize(316, 160);
  view.show();
  std::string text;
  while (text.size() < 6000) text += "أرقام الربع الثالث لا تزال مفقودة. ";
  view.update(text, false, 160);
  text += "\nEnglish follows.\r\nAnd more.";
  view.update(text, false, 160);
  EXPECT_EQ(shownText(view), QString::fromStdString(text).replace("\r\n", "\n"));
  EXPECT_EQ(view.replacementCount(), 1u);
  EXPECT_EQ(view.document()->lastBlock().text(), "And more.");
  EXPECT_EQ(view.document()->lastBlock().textDirection(), Qt::LeftToRight);
  EXPECT_EQ(view.document()->lastBlock().previous().text(), "English follows.");
  EXPECT_EQ(view.document()->lastBlock().previous().textDirection(), Qt::LeftToRight);
  // A "\r\n" cut between two reports is one line break.
  text += "\r";
  view.update(text, false, 160);
  text += "\nLast line.";
  view.update(text, false, 160);
  EXPECT_EQ(shownText(view), QString::fromStdString(text).replace("\r\n", "\n"));
  // Text after a "\r\n" is still appended, not shown again whole.
  EXPECT_EQ(view.replacementCount(), 1u);
}

// A text that measures exactly the limit fits: no scroll bar (the preview's two lines measure its cap
// of 40 exactly), and it does not scroll.
TEST_F(TextViewsTest, ResultViewTextAtExactlyTheLimitShowsNoScrollBar) {
  TranslationResultView view;
  view.resize(316, 40);
  view.show();
  const std::string twoLines = "Could you send me the report by Friday?\nThanks a lot.";
  view.update(twoLines, true, 1000);
  const int exact = view.fittingHeight(316);
  ASSERT_GT(exact, 24);
  view.update(twoLines, true, exact);
  EXPECT_EQ(view.fittingHeight(316), exact);
  EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // One more line is over the limit and scrolls.
  view.update(twoLines + "\nBest", true, exact);
  EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

// An error meant for two lines takes at most two lines in its wrapping label, in any language and at
// any length (a text cut to twice the width can still wrap into three, the words not filling the
// first line).
TEST_F(TextViewsTest, ErrorTextTakesAtMostTwoLines) {
  const QFont font = pixelFont(11);
  constexpr int kWidth = 316;
  const double line = QFontMetricsF(font).lineSpacing();
  QLabel label;
  label.setFont(font);
  label.setWordWrap(true);
  const QString words = QStringLiteral(
      "The model settings for this provider are not valid. Check the model and reasoning option, then "
      "translate again with another model of this provider or with another provider altogether, later.");
  const std::vector<QString> texts = {
      QStringLiteral("The service is busy."),
      words.left(110),
      words.left(150),
      words,
      QStringLiteral(
          "Extraordinarily-long-hyphenated-compound-words-without-spaces-keep-going-and-going-and-going"
          "-beyond-one-line-and-beyond-two-lines-as-well-until-they-are-cut"),
      QStringLiteral(
          "لم يُسمح لـ Glossweave باستخدام خطة ChatGPT الخاصة بك. سجّل الدخول مرة أخرى واسمح بذلك، ثم "
          "حاول الترجمة مرة أخرى بنموذج آخر أو بخدمة أخرى."),
  };
  for (const QString& text : texts) {
    const QString shown = elideToLines(text, font, kWidth, 2);
    label.setText(shown);
    EXPECT_LE(label.heightForWidth(kWidth), std::ceil(2 * line) + 1) << shown.toStdString();
    EXPECT_LE(shown.count(QLatin1Char('\n')), 1) << shown.toStdString();
    if (QFontMetricsF(font).horizontalAdvance(text) < kWidth) {
      EXPECT_EQ(shown, text);
    }
  }
}

class EditorTest : public TextViewsTest {
 public:
  void SetUp() override {
    TextViewsTest::SetUp();
    panel = std::make_unique<TranslatorPanel>();
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    editor = new PlainTextEditor(content);
    layout->addWidget(editor);
    panel->setContent(content);
    panel->onSubmit = [this] { ++panelSubmits; };
    panel->onEscape = [this] { ++panelEscapes; };
    apply();
    panel->show();
    panel->activateWindow();
    testing::processEvents();
    editor->setFocus();
    testing::processEvents();
  }

  void apply() {
    PlainTextEditor::Values values;
    values.text = draft;
    values.accessibilityLabel = "Reply";
    values.focusRequest = focusRequest;
    values.consumeFocusRequest = [this](std::uint64_t request) {
      consumed.push_back(request);
      return wanted;
    };
    values.onTextChanged = [this](const std::string& text) { draft = text; };
    values.onSubmit = [this] { ++editorSubmits; };
    values.onEscape = [this] { ++editorEscapes; };
    editor->update(std::move(values));
  }

  void compose(const QString& preedit) {
    QInputMethodEvent event(preedit, {});
    QApplication::sendEvent(editor, &event);
  }

  std::unique_ptr<TranslatorPanel> panel;
  PlainTextEditor* editor = nullptr;
  std::string draft;
  std::optional<std::uint64_t> focusRequest;
  bool wanted = true;
  std::vector<std::uint64_t> consumed;
  int editorSubmits = 0;
  int editorEscapes = 0;
  int panelSubmits = 0;
  int panelEscapes = 0;
};

TEST_F(EditorTest, OneCtrlReturnSubmitsOnce) {
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(editorSubmits + panelSubmits, 1);
  EXPECT_EQ(editorSubmits, 1);
  QTest::keyClick(editor, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(editorSubmits + panelSubmits, 2);
  // Without the editor in focus, the panel's own key submits.
  editor->clearFocus();
  QTest::keyClick(panel.get(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(panelSubmits, 1);
  EXPECT_EQ(editorSubmits, 2);
}

TEST_F(EditorTest, ReturnSubmitsShiftReturnBreaksTheLineEscapeEscapes) {
  QTest::keyClicks(editor, "Hi");
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_EQ(editorSubmits, 1);
  QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(editor, "there");
  EXPECT_EQ(draft, "Hi\nthere");
  EXPECT_EQ(editorSubmits, 1);
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_EQ(editorEscapes, 1);
  EXPECT_EQ(panelEscapes, 0);
}

TEST_F(EditorTest, WhileComposingKeysBelongToTheInputMethod) {
  compose(QStringLiteral("\u3131"));
  ASSERT_TRUE(editor->isComposing());
  QTest::keyClick(editor, Qt::Key_Return);
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_EQ(editorSubmits + panelSubmits, 0);
  EXPECT_EQ(editorEscapes + panelEscapes, 0);
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("\uD55C"));
  QApplication::sendEvent(editor, &commit);
  EXPECT_FALSE(editor->isComposing());
  EXPECT_TRUE(draft.ends_with("\xED\x95\x9C"));
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_EQ(editorSubmits, 1);
}

TEST_F(EditorTest, ClearingFromOutsideLeavesNothingToUndo) {
  QTest::keyClicks(editor, "Some draft");
  ASSERT_EQ(draft, "Some draft");
  draft.clear();
  apply();
  EXPECT_TRUE(editor->toPlainText().isEmpty());
  EXPECT_EQ(editor->textCursor().position(), 0);
  EXPECT_FALSE(editor->document()->isUndoAvailable());
}

TEST_F(EditorTest, HeightStaysBetween32And64) {
  const int one = editor->heightForWidth(316);
  EXPECT_GE(one, 32);
  draft = "one\ntwo";
  apply();
  EXPECT_GT(editor->heightForWidth(316), one);
  draft = "1\n2\n3\n4\n5\n6\n7\n8";
  apply();
  EXPECT_EQ(editor->heightForWidth(316), 64);
}

TEST_F(EditorTest, AFocusRequestIsTakenOnceWhenTheWindowIsActive) {
  editor->clearFocus();
  focusRequest = 1;
  apply();
  testing::processEvents();
  EXPECT_EQ(consumed, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(editor->hasFocus());
  apply();  // the same number again is ignored
  testing::processEvents();
  EXPECT_EQ(consumed.size(), 1u);
}

TEST_F(EditorTest, AFocusRequestWaitsForALateActivation) {
  // The window manager activates the panel only after it is shown: the request is not lost.
  panel->hide();
  testing::processEvents();
  focusRequest = 7;
  apply();
  testing::processEvents();
  EXPECT_TRUE(consumed.empty());
  panel->show();
  testing::processEvents();
  EXPECT_TRUE(consumed.empty());  // shown, not yet active
  QApplication::setActiveWindow(panel.get());
  testing::processEvents();
  EXPECT_EQ(consumed, std::vector<std::uint64_t>{7});
  EXPECT_TRUE(editor->hasFocus());
}

}  // namespace
}  // namespace glossweave

namespace glossweave {
namespace {

// The controller drives the real panel: shown, exposed, active, reported once; hidden again.
struct PanelTicket {
  int content = 0;
  PopupDisplayMode mode = PopupDisplayMode::invocation;
  friend bool operator==(const PanelTicket&, const PanelTicket&) = default;
};

TEST_F(TextViewsTest, ControllerOverTheRealPanel) {
  using Ticket = PanelTicket;
  QtExecutor executor;
  TranslatorPanel panel;
  std::vector<std::string> events;
  PopupWindowController<Ticket> controller(
      executor, panel,
      {[&](const Ticket&) { events.push_back("dismiss"); }, [&](const Ticket&) { events.push_back("focus"); },
       [&](const Ticket&) { events.push_back("discard"); },
       [&](const Ticket&, bool visible) { events.push_back(visible ? "visible" : "invisible"); }},
      [&] { return double(panel.contentHeight()); });
  panel.onActivated = [&] { controller.windowActivated(); };
  panel.onExposureChanged = [&] { controller.windowDidChangeExposure(); };
  panel.onCloseRequest = [&] { controller.windowShouldClose(); };
  const QRect available = QApplication::primaryScreen()->availableGeometry();
  const PopupAnchor anchor{
      {double(available.right() - 40), double(available.top()), 26, 0},
      {double(available.x()), double(available.y()), double(available.width()), double(available.height())}};
  controller.show(
      Ticket{1}, [&] { return anchor; }, [] { return true; });
  for (int i = 0; i < 50 && events.size() < 2; ++i) testing::processEvents();
  EXPECT_EQ(events, (std::vector<std::string>{"visible", "focus"}));
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.width(), 340);
  panel.close();
  EXPECT_EQ(events.back(), "dismiss");
  EXPECT_TRUE(panel.isVisible());  // the panel never closes itself
  controller.hide("test");
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(events.back(), "invisible");
}

// A long left-to-right answer in a right-to-left interface: the scroll bar stands at the left, where
// the answer's lines begin, and its handle keeps clear of their first glyphs.
TEST_F(TextViewsTest, TheScrollBarKeepsClearOfTheLinesBesideIt) {
  for (const Qt::LayoutDirection direction : {Qt::RightToLeft, Qt::LeftToRight}) {
    SCOPED_TRACE(direction == Qt::RightToLeft ? "right to left" : "left to right");
    TranslationResultView view;
    view.resize(316, 160);
    view.show();
    std::string text;
    while (text.size() < 4 * 1024) text += "Die Zahlen für das dritte Quartal fehlen noch. ";
    view.update(text, true, 160, direction);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !view.hasPendingText(); }));
    QApplication::processEvents();
    ASSERT_TRUE(view.verticalScrollBar()->isVisible());
    const QImage image = view.grab().toImage();
    // The columns the handle paints (grey) and those the text paints (dark), over the first line.
    QScrollBar* scrollBar = view.verticalScrollBar();
    const QRect bar(scrollBar->mapTo(&view, QPoint(0, 0)), scrollBar->size());
    const int lineHeight = QFontMetrics(view.font()).height();
    int handleNearText = -1;
    int textNearHandle = -1;
    for (int x = 0; x < image.width(); ++x)
      for (int y = 0; y < lineHeight; ++y) {
        const QColor pixel = image.pixelColor(x, y);
        const bool grey = pixel.alpha() > 0 && pixel.lightness() > 60 && pixel.lightness() < 220 &&
                          std::abs(pixel.red() - pixel.blue()) < 8;
        const bool dark = pixel.alpha() > 200 && pixel.lightness() < 60;
        if (bar.contains(x, y) && grey)
          handleNearText = direction == Qt::RightToLeft
                               ? std::max(handleNearText, x)
                               : (handleNearText < 0 ? x : std::min(handleNearText, x));
        if (!bar.contains(x, y) && dark)
          textNearHandle = direction == Qt::RightToLeft
                               ? (textNearHandle < 0 ? x : std::min(textNearHandle, x))
                               : std::max(textNearHandle, x);
      }
    ASSERT_GE(handleNearText, 0) << "no handle painted";
    ASSERT_GE(textNearHandle, 0) << "no text painted";
    // Three clear columns at least between the handle and the nearest glyph.
    EXPECT_GE(std::abs(textNearHandle - handleNearText), 4)
        << "handle at " << handleNearText << ", text at " << textNearHandle;
  }
}

}  // namespace
}  // namespace glossweave
