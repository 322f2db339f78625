/*
 * Builds the settings window: a sidebar with a button for each page, and beside it a notice strip,
 * a title and a scroll area holding the current page. A click does not switch the page itself; it
 * goes to the settings coordinator, whose observer calls showPage when the page differs from the
 * one shown. A language change follows the same path through the language store to relocalize,
 * which updates the existing widgets. shownPage_ and shownRevision_ record what is on screen and
 * must be set before the texts, selection and notices that depend on them. Window events are
 * passed to the owner through optional callbacks.
 */
#include "settings/settings_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include "connections/provider_coordinator.h"
#include "localization/l10n.h"
#include "settings/localized_app_root.h"
#include "settings/provider_page.h"
#include "settings/settings_artwork.h"
#include "settings/settings_controls.h"
#include "settings/settings_page_view.h"
#include "settings/settings_pages.h"

namespace glossweave {
namespace {

// Leaves the buttons 136 pixels after the sidebar's 8-pixel margins, and the detail column 448 at
// the window's minimum width of 600.
constexpr int kSidebarWidth = 152;

// The class has no Q_OBJECT, so qobject_cast cannot find it. relocalize and markSelectedPage use
// static_cast on each QPushButton under the sidebar instead, so a push button of another class
// must not be placed there.
class NavigationButton : public QPushButton {
 public:
  explicit NavigationButton(SettingsPage page) : page_(page) {
    // Every row as high as a plain one, whatever the height of its symbol.
    setFixedHeight(30);
    setFlat(true);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // markSelectedPage compares this name with the raw value of the shown page to find the
    // selected button.
    setObjectName(QString::fromLatin1(rawValue(page).data(), static_cast<qsizetype>(rawValue(page).size())));
  }

  // The title in the interface language.
  void retitle() {
    setText(withLeadingSymbol(settingsPageGlyph(page_), qt(settingsPageTitle(page_)), 2));
    // Without the symbol, so that a screen reader speaks just the title.
    setAccessibleName(qt(settingsPageTitle(page_)));
  }

  // The selected page's button has the tinted background and the medium weight.
  void setSelected(bool selected, bool rightToLeft) {
    setChecked(selected);
    // The style sheet's "left" and "right" are mirrored when the application lays out right to left,
    // whatever this button's own direction: the title goes to its reading start either way.
    const bool mirrored = QGuiApplication::layoutDirection() == Qt::RightToLeft;
    // Right-to-left text in a left-to-right application gives "right". If the application is right
    // to left as well, the result is "left", which Qt mirrors to the right edge.
    setStyleSheet(
        QStringLiteral("QPushButton { text-align: %1; padding: 6px 8px; border: none; border-radius: 8px;"
                       " font-size: 13px; font-weight: %2; background: %3; }")
            .arg(rightToLeft != mirrored ? QStringLiteral("right") : QStringLiteral("left"),
                 selected ? QStringLiteral("500") : QStringLiteral("400"),
                 selected ? QStringLiteral("rgba(0,0,0,0.08)") : QStringLiteral("transparent")));
  }

 private:
  SettingsPage page_;
};

}  // namespace

// Looks for the settings window from the widget upwards. parentWidget() also leads from a dialog
// to its parent, so a sheet opened over a page gets the same answer as the page. A null widget, or
// one outside a settings window, gives false.
bool reducesMotion(const QWidget* widget) {
  for (const QWidget* at = widget; at; at = at->parentWidget()) {
    if (const auto* window = qobject_cast<const SettingsWindow*>(at)) return window->reducesMotion();
  }
  return false;
}

// Mixes 95 percent of the window colour with 5 percent of the text colour, so the sidebar turns
// slightly darker in a light palette and slightly lighter in a dark one: white with black text
// gives 0.95 in each channel. The Active group is read so that the colour stays the same when the
// window loses focus.
QColor settingsSidebarMaterial(const QPalette& palette, bool reduceTransparency) {
  const QColor window = palette.color(QPalette::Active, QPalette::Window);
  if (reduceTransparency) return window;
  const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
  constexpr float kTint = 0.05f;
  return QColor::fromRgbF(window.redF() * (1 - kTint) + text.redF() * kTint,
                          window.greenF() * (1 - kTint) + text.greenF() * kTint,
                          window.blueF() * (1 - kTint) + text.blueF() * kTint);
}

QString settingsPageGlyph(SettingsPage page) {
  switch (page) {
    case SettingsPage::introduction:
      return QStringLiteral("ⓘ");
    case SettingsPage::translation:
      return QStringLiteral("⇄");
    case SettingsPage::permissions:
      return QStringLiteral("✋");
    case SettingsPage::help:
      return QStringLiteral("?");
    case SettingsPage::language:
      return QStringLiteral("Aa");
    case SettingsPage::updates:
      return QStringLiteral("⬇");
  }
  return {};
}

SettingsWindow::SettingsWindow(Executor& executor, SettingsCoordinator& settings, AppLanguageStore& language,
                               AppUpdater* updater, ProviderCoordinator* providers, SettingsActions actions,
                               QWidget* parent)
    : QWidget(parent, Qt::Window),
      executor_(executor),
      settings_(settings),
      language_(language),
      updater_(updater),
      providers_(providers),
      actions_(std::move(actions)),
      desktop_(DesktopSettings::system()) {
  setWindowTitle(QStringLiteral("Glossweave"));
  // The program's mark in the title bar and the task switcher, not a generic window.
  setWindowIcon(QIcon(QPixmap::fromImage(SettingsArtwork::image("glossweave-mark"))));
  setMinimumSize(600, 420);
  resize(640, 460);
  // Child widgets inherit this size unless their own style sheet sets another.
  QFont base = font();
  base.setPixelSize(13);
  setFont(base);
  // The comparison matters: showPage replaces the page widget, so running it for an unrelated
  // settings change would discard what the user has under way there.
  subscriptions_.push_back(settings_.observe([this] {
    if (settings_.page() != shownPage_) showPage();
  }));
  subscriptions_.push_back(language_.observe([this] {
    if (language_.revision() != shownRevision_) relocalize();
  }));
  // The permission may have been changed in another application, so it is read again whenever this
  // one becomes active.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) settings_.refreshPermission();
  });
  // The contents come first, then the frame, which centres the window by the size set above or
  // applies the kept geometry.
  rebuildAll();
  restoreFrame();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::setDesktopSettings(DesktopSettings desktop) {
  desktop_ = std::move(desktop);
  paintSidebar();
}

// Starts from the window's palette rather than the sidebar's own, so repeated calls do not add
// tint upon tint.
void SettingsWindow::paintSidebar() {
  if (!sidebar_) return;
  QPalette sidebarPalette = palette();
  sidebarPalette.setColor(QPalette::Window, settingsSidebarMaterial(palette(), reducesTransparency()));
  sidebar_->setPalette(sidebarPalette);
}

void SettingsWindow::restoreFrame() {
  // Centred by default; a frame kept by an earlier opening takes its place.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // On a 1920 by 1040 area starting at 0,0, the centres are 959,519 and 319,229 for a 640 by 460
    // window, which puts its corner at 640,290.
    move(screen->availableGeometry().center() - rect().center());
  }
  UserDefaults* preferences = settings_.preferences();
  if (!preferences) return;
  const std::optional<std::string> kept = preferences->string(kFrameKey);
  if (!kept) return;
  // Geometry that Qt cannot read is refused, and the window stays centred.
  restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*kept)));
}

void SettingsWindow::saveFrame() {
  if (UserDefaults* preferences = settings_.preferences()) {
    // saveGeometry returns binary data; Base64 makes it fit a string preference.
    preferences->setValue(kFrameKey, saveGeometry().toBase64().toStdString());
  }
}

void SettingsWindow::rebuildAll() {
  shownRevision_ = language_.revision();
  applyInterfaceLocale(this);
  // A widget takes no new layout while it still has one, and deleting the layout leaves its
  // widgets alive, so they are deleted separately. Only direct children are listed: deeper ones go
  // with their parents and would otherwise be deleted twice.
  delete layout();
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  page_ = nullptr;

  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  sidebar_ = new QWidget(this);
  sidebar_->setFixedWidth(kSidebarWidth);
  sidebar_->setAutoFillBackground(true);
  paintSidebar();
  auto* side = new QVBoxLayout(sidebar_);
  side->setContentsMargins(8, 16, 8, 12);
  side->setSpacing(16);
  auto* brand = new QHBoxLayout;
  brand->setContentsMargins(6, 0, 6, 0);
  brand->setSpacing(7);
  auto* mark = new QLabel;
  QPixmap markPixmap = QPixmap::fromImage(SettingsArtwork::image("glossweave-mark")
                                              .scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // 48 image pixels at a ratio of 2 fill the 24-pixel label and stay sharp on dense screens.
  markPixmap.setDevicePixelRatio(2);
  mark->setPixmap(markPixmap);
  mark->setFixedSize(24, 24);
  brand->addWidget(mark);
  auto* name = new QLabel(QStringLiteral("Glossweave"));
  name->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600;"));
  brand->addWidget(name);
  brand->addStretch(1);
  side->addLayout(brand);
  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(2);
  for (SettingsPage page : allCases<SettingsPage>()) {
    auto* button = new NavigationButton(page);
    button->retitle();
    connect(button, &QPushButton::clicked, this, [this, page] { settings_.select(page); });
    buttons->addWidget(button);
  }
  side->addLayout(buttons);
  side->addStretch(1);
  root->addWidget(sidebar_);

  auto* detail = new QWidget(this);
  auto* column = new QVBoxLayout(detail);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // A tinted strip across the top of the detail column, in the window's own colours.
  notice_ = new QLabel;
  notice_->setWordWrap(true);
  // Plain text keeps a "<" or "&" in a path from being read as markup.
  notice_->setTextFormat(Qt::PlainText);
  notice_->setContentsMargins(20, 10, 20, 10);
  notice_->setAutoFillBackground(true);
  QPalette noticePalette = notice_->palette();
  QColor tint = palette().color(QPalette::Highlight);
  tint.setAlphaF(0.16);
  noticePalette.setColor(QPalette::Window, tint);
  notice_->setPalette(noticePalette);
  // Adding the label gives it a parent. This has to come before setNotices, which may make it
  // visible: a visible label without a parent would open as a window of its own.
  column->addWidget(notice_);
  setNotices(notices_);
  title_ = new QLabel;
  title_->setFixedHeight(48);
  title_->setContentsMargins(20, 0, 20, 0);
  title_->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
  column->addWidget(title_);
  scroll_ = new QScrollArea;
  // The page follows the width of the viewport, so long content grows downwards and needs no
  // horizontal bar.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(scroll_, 1);
  root->addWidget(detail, 1);
  showPage();
}

void SettingsWindow::relocalize() {
  // Every text again, in place: the page keeps what the user has under way (a half-typed key, open
  // sections, a guide's step), and the control that changed the language (the language page's picker,
  // still inside its own signal) is never deleted under it. The page draws itself again on the next
  // turn of the loop.
  shownRevision_ = language_.revision();
  applyInterfaceLocale(this);
  for (QPushButton* button : sidebar_->findChildren<QPushButton*>())
    static_cast<NavigationButton*>(button)->retitle();
  // The new language may read in the other direction, which changes the alignment of the button
  // titles.
  markSelectedPage();
  title_->setText(qt(settingsPageTitle(shownPage_)));
  setNotices(notices_);
  // page_ is null on the translation page without providers; the cast then gives null and nothing
  // is scheduled.
  if (auto* page = qobject_cast<SettingsPageView*>(page_.data())) page->scheduleRebuild();
}

void SettingsWindow::markSelectedPage() {
  for (QPushButton* button : sidebar_->findChildren<QPushButton*>()) {
    static_cast<NavigationButton*>(button)->setSelected(
        button->objectName().toStdString() == rawValue(shownPage_), L10n::isRightToLeft());
  }
}

void SettingsWindow::showPage() {
  // Set first, because the selection, the notice filter and the title below all read it.
  shownPage_ = settings_.page();
  markSelectedPage();
  setNotices(notices_);
  title_->setText(qt(settingsPageTitle(shownPage_)));

  // The holder gets its layout and page before the scroll area takes it; QScrollArea does not show
  // a widget whose layout is added afterwards.
  auto* holder = new QWidget;
  auto* padding = new QVBoxLayout(holder);
  padding->setContentsMargins(20, 8, 20, 16);
  QWidget* page = nullptr;
  switch (shownPage_) {
    case SettingsPage::introduction:
      page = new IntroductionPage(actions_);
      break;
    case SettingsPage::translation:
      // Without providers the page stays null, leaving an empty area under the title.
      if (providers_) page = new ProviderPage(executor_, *providers_, settings_, actions_);
      break;
    case SettingsPage::permissions:
      page = new PermissionsPage(settings_, actions_);
      break;
    case SettingsPage::help:
      page = new HelpPage(executor_);
      break;
    case SettingsPage::language:
      page = new LanguagePage(language_);
      break;
    case SettingsPage::updates:
      page = new UpdatesPage(updater_);
      break;
  }
  if (page) padding->addWidget(page);
  padding->addStretch(1);
  scroll_->setWidget(holder);  // deletes the previous page
  page_ = page;
}

std::string SettingsNotice::text() const {
  // Each argument (a file's path) is embedded left to right, so that a right-to-left sentence keeps its
  // characters in order ("/home/..." would otherwise show its leading slash at the far end).
  std::vector<FormatArgument> values;
  // U+202A opens the left-to-right embedding and U+202C closes it, so the rest of the sentence
  // keeps its own direction.
  for (const std::string& argument : arguments) values.emplace_back("\u202A" + argument + "\u202C");
  return values.empty() ? L10n::string(key) : L10n::stringWithArguments(key, "Localizable", values);
}

// Replaces the whole list with one notice that has no arguments and is tied to no page, so it
// shows on each of them. No key clears the list.
void SettingsWindow::setNotice(std::optional<std::string> key) {
  std::vector<SettingsNotice> notices;
  if (key) notices.push_back({std::move(*key), {}});
  setNotices(std::move(notices));
}

// Keeps the full list but shows only notices for the current page or for no particular page;
// showPage calls this again so that the others appear on their turn. The parameter is a copy,
// which lets callers pass notices_ itself. Two matching notices "A" and "B" are shown with a blank
// line between them.
void SettingsWindow::setNotices(std::vector<SettingsNotice> notices) {
  notices_ = std::move(notices);
  if (!notice_) return;
  std::string text;
  for (const SettingsNotice& notice : notices_) {
    if (notice.page && *notice.page != shownPage_) continue;
    if (!text.empty()) text += "\n\n";
    text += notice.text();
  }
  notice_->setText(qt(text));
  // An empty label would still show its margins as a 20-pixel tinted strip.
  notice_->setVisible(!text.empty());
}

void SettingsWindow::present() {
  show();
  raise();
  activateWindow();
  // show() sends no show event when the window is already visible, so the state is reported here
  // as well.
  reportVisibility();
}

// No earlier value is kept, so the callback can receive the same state several times in a row, as
// when present() opens a hidden window. Qt counts a minimized window as visible, hence the second
// test.
void SettingsWindow::reportVisibility() {
  const bool visible = isVisible() && !isMinimized();
  if (onVisibilityChange) onVisibilityChange(visible);
}

// The frame is saved and onClose runs while the window is still on screen; the hide event that
// follows reports it as no longer visible.
void SettingsWindow::closeEvent(QCloseEvent* event) {
  saveFrame();
  if (onClose) onClose();
  QWidget::closeEvent(event);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reportVisibility();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  reportVisibility();
}

void SettingsWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) reportVisibility();
  // The sidebar's alignment depends on the application's direction too (see NavigationButton).
  if (event->type() == QEvent::ApplicationLayoutDirectionChange && sidebar_) markSelectedPage();
  // This event arrives both when the window gains and when it loses activation; isActiveWindow()
  // picks out the gain.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    if (onActivated) onActivated();
    reportVisibility();
  }
  QWidget::changeEvent(event);
}

}  // namespace glossweave
