/*
 * Builds the introduction, language, permissions, help and updates pages, with the picture guides
 * and their enlargements. Each page's constructor calls rebuildNow(), which calls build() to turn
 * the current state into new widgets; their signals write back to that state or to page members
 * such as expanded_ and topic_. Observed objects bring a rebuild by themselves, while HelpPage
 * asks for its own. What has to outlast a rebuild is therefore kept in the page and not in a
 * widget. Dialogs lie outside the rebuilt content, so they are retitled and refilled by separate
 * methods.
 */
#include "settings/settings_pages.h"
#include "widgets/combo_box.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "localization/l10n.h"
#include "settings/help_illustrations.h"
#include "settings/localized_app_root.h"
#include "settings/settings_artwork.h"
#include "settings/settings_artwork_drawing.h"
#include "settings/settings_controls.h"

namespace glossweave {
namespace {

QString localized(const char* key, const char* table = "Localizable") {
  return qt(L10n::string(key, table));
}

// Follows the language the interface is shown in, not the system's locale, so that stepNumber()
// writes the digits that belong to the text around them.
QLocale interfaceLocale() {
  return QLocale(QString::fromStdString(L10n::resolvedLanguageCode()));
}

QString stepNumber(int oneBased) {
  return interfaceLocale().toString(oneBased);
}

// The order of the rows in kQuestions is the order of the sections on the page. The contact answer
// is made by contactAnswerHtml(), because it carries a link.
struct QuestionKeys {
  IntroductionQuestion question;
  const char* title;
  const char* answer;
};
constexpr QuestionKeys kQuestions[] = {
    {IntroductionQuestion::overview, "intro.overview.question", "intro.overview.answer"},
    {IntroductionQuestion::purpose, "intro.purpose.question", "intro.purpose.answer"},
    {IntroductionQuestion::connection, "intro.connection.question", "intro.connection.answer"},
    {IntroductionQuestion::privacy, "intro.privacy.question", "intro.privacy.answer"},
    {IntroductionQuestion::contact, "intro.contact.question", "intro.contact.answer"},
};

// The format is named by the caller because a QLabel left to itself guesses: a plain answer that
// happens to look like markup would be drawn as rich text.
QLabel* answerLabel(const QString& text, Qt::TextFormat format) {
  auto* label = new QLabel(text);
  label->setTextFormat(format);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  makeSecondary(label, 13);
  return label;
}

// A step dot: a capsule 24 by 4 in a 20-point-high target.
class StepDot : public QPushButton {
 public:
  // The drawing goes by current_, which is set once. A change of step is therefore shown by making
  // new dots, as PermissionGuide::rebuild() and paginationControls() do; the checked state tells
  // assistive tools which one is current.
  StepDot(bool current, const QString& accessibleName) : current_(current) {
    setFlat(true);
    setFixedSize(24, 20);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(accessibleName);
    setCheckable(true);
    setChecked(current);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = palette().color(QPalette::WindowText);
    if (!current_) colour.setAlphaF(0.18f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The capsule is centred in the taller click target: 8 above, 4 for the bar and 8 below make
    // 20. A radius of 2, half the bar's height, rounds the ends fully.
    painter.drawRoundedRect(QRectF(0, 8, 24, 4), 2, 2);
  }

 private:
  bool current_;
};

}  // namespace

// --- introduction ---

QString contactAnswerHtml() {
  // The sentence is formatted first and the address looked up in the result, so a translation may
  // place it anywhere. The label reads the returned text as HTML, which is why the parts before
  // and after the address are escaped too.
  const QString address = QString::fromUtf8(kSupportMailAddress);
  const QString text = qt(L10n::string("intro.contact.answer", "Localizable", kSupportMailAddress));
  const qsizetype at = text.indexOf(address);
  // A translation that leaves the address out still gives its text, escaped and without a link.
  if (at < 0) return text.toHtmlEscaped();
  // Both values go into one arg() call. An address with a plus sign is encoded with %2B, and in a
  // chain of two calls the second would take that %2 for its own placeholder.
  return text.left(at).toHtmlEscaped() +
         QStringLiteral("<a href=\"mailto:%1\">%2</a>")
             .arg(QString::fromUtf8(QUrl::toPercentEncoding(address, "@")), address.toHtmlEscaped()) +
         text.mid(at + address.size()).toHtmlEscaped();
}

IntroductionPage::IntroductionPage(SettingsActions actions, QWidget* parent)
    : SettingsPageView(parent), actions_(std::move(actions)) {
  // Has to be the constructor's last step: build() reads the members set above. The base class
  // cannot make this call, since build() is still pure virtual while the base is being
  // constructed.
  rebuildNow();
}

void IntroductionPage::build(QVBoxLayout* layout) {
  layout->setSpacing(14);
  for (const QuestionKeys& keys : kQuestions) {
    QLabel* answer = keys.question == IntroductionQuestion::contact
                         ? answerLabel(contactAnswerHtml(), Qt::RichText)
                         : answerLabel(localized(keys.answer), Qt::PlainText);
    if (keys.question == IntroductionQuestion::contact) {
      // The label only reports the click. The link is passed to openSettingsLink() with its kind
      // and the page's actions, instead of being opened by Qt directly.
      answer->setOpenExternalLinks(false);
      connect(answer, &QLabel::linkActivated, this, [this](const QString& link) {
        openSettingsLink(actions_, link.toStdString(), SettingsLinkKind::contact);
      });
    }
    const IntroductionQuestion question = keys.question;
    // Whether a section is open is held in expanded_ through these two callbacks, so an answer
    // opened before a rebuild is open again in the section that replaces it.
    auto* section = makeSection(
        localized(keys.title), answer, 6, [this, question] { return expanded_.contains(question); },
        [this, question](bool on) {
          if (on) {
            expanded_.insert(question);
          } else {
            expanded_.erase(question);
          }
        });
    layout->addWidget(section);
  }
  layout->addStretch(1);
}

// --- language ---

LanguagePage::LanguagePage(AppLanguageStore& language, QWidget* parent)
    : SettingsPageView(parent), language_(language) {
  rebuildNow();
}

void LanguagePage::build(QVBoxLayout* layout) {
  // Has to be repeated in each build, because rebuildNow() drops the subscriptions first. Without
  // it the page would follow the first change of language and miss the later ones.
  watch(language_);
  layout->setSpacing(12);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(localized("language.app")));
  auto* picker = new ComboBox;
  picker->setAccessibleName(localized("language.app"));
  picker->addItem(localized("language.system"), QStringLiteral("system"));
  for (const SupportedLanguage& entry : L10n::supportedLanguages()) {
    picker->addItem(qt(entry.nativeName), qt(entry.id));
  }
  const QString current = language_.selection() ? qt(*language_.selection()) : QStringLiteral("system");
  // findData() gives -1 for a language that is not in the list; the picker then shows index 0, the
  // system entry, instead of standing empty.
  picker->setCurrentIndex(std::max(0, picker->findData(current)));
  // The activated signal comes from the user's choice and not from setCurrentIndex(), so filling
  // the picker selects nothing. The rebuild that a new language brings is put off to the next turn
  // of the event loop, so the picker is not deleted inside its own signal.
  connect(picker, &QComboBox::activated, this, [this, picker](int index) {
    const QString value = picker->itemData(index).toString();
    if (value == QStringLiteral("system")) {
      language_.select(std::nullopt);
    } else {
      language_.select(value.toStdString());
    }
  });
  row->addWidget(picker);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addWidget(makeNote(localized("language.note"), 11));
  layout->addStretch(1);
}

// --- permission guide ---

PermissionGuideIllustration::PermissionGuideIllustration(PermissionGuideStep step, int height,
                                                         QWidget* parent)
    : QWidget(parent), step_(step) {
  // Only the height is fixed; the width comes from the surrounding layout, and pictureRect() fits
  // the picture into whatever results.
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The markers must match the picture, so the illustration never mirrors.
  setLayoutDirection(Qt::LeftToRight);
}

// Picture and markers are both placed by this rectangle. Computing one of them in another way
// would let the frames and arrows slip off what they point at.
QRectF PermissionGuideIllustration::pictureRect() const {
  const QImage& picture = SettingsArtwork::image(pictureName(step_));
  return fittedPictureRect(QSizeF(picture.size()), QRectF(rect()));
}

void PermissionGuideIllustration::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QImage& picture = SettingsArtwork::image(pictureName(step_));
  if (picture.isNull()) return;  // markers without their picture would point at nothing
  const QRectF target = pictureRect();
  QPainterPath clip;
  clip.addRoundedRect(target, 8, 8);
  // The rounded clip is meant for the picture alone. It is undone before the markers are drawn, so
  // an arrow that starts outside the picture's edge is not cut off.
  painter.save();
  painter.setClipPath(clip);
  painter.drawImage(target, picture);
  painter.restore();
  // From here on the origin is the picture's top left corner, since the frames and arrows below
  // are computed from the picture's size alone. It has to follow restore(), which would undo the
  // shift.
  painter.translate(target.topLeft());
  QPen pen(QColor(255, 59, 48), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(10);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  for (const PermissionGuideMarker& marker : markers(step_)) {
    painter.drawRoundedRect(markerFrame(marker, target.size()), 4, 4);
    painter.drawPath(arrowPath(marker.arrowFrom, marker.arrowTo, target.size()));
  }
}

PermissionGuide::PermissionGuide(QWidget* parent) : QWidget(parent) {
  // The layout has to exist before rebuild(), which adds its content through layout().
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

void PermissionGuide::setStep(PermissionGuideStep step) {
  if (step == step_) return;
  step_ = step;
  rebuild();
}

// One enlargement at a time: while enlargement_ is set, a further click changes nothing. It is
// cleared when the dialog finishes.
void PermissionGuide::showEnlargement() {
  if (enlargement_) return;
  enlargement_ = new QDialog(this);
  enlargement_->setAttribute(Qt::WA_DeleteOnClose);
  // The picture's own size, where its small text reads as drawn, unless the screen is smaller: then as
  // large as the screen leaves room for (the header, the caption and the margins take about 160 pixels).
  constexpr int kMargin = 16;
  constexpr int kAroundThePicture = 160;
  QSize shown = SettingsArtwork::image(pictureName(step_)).size();
  // Without a picture the guide's standard size is used, so the dialog still opens with a usable
  // width, its caption and its close button.
  if (shown.isEmpty()) shown = QSize(kGuidePictureWidth, kGuidePictureHeight);
  if (const QScreen* screen = this->screen()) {
    // On a screen with 1280 by 800 available, the room is 1232 by 640. A picture of 1600 by 1000
    // is then scaled to 1024 by 640, the height being the tighter limit. If the subtraction leaves
    // a negative side, the room is not valid and the size stays as it was.
    const QSize room = screen->availableGeometry().size() - QSize(2 * kMargin + 16, kAroundThePicture);
    if (room.isValid() && (shown.width() > room.width() || shown.height() > room.height()))
      shown = shown.scaled(room, Qt::KeepAspectRatio);
  }
  // Adding the two margins leaves the illustration exactly shown.width(). Together with the height
  // passed to it below, its area has the picture's proportions: a picture 1024 wide gives a dialog
  // 1056 wide.
  enlargement_->setFixedWidth(shown.width() + 2 * kMargin);
  auto* layout = new QVBoxLayout(enlargement_);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(12);
  auto* header = new QHBoxLayout;
  enlargementTitle_ = new QLabel;
  enlargementTitle_->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
  header->addWidget(enlargementTitle_);
  header->addStretch(1);
  enlargementClose_ = new QPushButton;
  connect(enlargementClose_, &QPushButton::clicked, enlargement_, &QDialog::reject);
  header->addWidget(enlargementClose_);
  layout->addLayout(header);
  layout->addWidget(new PermissionGuideIllustration(step_, shown.height()));
  enlargementCaption_ = new QLabel;
  enlargementCaption_->setWordWrap(true);
  enlargementCaption_->setAlignment(Qt::AlignCenter);
  enlargementCaption_->setStyleSheet(QStringLiteral("font-size: 13px;"));
  layout->addWidget(enlargementCaption_);
  // Qt defers the deletion on close to the event loop, while this signal comes at once. The
  // pointer is thus cleared before the dialog is gone, and titleEnlargement() never writes to a
  // deleted label after an ordinary close.
  connect(enlargement_, &QDialog::finished, this, [this] { enlargement_ = nullptr; });
  // Comes after the title, button and caption are made, because it fills all three, and before
  // open(), so that the dialog appears with its texts and direction in place.
  titleEnlargement();
  enlargement_->open();
}

void PermissionGuide::titleEnlargement() {
  // The usual case: rebuild() calls this each time, the first time from the constructor, mostly
  // with no enlargement open.
  if (!enlargement_) return;
  // A window of its own takes the application's direction when made, and keeps it: the interface
  // language's is given to it here, when it opens and after each change of the language.
  applyInterfaceLocale(enlargement_);
  enlargement_->setWindowTitle(localized("permission.guide_title"));
  enlargementTitle_->setText(localized("permission.guide_title"));
  enlargementClose_->setText(localized("common.close"));
  // After the text, which replaces a button's shortcut with its mnemonic.
  enlargementClose_->setShortcut(QKeySequence(Qt::Key_Escape));
  enlargementCaption_->setText(qt(glossweave::caption(step_)));
}

// The guide is kept across the page's rebuilds, so it would go on showing its old texts after a
// change of language. PermissionsPage::build() calls this each time; comparing the codes leaves
// the guide untouched by rebuilds that have another cause.
void PermissionGuide::relocalize() {
  if (shownLanguage_ != L10n::resolvedLanguageCode()) rebuild();
}

void PermissionGuide::rebuild() {
  // Everything of the previous step lives in one content widget, replaced as a whole. An open
  // enlargement follows the language too.
  shownLanguage_ = L10n::resolvedLanguageCode();
  titleEnlargement();
  delete content_;
  content_ = new QWidget(this);
  layout()->addWidget(content_);
  auto* stack = new QVBoxLayout(content_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  const int number = static_cast<int>(step_) + 1;

  auto* picture = new QToolButton;
  picture->setAutoRaise(true);
  picture->setToolTip(localized("permission.enlarge"));
  picture->setAccessibleName(
      qt(L10n::string("permission.enlarge_step", "Localizable", stepNumber(number).toStdString())));
  picture->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  picture->setFixedHeight(128);
  auto* pictureLayout = new QVBoxLayout(picture);
  pictureLayout->setContentsMargins(0, 0, 0, 0);
  auto* illustration = new PermissionGuideIllustration(step_, 128);
  // The illustration covers the whole button. Letting the mouse through makes a click on the
  // picture a click on the button, which also gives it keyboard focus, a tooltip and a name for
  // assistive tools.
  illustration->setAttribute(Qt::WA_TransparentForMouseEvents);
  pictureLayout->addWidget(illustration);
  connect(picture, &QToolButton::clicked, this, &PermissionGuide::showEnlargement);
  stack->addWidget(picture);

  // The function needs its namespace here: the new variable of the same name is already in scope
  // inside its own initializer and would hide it.
  auto* caption = new QLabel(qt(glossweave::caption(step_)));
  caption->setWordWrap(true);
  caption->setAlignment(Qt::AlignCenter);
  caption->setMinimumHeight(28);
  caption->setStyleSheet(QStringLiteral("font-size: 12px;"));
  stack->addWidget(caption);

  auto* pagination = new QHBoxLayout;
  pagination->setSpacing(12);
  auto* previous = new QToolButton;
  // In a right-to-left language the row starts at the right, so "previous" stands there and has to
  // point outwards. Qt does not mirror an arrow type by itself.
  previous->setArrowType(L10n::isRightToLeft() ? Qt::RightArrow : Qt::LeftArrow);
  previous->setAccessibleName(localized("permission.previous_step"));
  // Off at the first step. The handler asks previousStep() again with the step current at the
  // click, and does nothing when there is none.
  previous->setEnabled(previousStep(step_).has_value());
  connect(previous, &QToolButton::clicked, this, [this] {
    if (auto step = previousStep(step_)) setStep(*step);
  });
  pagination->addWidget(previous);
  pagination->addStretch(1);
  auto* dots = new QHBoxLayout;
  dots->setSpacing(6);
  for (PermissionGuideStep step : kPermissionGuideSteps) {
    auto* dot =
        new StepDot(step == step_, qt(L10n::string("permission.step_accessibility", "Localizable",
                                                   stepNumber(static_cast<int>(step) + 1).toStdString())));
    // The step is captured by value because the connection outlives this turn of the loop.
    // Choosing the step already shown ends in setStep() without a rebuild.
    connect(dot, &QPushButton::clicked, this, [this, step] { setStep(step); });
    dots->addWidget(dot);
  }
  pagination->addLayout(dots);
  pagination->addStretch(1);
  auto* next = new QToolButton;
  next->setArrowType(L10n::isRightToLeft() ? Qt::LeftArrow : Qt::RightArrow);
  next->setAccessibleName(localized("permission.next_step"));
  next->setEnabled(nextStep(step_).has_value());
  connect(next, &QToolButton::clicked, this, [this] {
    if (auto step = nextStep(step_)) setStep(*step);
  });
  pagination->addWidget(next);
  stack->addLayout(pagination);
}

// --- permissions ---

PermissionsPage::PermissionsPage(SettingsCoordinator& settings, SettingsActions actions, QWidget* parent)
    : SettingsPageView(parent),
      settings_(settings),
      actions_(std::move(actions)),
      guide_(new PermissionGuide(this)) {
  // Has to be registered before a content that holds the guide is replaced. makeSection() puts it
  // inside that content, and rebuildNow() takes out the kept widgets before deleting the rest;
  // otherwise guide_ would be left pointing at a deleted widget.
  keep(guide_);
  rebuildNow();
}

void PermissionsPage::build(QVBoxLayout* layout) {
  watch(settings_);
  layout->setSpacing(16);
  // The header shows one of three states. Granted gives "allowed"; not granted, with a problem and
  // the switch on, gives "unavailable"; anything else gives "required". With a problem and the
  // switch off, for example, the page says "required", notes the problem and still offers the
  // button.
  const bool granted = settings_.permissionGranted();
  const auto& problem = settings_.permissionProblem();
  // Off for another reason while the desktop's switch is on (a bus that does not answer, a helper
  // that keeps ending): the switch is not off, accessibility is unavailable.
  const bool unavailable = !granted && problem && settings_.permissionSwitchOn();
  auto* header = new QHBoxLayout;
  header->addWidget(new QLabel(localized("permission.accessibility")));
  header->addStretch(1);
  auto* status = new QLabel(
      withLeadingSymbol(granted ? QStringLiteral("✔") : QStringLiteral("○"),
                        granted ? localized("permission.allowed")
                                : localized(unavailable ? "permission.unavailable" : "permission.required")));
  if (granted) {
    status->setStyleSheet(QStringLiteral("color: #28a745; font-size: 12px;"));
  } else {
    makeSecondary(status, 12);
  }
  header->addWidget(status);
  layout->addLayout(header);
  if (problem) layout->addWidget(makeNote(localized(problem->c_str()), 12));
  // Accessibility off for another reason while the desktop's switch is on: the switch cannot help,
  // so the page does not send the user there.
  const bool offersSwitch = !problem || !settings_.permissionSwitchOn();
  // Leaving here does not place the guide, so it stays a direct child of the page and rebuildNow()
  // hides it. This test does not look at the granted state: a problem with the switch on ends the
  // page here in either case.
  if (!offersSwitch) {
    layout->addStretch(1);
    return;
  }

  // Before the guide is placed: it may have been left out of several builds and still hold the
  // texts of an earlier language.
  guide_->relocalize();
  layout->addWidget(makeSection(
      localized("permission.guide"), guide_, 12, [this] { return showsGuide_; },
      [this](bool on) { showsGuide_ = on; }));

  auto* actionRow = new QHBoxLayout;
  actionRow->addStretch(1);
  auto* open = makePrimaryButton(localized("permission.open_settings"));
  connect(open, &QPushButton::clicked, this, [this] {
    // The action may be unset; the button is still shown and a click then does nothing.
    if (actions_.openPermissionSettings) actions_.openPermissionSettings();
  });
  actionRow->addWidget(open);
  layout->addLayout(actionRow);

  // Left out once access is granted. The open state is a member, so the section comes back as it
  // was if access is lost again.
  if (!granted) {
    layout->addWidget(makeSection(
        localized("permission.troubleshooting"), makeNote(localized("permission.return_instruction"), 12), 8,
        [this] { return showsTroubleshooting_; }, [this](bool on) { showsTroubleshooting_ = on; }));
  }
  layout->addStretch(1);
}

// --- help ---

HelpPage::HelpPage(Executor& executor, QWidget* parent) : SettingsPageView(parent), executor_(executor) {
  rebuildNow();
}

void HelpPage::showStep(int step) {
  // Keeps the step an index into the four captions. Asking for -1 at step 0 gives 0, which equals
  // the current step, so the next line ends the call.
  step = std::clamp(step, 0, 3);
  if (step == translateStep_) return;
  // Remembers where the fade starts. Where reduced motion is asked for it stays empty, and page
  // and sheet change at once.
  animateFromStep_ = reducesMotion(this) ? std::nullopt : std::optional(translateStep_);
  translateStep_ = step;
  // After the click that asked for it: the rebuild replaces the button. The open sheet follows: page
  // and sheet show the same step.
  QTimer::singleShot(0, this, [this, from = animateFromStep_] {
    // The start of the fade was copied into the lambda because build() takes it out of
    // animateFromStep_. Going from step 1 to 2, the page's build uses up the 1 and leaves nothing
    // there, and the sheet still gets its 1 from the copy.
    rebuildNow();
    fillSheet(from);
  });
}

void HelpPage::build(QVBoxLayout* layout) {
  layout->setSpacing(12);
  // The animation belongs to one step change only: a rebuild for any other reason shows no fade.
  const std::optional<int> animateFrom = std::exchange(animateFromStep_, std::nullopt);
  auto* topics = new QTabBar;
  topics->setAccessibleName(localized("settings.help"));
  topics->setDrawBase(false);
  // The tab's index is stored in topic_ and cast to HelpGuideTopic further down. The first two
  // tabs therefore have to stand in that enumeration's order; index 2 is the tab without a
  // picture.
  topics->addTab(localized("help.tab.translate"));
  topics->addTab(localized("help.tab.settings"));
  topics->addTab(localized("help.tab.shortcuts"));
  topics->setCurrentIndex(topic_);
  connect(topics, &QTabBar::tabBarClicked, this, [this](int index) {
    // Qt reports -1 for a click beside the tabs. A click on the current tab is passed over too, so
    // it does not rebuild the page for nothing.
    if (index < 0 || index == topic_) return;
    topic_ = index;
    // Put off until the click is over, because the rebuild deletes the tab bar that is sending
    // this signal.
    QTimer::singleShot(0, this, [this] { rebuildNow(); });
  });
  auto* topicRow = new QHBoxLayout;
  topicRow->addStretch(1);
  topicRow->addWidget(topics);
  topicRow->addStretch(1);
  layout->addLayout(topicRow);
  if (topic_ == 2) {
    // The key names the description, which is translated; the caps are shown exactly as written
    // here, one framed label for each.
    struct Shortcut {
      const char* key;
      std::vector<QString> caps;
    };
    const Shortcut shortcuts[] = {
        {"help.submit_composer", {QStringLiteral("↵")}},
        {"help.newline", {QStringLiteral("⇧"), QStringLiteral("↵")}},
        {"help.copy_translation", {QStringLiteral("Ctrl"), QStringLiteral("⇧"), QStringLiteral("C")}},
        {"help.close_popup", {QStringLiteral("esc")}},
    };
    for (const Shortcut& shortcut : shortcuts) {
      auto* row = new QHBoxLayout;
      row->setSpacing(12);
      row->setContentsMargins(0, 6, 0, 6);
      row->addWidget(new QLabel(localized(shortcut.key)));
      row->addSpacing(12);
      row->addStretch(1);
      for (const QString& cap : shortcut.caps) {
        auto* label = new QLabel(cap);
        label->setStyleSheet(QStringLiteral(
            "font-family: monospace; font-size: 11px; font-weight: 500; color: rgba(60,60,67,0.75);"
            " padding: 3px 7px; border: 1px solid rgba(0,0,0,0.12); border-radius: 5px; background: "
            "rgba(0,0,0,0.07);"));
        row->addWidget(label);
      }
      layout->addLayout(row);
    }
  } else {
    // Indexed by translateStep_, which is also cast to TranslateGuideStep, so the captions have to
    // keep that enumeration's order. fillSheet() holds the same list, and the two have to change
    // together or page and sheet would describe different steps.
    static const char* const kSteps[] = {"help.step.select", "help.step.click", "help.step.refine",
                                         "help.step.result"};
    auto* picture = new QToolButton;
    picture->setAutoRaise(true);
    picture->setToolTip(localized("permission.enlarge"));
    picture->setAccessibleName(topic_ == 0 ? qt(L10n::string("help.enlarge_step", "Localizable",
                                                             stepNumber(translateStep_ + 1).toStdString()))
                                           : localized("help.tab.settings"));
    picture->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    picture->setFixedHeight(176);
    auto* pictureLayout = new QVBoxLayout(picture);
    pictureLayout->setContentsMargins(0, 0, 0, 0);
    auto* illustration = new HelpGuideIllustration(static_cast<HelpGuideTopic>(topic_),
                                                   static_cast<TranslateGuideStep>(translateStep_), true);
    illustration->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Only the walkthrough has steps to fade between. The last test leaves out a fade from a step
    // to itself, which could come about if the step changed again before this rebuild.
    if (topic_ == 0 && animateFrom && *animateFrom != translateStep_) {
      illustration->animateFrom(static_cast<TranslateGuideStep>(*animateFrom), executor_);
    }
    illustration_ = illustration;
    pictureLayout->addWidget(illustration);
    connect(picture, &QToolButton::clicked, this, [this] { showEnlargement(); });
    layout->addWidget(picture);
    auto* caption =
        new QLabel(topic_ == 0 ? localized(kSteps[translateStep_]) : localized("help.step.open_settings"));
    caption->setWordWrap(true);
    caption->setAlignment(Qt::AlignCenter);
    caption->setMinimumHeight(32);
    caption->setStyleSheet(QStringLiteral("font-size: 12px; padding: 0 6px;"));
    layout->addWidget(caption);
    if (topic_ == 0) layout->addLayout(paginationControls());
  }
  layout->addStretch(1);
  // An open sheet follows a change of the interface language with the page.
  if (sheet_ && sheetLanguage_ != L10n::resolvedLanguageCode()) {
    // Also records the new language, so the next rebuild does not come here again. Refilling on
    // each rebuild would replace the sheet's picture in the middle of a fade. No start step is
    // passed, since a change of language is not a change of step.
    titleSheet();
    fillSheet(std::nullopt);
  }
}

// Makes a new row on each call, one for the page and one for the sheet. Both act through
// showStep(), which keeps the two on the same step. The layout has no parent when returned; the
// caller's addLayout() takes it over, and its buttons with it.
QHBoxLayout* HelpPage::paginationControls() {
  auto* pagination = new QHBoxLayout;
  pagination->setSpacing(12);
  auto* previous = new QToolButton;
  previous->setArrowType(L10n::isRightToLeft() ? Qt::RightArrow : Qt::LeftArrow);
  previous->setAccessibleName(localized("help.previous_step"));
  // With four steps numbered 0 to 3, "previous" is off at 0 and "next" at 3. New buttons are made
  // after each change of step, so this needs no updating later.
  previous->setEnabled(translateStep_ > 0);
  connect(previous, &QToolButton::clicked, this, [this] { showStep(translateStep_ - 1); });
  pagination->addWidget(previous);
  pagination->addStretch(1);
  for (int step = 0; step < 4; ++step) {
    auto* dot = new StepDot(step == translateStep_, qt(L10n::string("help.step_accessibility", "Localizable",
                                                                    stepNumber(step + 1).toStdString())));
    connect(dot, &QPushButton::clicked, this, [this, step] { showStep(step); });
    pagination->addWidget(dot);
  }
  pagination->addStretch(1);
  auto* next = new QToolButton;
  next->setArrowType(L10n::isRightToLeft() ? Qt::LeftArrow : Qt::RightArrow);
  next->setAccessibleName(localized("help.next_step"));
  next->setEnabled(translateStep_ < 3);
  connect(next, &QToolButton::clicked, this, [this] { showStep(translateStep_ + 1); });
  pagination->addWidget(next);
  return pagination;
}

void HelpPage::showEnlargement() {
  auto* sheet = new QDialog(this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setFixedWidth(600);
  auto* stack = new QVBoxLayout(sheet);
  stack->setContentsMargins(18, 18, 18, 18);
  stack->setSpacing(14);
  auto* header = new QHBoxLayout;
  sheetTitle_ = new QLabel;
  sheetTitle_->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
  header->addWidget(sheetTitle_);
  header->addStretch(1);
  sheetClose_ = new QPushButton;
  connect(sheetClose_, &QPushButton::clicked, sheet, &QDialog::reject);
  header->addWidget(sheetClose_);
  stack->addLayout(header);
  // Has to be set before the two calls below, which both return at once while sheet_ is null. The
  // title label and the close button also have to exist by now, because titleSheet() writes to
  // them.
  sheet_ = sheet;
  titleSheet();
  fillSheet(std::nullopt);
  sheet->open();
}

void HelpPage::titleSheet() {
  if (!sheet_) return;
  // A window of its own keeps the direction it was made with: the interface language's is given to it
  // here, when it opens and after each change of the language.
  sheetLanguage_ = L10n::resolvedLanguageCode();
  applyInterfaceLocale(sheet_);
  // Two names are enough: the button that opens the sheet belongs to the picture, which the
  // shortcuts tab does not have.
  sheetTitle_->setText(localized("settings.help") + QStringLiteral(" · ") +
                       localized(topic_ == 0 ? "help.tab.translate" : "help.tab.settings"));
  sheetClose_->setText(localized("common.close"));
  // After the text, which replaces a button's shortcut with its mnemonic.
  sheetClose_->setShortcut(QKeySequence(Qt::Key_Escape));
}

void HelpPage::fillSheet(std::optional<int> animateFrom) {
  // showStep() comes here after each change of step, whether or not a sheet is open.
  if (!sheet_) return;
  static const char* const kSteps[] = {"help.step.select", "help.step.click", "help.step.refine",
                                       "help.step.result"};
  // The picture, the caption and (for the walkthrough) the pagination, made again for every step.
  delete sheetBody_;
  // The old body held the buttons that may have asked for this step. That is why showStep() waits
  // for the click to end before it comes here.
  auto* body = new QWidget;
  auto* stack = new QVBoxLayout(body);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(14);
  auto* illustration = new HelpGuideIllustration(static_cast<HelpGuideTopic>(topic_),
                                                 static_cast<TranslateGuideStep>(translateStep_), false);
  if (topic_ == 0 && animateFrom && *animateFrom != translateStep_) {
    illustration->animateFrom(static_cast<TranslateGuideStep>(*animateFrom), executor_);
  }
  sheetIllustration_ = illustration;
  stack->addWidget(illustration);
  auto* caption =
      new QLabel(topic_ == 0 ? localized(kSteps[translateStep_]) : localized("help.step.open_settings"));
  caption->setWordWrap(true);
  caption->setAlignment(Qt::AlignCenter);
  stack->addWidget(caption);
  if (topic_ == 0) stack->addLayout(paginationControls());
  // The cast holds because showEnlargement() gives the sheet a QVBoxLayout. The header is its
  // first entry and the old body is gone, so the new body lands directly below the header.
  static_cast<QVBoxLayout*>(sheet_->layout())->addWidget(body);
  body->show();  // at once: an open sheet would show a new child only on a later turn
  sheetBody_ = body;
}

// --- updates ---

#ifndef GLOSSWEAVE_VERSION
#define GLOSSWEAVE_VERSION ""
#endif

QString UpdatesPage::version() {
  // The macro has to expand to a string literal, as QStringLiteral accepts nothing else; a number
  // without quotes would not compile.
  const QString built = QStringLiteral(GLOSSWEAVE_VERSION);
  return built.isEmpty() ? QStringLiteral("—") : built;
}

UpdatesPage::UpdatesPage(AppUpdater* updater, QWidget* parent) : SettingsPageView(parent), updater_(updater) {
  rebuildNow();
}

void UpdatesPage::build(QVBoxLayout* layout) {
  layout->setSpacing(16);
  const QString versionLine = qt(L10n::string("updates.version_format", "Updates", version().toStdString()));
  // The page has three forms. Without an updater it shows the version alone; with one that is not
  // available, the version, an error if there is one, and a note; otherwise the switches and the
  // button as well.
  if (!updater_) {
    layout->addWidget(makeNote(versionLine, 13));
    layout->addStretch(1);
    return;
  }
  // Placed before the test of availability, so that the short form is observed too and the page
  // can grow its switches when the updater reports a change.
  watch(*updater_);
  AppUpdater& updater = *updater_;
  if (!updater.isAvailable()) {
    // No updater runs (the package-managed program, or one that failed to start): switches and a
    // button that could never be used are left out; the note says how Glossweave is updated.
    layout->addWidget(makeNote(versionLine, 13));
    if (const std::optional<std::string> error = updater.errorMessage())
      layout->addWidget(makeErrorLabel(qt(*error)));
    layout->addWidget(makeNote(localized("updates.direct.unconfigured_note", "Updates"), 11));
    layout->addStretch(1);
    return;
  }
  auto* checks = new QCheckBox(localized("updates.direct.automatically_check", "Updates"));
  // Set before the signal is connected. In the other order, showing a stored "on" would fire
  // toggled and write the value back to the controller during the build.
  checks->setChecked(updater.automaticChecks());
  checks->setEnabled(updater.isAvailable());
  connect(checks, &QCheckBox::toggled, this, [this](bool on) {
    // Reads updater_ again at the moment of the click instead of relying on what the build saw.
    // Without an updater or a controller the click stores nothing.
    if (updater_ && updater_->controller()) updater_->controller()->setAutomaticallyChecksForUpdates(on);
  });
  layout->addWidget(checks);
  auto* downloads = new QCheckBox(localized("updates.direct.automatically_download", "Updates"));
  downloads->setChecked(updater.automaticDownloads());
  // Downloading on its own depends on checking on its own: with the checks off, this switch is
  // greyed but still shows its stored value.
  downloads->setEnabled(updater.isAvailable() && updater.automaticChecks());
  connect(downloads, &QCheckBox::toggled, this, [this](bool on) {
    if (updater_ && updater_->controller()) updater_->controller()->setAutomaticallyDownloadsUpdates(on);
  });
  layout->addWidget(downloads);
  auto* row = new QHBoxLayout;
  row->addWidget(makeNote(versionLine, 13, nullptr, false));
  row->addStretch(1);
  auto* check =
      new QPushButton(updater.availableVersion() ? localized("updates.direct.install_action", "Updates")
                                                 : localized("updates.direct.check_action", "Updates"));
  check->setEnabled(updater.canCheck());
  // The label depends on whether a version has been found, but both forms call check(); what
  // follows from it is up to the updater.
  connect(check, &QPushButton::clicked, this, [this] {
    if (updater_) updater_->check();
  });
  row->addWidget(check);
  layout->addLayout(row);
  if (const std::optional<std::string> error = updater.errorMessage())
    layout->addWidget(makeErrorLabel(qt(*error)));
  layout->addWidget(makeNote(updater.isAvailable()
                                 ? localized("updates.direct.no_interruption_note", "Updates")
                                 : localized("updates.direct.unconfigured_note", "Updates"),
                             11));
  layout->addStretch(1);
}

}  // namespace glossweave
