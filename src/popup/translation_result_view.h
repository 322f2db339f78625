#pragma once

// The translation text of the popup: read-only, scrollable, as tall as its content up to a limit the
// caller chooses. A streamed answer reports the whole text so far many times a second; the view
// appends only the new tail to what it shows and measures its height on a separate text layout that
// also only appends, and stops measuring once the limit is reached.

#include <QPlainTextEdit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "popup/native_text_metrics.h"

namespace glossweave {

class TranslationResultView : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int kDefaultWidth = 316;
  static constexpr int kMinimumHeight = 24;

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

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The width the layout gave the view last (before any: the popup's column width).
  int layoutWidth_ = kDefaultWidth;
  bool isComplete_ = false;
  double maximumHeight_ = 160;

  NativeTextMetrics metrics_;
  std::string lastText_;
  // The change of the owner's text that `lastText_` shows, when the owner said.
  std::optional<TextChange> lastChange_;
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
};

}  // namespace glossweave
