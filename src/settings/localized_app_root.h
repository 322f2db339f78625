#pragma once

// The wrapper that gives hosted content (the popup's) the interface language's locale and writing
// direction. It makes the content through a factory and makes it again whenever the interface
// language's revision changes, so every text, number and date in it follows the new language and the
// layout mirrors for a right-to-left one. The settings window applies both itself.

#include <QWidget>

#include <cstdint>
#include <functional>

#include "base/observable.h"
#include "settings/app_language_store.h"

namespace glossweave {

class LocalizedAppRoot : public QWidget {
  Q_OBJECT

 public:
  // Makes the content as a child of the given root, so that it has the locale and direction from its
  // first moment on.
  using ContentFactory = std::function<QWidget*(QWidget* root)>;

  // `language` must outlive the root. The content is made at once; the root owns it.
  LocalizedAppRoot(AppLanguageStore& language, ContentFactory content, QWidget* parent = nullptr);

  // The content made last (replaced after every change of the language's revision).
  QWidget* content() const { return content_; }

 private:
  void rebuild();

  AppLanguageStore& language_;
  ContentFactory makeContent_;
  QWidget* content_ = nullptr;
  std::uint64_t shownRevision_ = 0;
  Subscription subscription_;
};

// Gives a widget (and, through Qt's inheritance, its children) the interface language's locale and
// writing direction as the localisation facade has them now.
void applyInterfaceLocale(QWidget* widget);

}  // namespace glossweave
