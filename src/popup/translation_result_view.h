#pragma once

// The translation text of the popup: read-only, scrollable, as tall as its content up to a limit the
// caller chooses. A streamed answer reports the whole text so far many times a second; the view
// appends only the new tail to what it shows and measures its height on a separate text layout that
// also only appends, and stops measuring once the limit is reached.
//
// A text layout lays a paragraph out whole whenever it changes, so appending to one long paragraph
// would cost the whole paragraph at every report. The view therefore shows a paragraph longer than
// `kLongParagraph` as several blocks, split where a line wraps anyway (at the start of a line that is
// followed by another, so the split changes no line), each continuation keeping the paragraph's
// direction; only the last, short block is laid out again. The splits are the view's own: they are
// not part of the text that is copied, and they are made again when the width changes.
//
// A provider may report faster than text can be laid out (an answer of a megabyte arrives in tens of
// thousands of reports). The view takes each report into its text at once (its height follows it),
// but shows new text at most once per frame (`kFrame`), and lays out at most about `kFrameBudget` of
// it per frame: the rest follows in the next frames. So no turn of the interface thread is long,
// whatever the length and shape of the answer, and a whole text set at once (a new answer, a change
// of width) is shown the same way.

#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "popup/native_text_metrics.h"

namespace glossweave {

class TranslationResultView : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int kDefaultWidth = 316;
  static constexpr int kMinimumHeight = 24;
  // The longest block (in UTF-16 units) laid out again when a paragraph grows.
  static constexpr int kLongParagraph = 512;
  // The longest prefix (in bytes) measured before the whole text: a prefix is never taller than the
  // text, so when it reaches the limit the rest need not be laid out.
  static constexpr std::size_t kMeasuredPrefix = 4096;
  // New text is shown at most once per frame, with at most about this much work per frame, in pieces
  // of this many bytes.
  static constexpr std::chrono::milliseconds kFrame{16};
  static constexpr std::chrono::milliseconds kFrameBudget{5};
  static constexpr std::size_t kFramePiece = 512;

  // What the text's owner says about its latest change (as TranslationStore does): which text it is,
  // a version raised by every change, and how many leading bytes that change kept. With it, a report
  // that extends the shown text costs its new tail alone, whatever the length of the text.
  struct TextChange {
    const void* owner = nullptr;
    std::uint64_t version = 0;
    std::size_t unchangedPrefix = 0;
  };

  explicit TranslationResultView(QWidget* parent = nullptr);

  // `text` is the whole text so far; only a text that is not final is appended to, and only a final
  // text can be selected. Without `change` the view compares `text` with what it shows.
  void update(const std::string& text, bool isComplete, double maximumHeight,
              Qt::LayoutDirection layoutDirection = Qt::LeftToRight,
              std::optional<TextChange> change = std::nullopt);

  // The height for a proposed width (none: 316), between 24 and the maximum height.
  int fittingHeight(std::optional<int> proposedWidth);

  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Inspection for tests: whole replacements of the shown text, and measurements made.
  std::size_t replacementCount() const { return replacements_; }
  std::size_t measurementCount() const { return measurements_; }
  // The text shown, without the view's own splits of long paragraphs.
  QString shownText() const;
  // Whether text reported is still waiting for a frame to be shown.
  bool hasPendingText() const { return shownBytes_ < lastText_.size(); }
  // How many splits of long paragraphs the document holds.
  std::size_t splitCount() const { return splits_.size(); }
  // Positions in the shown text (without the splits) and in the document, each way. A document
  // position on a split is the shown position of the character after it.
  int documentPosition(int shownPosition) const;
  int shownPosition(int documentPosition) const;
  // The length of the shown text, and its part between two of its positions, each without making
  // the whole text.
  int shownLength() const;
  QString shownText(int from, int to) const;
  // Where the character at a document position is drawn, in viewport coordinates (its own box: a
  // right-to-left character lies left of its cursor position), and the inverse: the document
  // position of the character drawn under a viewport point, -1 where no line is.
  QRect characterBox(int documentPosition) const;
  int characterAt(const QPoint& viewportPoint) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  QMimeData* createMimeDataFromSelection() const override;

 private:
  // Whether the document wraps its lines at a width (the view was laid out at one).
  bool hasWrapWidth() const;
  // Appends to the document, paragraph by paragraph and in pieces of at most `kLongParagraph`, each
  // followed by a split of the last block when it has grown too long; returns the positions added
  // without the splits (a "\r\n" is one).
  std::size_t appendToDocument(QStringView added);
  // Shows what `lastText_` holds beyond `shownBytes_` now, or at the next frame.
  void scheduleFrame();
  void showPendingText();
  void splitLongLastBlock();
  // Aligns the lines to the side the answer's first strong character writes from, once it comes.
  void alignToTheTextsDirection(QStringView added);
  // Shows `lastText_` again from scratch (after a change of width the splits would fall mid-line).
  void rebuildDocument();
  void followWidth();
  // The document's text without the splits, between two document positions.
  QString textWithoutSplits(int from, int to) const;

  // The width the layout gave the view last (before any: the popup's column width).
  int layoutWidth_ = kDefaultWidth;
  bool isComplete_ = false;
  double maximumHeight_ = 160;

  NativeTextMetrics metrics_;
  // The text reported last, whose first `shownBytes_` bytes the document shows.
  std::string lastText_;
  std::size_t shownBytes_ = 0;
  QTimer frameTimer_;
  std::optional<std::chrono::steady_clock::time_point> lastFrame_;
  // The scroll position to return to once the document, shown again from scratch, is long enough.
  std::optional<int> scrollTarget_;
  // The change of the owner's text that `lastText_` shows, when the owner said.
  std::optional<TextChange> lastChange_;
  // The length of the document's text without the splits, in document positions (UTF-16 units, a
  // line break of any kind one).
  std::size_t lastUTF16Length_ = 0;
  std::optional<bool> lastIsComplete_;
  std::optional<std::string> lastAccessibilityLabel_;
  std::optional<Qt::LayoutDirection> lastLayoutDirection_;
  // The last measurement: the length of the text measured and the count of replacements then (while
  // that count stays, the shown text has only been appended to, so it begins with the text measured).
  std::size_t lastMeasuredLength_ = 0;
  std::size_t lastMeasuredReplacements_ = 0;
  double lastMeasuredWidth_ = 0;
  double lastMeasuredHeight_ = 0;
  std::size_t replacements_ = 0;
  std::size_t measurements_ = 0;
  // The document positions of the view's own block separators inside long paragraphs, ascending, and
  // the text width they were chosen for.
  std::vector<int> splits_;
  int splitWidth_ = -1;
  bool rebuildScheduled_ = false;
  bool resized_ = false;  // it had a resize event, so its document wraps at the viewport's width
  // Whether the lines' side follows the shown text's first strong character already.
  bool alignmentSettled_ = false;
  // Whether the text fits below the limit (it then never scrolls).
  bool fits_ = true;
};

}  // namespace glossweave
