/*
 * Lays the text out in a private QTextDocument and reads its height back. Each call first brings
 * the document up to date with the text, then looks the width up in the cache, and lays out and
 * measures only on a miss.
 */
#include "popup/native_text_metrics.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QTextCursor>
#include <algorithm>
#include <cmath>
#include <limits>

#include "popup/streaming_suffix.h"

namespace glossweave {

NativeTextMetrics::NativeTextMetrics(const QFont& font, double lineFragmentPadding)
    : font_(font), padding_(lineFragmentPadding) {
  document_.setDefaultFont(font_);
  document_.setDocumentMargin(0);
  document_.setUndoRedoEnabled(false);
}

double NativeTextMetrics::height(std::string_view text, double width) {
  // The cached heights belong to lastText_, so both branches end by dropping them.
  if (text != lastText_) {
    if (auto suffix = streamingSuffix(text, lastText_)) {
      const QString added = QString::fromUtf8(suffix->data(), static_cast<qsizetype>(suffix->size()));
      QTextCursor cursor(&document_);
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(added);
      lastUTF16Length_ += static_cast<std::size_t>(added.size());
      lastText_.append(*suffix);
    } else {
      const QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
      document_.setPlainText(whole);
      lastUTF16Length_ = static_cast<std::size_t>(whole.size());
      lastText_.assign(text);
      ++replacements_;
    }
    cachedHeightsByWidth_.clear();
  }
  // std::clamp passes NaN through, and a NaN key would break the map's ordering, so it becomes 1
  // first; infinity becomes the largest double.
  const double w = std::clamp(std::isnan(width) ? 1.0 : width, 1.0, std::numeric_limits<double>::max());
  if (auto cached = cachedHeightsByWidth_.find(w); cached != cachedHeightsByWidth_.end())
    return cached->second;

  // Setting the width lays the whole document out again, so only a new width does it.
  const double layoutWidth = std::max(w - 2 * padding_, 1.0);
  // With padding 5 a width of 256 is laid out at 246, while widths up to 11 all share layout width
  // 1 and need no new layout.
  if (layoutWidth != layoutWidth_) {
    document_.setTextWidth(layoutWidth);
    layoutWidth_ = layoutWidth;
  }
  const double laidOut = document_.documentLayout()->documentSize().height();
  const double lineHeight = QFontMetricsF(font_).lineSpacing();
  const double result = std::ceil(std::max(laidOut, lineHeight));
  // A seventeenth width empties the whole map and is then stored alone.
  if (cachedHeightsByWidth_.size() >= kCacheLimit) cachedHeightsByWidth_.clear();
  cachedHeightsByWidth_[w] = result;
  return result;
}

}  // namespace glossweave
