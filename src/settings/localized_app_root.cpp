/*
 * Hosts one content widget and replaces it when the language store reports a new revision. The
 * constructor sets up the layout and subscribes before the first build, since rebuild adds the
 * content to that layout.
 */
#include "settings/localized_app_root.h"

#include <QLocale>
#include <QVBoxLayout>

#include "localization/l10n.h"

namespace glossweave {

void applyInterfaceLocale(QWidget* widget) {
  widget->setLocale(QLocale(QString::fromStdString(L10n::locale().getBaseName())));
  widget->setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

LocalizedAppRoot::LocalizedAppRoot(AppLanguageStore& language, ContentFactory content, QWidget* parent)
    : QWidget(parent), language_(language), makeContent_(std::move(content)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  subscription_ = language_.observe([this] {
    // A notification without a new revision keeps the content and whatever state its widgets hold.
    if (language_.revision() != shownRevision_) rebuild();
  });
  rebuild();
}

void LocalizedAppRoot::rebuild() {
  shownRevision_ = language_.revision();
  // Set before the factory runs, so the new content can inherit both while it is being built.
  applyInterfaceLocale(this);
  delete content_;
  content_ = makeContent_ ? makeContent_(this) : nullptr;
  if (content_) layout()->addWidget(content_);
}

}  // namespace glossweave
