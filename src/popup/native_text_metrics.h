#pragma once

// Measures the height of a plain text at a width, before any widget lays it out, so that the popup
// can size itself to its content. Streamed text is appended (only the new tail is laid out again) and
// heights are cached per width until the text changes. Main thread only; needs a QGuiApplication.

#include <QFont>
#include <QTextDocument>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace glossweave {

class NativeTextMetrics {
 public:
  static constexpr std::size_t kCacheLimit = 16;

  // `lineFragmentPadding` is the blank kept at each side of every line.
  NativeTextMetrics(const QFont& font, double lineFragmentPadding);

  // The height in logical pixels, rounded up, never below one line of the font.
  double height(std::string_view text, double width);

  // Inspection for tests.
  std::size_t cachedWidthCount() const { return cachedHeightsByWidth_.size(); }
  // How many times the whole text was replaced rather than extended.
  std::size_t replacementCount() const { return replacements_; }

 private:
  QFont font_;
  double padding_;
  QTextDocument document_;
  std::string lastText_;
  std::size_t lastUTF16Length_ = 0;
  double layoutWidth_ = -1;
  std::map<double, double> cachedHeightsByWidth_;
  std::size_t replacements_ = 0;
};

}  // namespace glossweave
