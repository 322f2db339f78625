/*
 * Draws the guide, help and updates widgets offscreen and judges them by their pixels and public
 * state. The base fixture brings up the shared QApplication and English before a widget is made,
 * and the parameterized fixtures build on it to vary size or language. Fades run on a
 * ManualExecutor, so time passes only when a test advances it, while processEvents lets Qt deliver
 * what it has queued. Many tests also save pictures into picturesFolder for people to look at; no
 * expectation reads them back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <string>

#include "base/manual_executor.h"
#include "localization/l10n.h"
#include "settings/app_updater.h"
#include "settings/help_illustrations.h"
#include "settings/permission_guide.h"
#include "settings/settings_artwork.h"
#include "settings/settings_pages.h"
#include "settings/window/qt_application.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using testing::picturesFolder;
using testing::qtApplication;

// The bounds are loose so that a blended edge still counts: (230, 60, 50) passes, while white
// fails on green and blue and black fails on red.
bool isMarkerRed(QRgb pixel) {
  return qRed(pixel) > 200 && qGreen(pixel) < 110 && qBlue(pixel) < 110;
}

// Some pixel within `radius` of `point` is the marker red.
bool redNear(const QImage& image, QPointF point, int radius = 2) {
  // Searches a square of 2 * radius + 1 pixels a side, 25 pixels at the default radius. This
  // absorbs the truncation of fractional coordinates, where 10.7 becomes 10, and small differences
  // in where a line is drawn.
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const QPoint probe(static_cast<int>(point.x()) + dx, static_cast<int>(point.y()) + dy);
      // The bounds check has to come first: a frame close to the border sends probes outside the
      // image, where QImage::pixel has no valid result.
      if (image.rect().contains(probe) && isMarkerRed(image.pixel(probe))) return true;
    }
  }
  return false;
}

class GuideWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Constructing a QWidget without a QApplication ends the program, so this must precede
    // everything a test creates.
    qtApplication();
    L10n::configure("en", {});
  }
};

// The size of the illustration widget; the height is also handed to its constructor.
struct ProbeCase {
  int width;
  int height;
};

class GuideMarkerProbeTest : public GuideWidgetsTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GuideMarkerProbeTest, RedFramesSitOnTheMarkerFractionsOfTheFittedPicture) {
  for (PermissionGuideStep step : kPermissionGuideSteps) {
    PermissionGuideIllustration illustration(step, GetParam().height);
    illustration.resize(GetParam().width, GetParam().height);
    // Image pixels are compared directly with widget coordinates below, which relies on a device
    // pixel ratio of 1. On a scaled screen the grabbed image would be larger than the widget.
    const QImage image = illustration.grab().toImage();
    const QRectF picture = illustration.pictureRect();
    for (const PermissionGuideMarker& marker : markers(step)) {
      // markerFrame works from the size of the picture alone, so its result starts at the
      // picture's own corner. The shift adds the margin that fitting leaves when widget and
      // picture differ in proportion.
      const QRectF frame = markerFrame(marker, picture.size()).translated(picture.topLeft());
      // The middles of the four edges are red; the frame's centre is the picture.
      EXPECT_TRUE(redNear(image, QPointF(frame.center().x(), frame.top()))) << static_cast<int>(step);
      EXPECT_TRUE(redNear(image, QPointF(frame.center().x(), frame.bottom()))) << static_cast<int>(step);
      EXPECT_TRUE(redNear(image, QPointF(frame.left(), frame.center().y()))) << static_cast<int>(step);
      EXPECT_TRUE(redNear(image, QPointF(frame.right(), frame.center().y()))) << static_cast<int>(step);
      // arrowTo holds fractions of the picture, not of the widget. With the picture starting at x
      // = 10 and 200 wide, a fraction of 0.25 puts the tip at 10 + 0.25 * 200 = 60.
      const QPointF tip(picture.left() + marker.arrowTo.x() * picture.width(),
                        picture.top() + marker.arrowTo.y() * picture.height());
      EXPECT_TRUE(redNear(image, tip)) << static_cast<int>(step);
    }
    // Of the four sizes only this one is saved, so each step's file is written once and not
    // overwritten by another size.
    if (GetParam().height == 190 && GetParam().width == 568) {
      image.save(QString::fromStdString(
          (picturesFolder() / ("guide-step-" + std::to_string(static_cast<int>(step)) + "-190.png"))
              .string()));
    }
  }
}

// The page (128 high) and the sheet (190 high), in a wide and a narrow frame.
INSTANTIATE_TEST_SUITE_P(Sizes, GuideMarkerProbeTest,
                         ::testing::Values(ProbeCase{420, 128}, ProbeCase{160, 128}, ProbeCase{568, 190},
                                           ProbeCase{250, 190}));

TEST_F(GuideWidgetsTest, PicturesAreReadOncePerCacheLifetime) {
  // An earlier test may have loaded the picture already. The counter is a running total for the
  // whole process, so the expectations are relative to its value here.
  SettingsArtwork::clearCache();
  const int before = SettingsArtwork::loadCount();
  SettingsArtwork::image("accessibility-guide");
  SettingsArtwork::image("accessibility-guide");
  EXPECT_EQ(SettingsArtwork::loadCount(), before + 1);
  SettingsArtwork::clearCache();
  SettingsArtwork::image("accessibility-guide");
  EXPECT_EQ(SettingsArtwork::loadCount(), before + 2);
}

// A picture missing from the installation leaves its place empty (once said on standard error)
// instead of ending the program, and the guide that shows it still draws.
TEST_F(GuideWidgetsTest, AMissingPictureLeavesAnEmptyPlaceAndTheProgramRuns) {
  // Kept so that it can be put back: the directory is shared by the whole process, and later tests
  // need the real pictures.
  const std::filesystem::path installed = SettingsArtwork::directory();
  testing::TemporaryDirectory empty;
  // The expectations on both sides of the switch hold only if changing the directory also drops
  // what is cached. Otherwise a picture read earlier would still be found here, and the null one
  // would survive the return to the installed directory.
  SettingsArtwork::setDirectoryForTesting(empty.path());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(SettingsArtwork::image("accessibility-guide").isNull());
  // The repeated lookup would print the warning again if the failure were not remembered.
  EXPECT_TRUE(SettingsArtwork::image("accessibility-guide").isNull());
  {
    PermissionGuide guide;
    guide.resize(420, 220);
    EXPECT_FALSE(guide.grab().toImage().isNull());
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  SettingsArtwork::setDirectoryForTesting(installed);
  EXPECT_NE(said.find("accessibility-guide.png is missing"), std::string::npos) << said;
  // The first and the last occurrence coincide only if there is just one. Both searches would also
  // agree on npos, so the expectation above, that the text is there at all, is needed too.
  EXPECT_EQ(said.find("accessibility-guide.png is missing"), said.rfind("accessibility-guide.png is missing"))
      << "said once per cache lifetime: " << said;
  EXPECT_FALSE(SettingsArtwork::image("accessibility-guide").isNull());
}

// The scenes never mirror, but each of their texts reads in its own direction: an Arabic menu title
// is drawn as a right-to-left painter draws it, whatever the scene's direction; a Latin one as a
// left-to-right painter does.
TEST_F(GuideWidgetsTest, IllustrationTextsAreDrawnInTheirOwnDirection) {
  // If this font is not installed, Qt substitutes another, but it does so for both images, so the
  // comparison still holds.
  QFont font(QStringLiteral("Noto Sans"));
  font.setPixelSize(14);
  const QRectF place(4, 4, 292, 24);
  // Without Qt::AlignAbsolute, AlignLeft follows the painter's direction, so right-to-left text
  // belongs at the right end of the place. A wrong direction therefore shifts the whole text.
  const int flags = Qt::AlignLeft | Qt::AlignVCenter;
  // The Arabic title mixes in a Latin name and ends in an ellipsis, which has no direction of its
  // own. Its place depends on the base direction, so a wrong one changes the picture.
  for (const QString& text : {QStringLiteral("إنهاء Glossweave…"), QStringLiteral("Quit Glossweave…")}) {
    const Qt::LayoutDirection own = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    QImage expected(300, 32, QImage::Format_ARGB32);
    expected.fill(Qt::white);
    {
      // The inner block finishes this painter before the image is compared.
      QPainter painter(&expected);
      painter.setLayoutDirection(own);
      painter.setFont(font);
      painter.setPen(Qt::black);
      painter.drawText(place, flags, text);
    }
    // Each text is drawn in a scene of its own direction and in one of the opposite direction, and
    // both must match the same image pixel for pixel.
    for (Qt::LayoutDirection scene : {Qt::LeftToRight, Qt::RightToLeft}) {
      QImage drawn(300, 32, QImage::Format_ARGB32);
      drawn.fill(Qt::white);
      QPainter painter(&drawn);
      painter.setLayoutDirection(scene);
      drawIllustrationText(painter, place, text, font, Qt::black, flags);
      EXPECT_EQ(painter.layoutDirection(), scene) << "the scene's own direction is left as it was";
      // Ended by hand, after the direction has been read from it and before its image is compared.
      painter.end();
      EXPECT_EQ(drawn, expected) << text.toStdString() << " in a "
                                 << (scene == Qt::LeftToRight ? "LTR" : "RTL") << " scene";
    }
  }
}

TEST_F(GuideWidgetsTest, StepsDotsAndTheEnlargementSheet) {
  PermissionGuide guide;
  guide.resize(480, 240);
  guide.show();
  EXPECT_EQ(guide.step(), PermissionGuideStep::location);
  guide.setStep(PermissionGuideStep::addMissing);
  guide.showEnlargement();
  ASSERT_NE(guide.enlargement(), nullptr);
  QApplication::processEvents();
  guide.enlargement()->grab().save(
      QString::fromStdString((picturesFolder() / "en-guide-sheet.png").string()));
  // The enlarged picture is worth opening: at least twice the page's, where the screen leaves room, and
  // never stretched beyond the picture's own pixels; the sheet stays on the screen.
  const auto pictureOf = [](QWidget* holder) {
    const auto* illustration = holder->findChild<PermissionGuideIllustration*>();
    return illustration ? illustration->pictureRect().size() : QSizeF();
  };
  const QSizeF small = pictureOf(&guide);
  const QSizeF large = pictureOf(guide.enlargement());
  // The pixel size of the artwork itself is the upper limit for the enlargement. A missing picture
  // would make that limit zero, hence the assertion that follows.
  const QSize own = SettingsArtwork::image(pictureName(PermissionGuideStep::addMissing)).size();
  ASSERT_FALSE(own.isEmpty());
  // If the page shows the picture 200 wide, the sheet must show it at 400 or more. Together with
  // the limit below this needs artwork at least twice as wide as the page's view of it, which
  // matters when a picture is replaced.
  EXPECT_GE(large.width(), 2 * small.width()) << large.width() << " against " << small.width();
  EXPECT_LE(large.width(), own.width());
  EXPECT_LE(large.height(), own.height());
  const QRect screen = guide.screen()->availableGeometry();
  EXPECT_LE(guide.enlargement()->width(), screen.width());
  EXPECT_LE(guide.enlargement()->height(), screen.height());
  // Close answers Escape too (its shortcut is the cancel key).
  for (QPushButton* button : guide.enlargement()->findChildren<QPushButton*>()) {
    // The button is recognized by its translated text. If none carries it, nothing is clicked and
    // the null check after the loop fails.
    if (button->text() == QString::fromStdString(L10n::string("common.close"))) {
      EXPECT_EQ(button->shortcut(), QKeySequence(Qt::Key_Escape));
      button->click();
    }
  }
  // Lets the closing take effect before enlargement() is read.
  QApplication::processEvents();
  EXPECT_EQ(guide.enlargement(), nullptr);
  EXPECT_EQ(guide.step(), PermissionGuideStep::addMissing);  // closing keeps the step
}

class HelpSceneTest : public GuideWidgetsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelpSceneTest, EveryScenePaintsInsideItsCardAtBothSizes) {
  // Replaces the English set by SetUp before any card is built, so the scenes draw their texts in
  // the language under test.
  L10n::configure(std::string_view(GetParam()), {});
  struct Scene {
    HelpGuideTopic topic;
    TranslateGuideStep step;
    const char* name;
  };
  // The names serve only the failure messages and the file names, so they must differ from one
  // another or pictures would overwrite each other.
  const Scene scenes[] = {{HelpGuideTopic::translate, TranslateGuideStep::selectText, "select"},
                          {HelpGuideTopic::translate, TranslateGuideStep::clickMenuBar, "left-click"},
                          {HelpGuideTopic::translate, TranslateGuideStep::refineTone, "refine"},
                          {HelpGuideTopic::translate, TranslateGuideStep::refinedResult, "result"},
                          {HelpGuideTopic::openSettings, TranslateGuideStep::selectText, "right-click"}};
  for (const Scene& scene : scenes) {
    for (bool compact : {true, false}) {
      HelpGuideIllustration card(scene.topic, scene.step, compact);
      card.resize(compact ? 420 : 564, compact ? 176 : 256);
      const QImage image = card.grab().toImage();
      // The card's corners are clipped round; its middle shows the scene, not just the card's gradient.
      int bright = 0;
      // Every second pixel in both directions is enough: a compact card gives 210 * 88 = 18,480
      // samples, and more than 20 of them must be brighter than 200. A card with only a dark
      // background does not get there.
      for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) bright += qGray(image.pixel(x, y)) > 200;
      }
      EXPECT_GT(bright, 20) << scene.name << (compact ? " compact" : " full");
      image.save(QString::fromStdString((picturesFolder() / (std::string(GetParam()) + "-help-" + scene.name +
                                                             (compact ? "-compact" : "-full") + ".png"))
                                            .string()));
    }
  }
  L10n::configure("en", {});
}

INSTANTIATE_TEST_SUITE_P(Languages, HelpSceneTest, ::testing::Values("en", "ar"));

TEST(HelpStepAnimationCurveTest, EasesInAndOutOverASecondFifth) {
  using std::chrono::milliseconds;
  // Progress is clamped outside 0 to 180 ms, so the ends are exact and can be compared with
  // EXPECT_EQ, while the middle needs a tolerance.
  EXPECT_EQ(helpStepAnimationProgress(milliseconds(-5)), 0);
  EXPECT_EQ(helpStepAnimationProgress(milliseconds(0)), 0);
  EXPECT_NEAR(helpStepAnimationProgress(milliseconds(90)), 0.5, 0.01);   // symmetric curve
  EXPECT_LT(helpStepAnimationProgress(milliseconds(30)), 30.0 / 180);    // slow start
  EXPECT_GT(helpStepAnimationProgress(milliseconds(150)), 150.0 / 180);  // slow end
  EXPECT_EQ(helpStepAnimationProgress(milliseconds(180)), 1);
  EXPECT_EQ(helpStepAnimationProgress(milliseconds(400)), 1);
}

// The walkthrough's picture fades to the new step on the executor's clock: half way at 90 ms, its
// redraws stop once it is over, and a rebuild for another reason does not fade again.
TEST_F(GuideWidgetsTest, AStepChangeFadesOnTheExecutorsClock) {
  // Declared before the page so that it is destroyed after it; the page's redraw timers are kept
  // in this executor.
  ManualExecutor executor;
  HelpPage page(executor);
  page.resize(480, 360);
  ASSERT_NE(page.illustration(), nullptr);
  const QImage before = page.illustration()->grab().toImage();

  page.showStep(1);
  QApplication::processEvents();
  // Asked for again after the events have run, because a step change may replace the widget and
  // leave an older pointer dangling.
  HelpGuideIllustration* picture = page.illustration();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(page.step(), 1);
  // The executor's clock has not moved since the step change, so the progress is exactly zero, not
  // merely close to it.
  EXPECT_EQ(picture->animationProgress(), 0);
  EXPECT_EQ(picture->grab().toImage(), before);  // still the old picture at the first frame

  executor.advance(std::chrono::milliseconds(90));
  EXPECT_NEAR(picture->animationProgress(), 0.5, 0.01);
  const QImage halfway = picture->grab().toImage();
  EXPECT_NE(halfway, before);
  halfway.save(QString::fromStdString((picturesFolder() / "en-help-step-fade-halfway.png").string()));

  // 90 + 110 = 200 ms, while the fade ends at 180. A redraw armed just before the end falls due by
  // 196 ms, so it runs within this advance and no timer is left.
  executor.advance(std::chrono::milliseconds(110));  // past the end and the last 16 ms redraw
  EXPECT_EQ(picture->animationProgress(), 1);
  EXPECT_FALSE(executor.nextTimerDelay().has_value());  // no redraws once it is over
  const QImage after = picture->grab().toImage();
  EXPECT_NE(after, halfway);

  // The earlier pointer is not used beyond this call, as a rebuild may replace the illustration.
  // Progress 1 on the current one means that it shows its step without fading.
  page.rebuildNow();
  ASSERT_NE(page.illustration(), nullptr);
  EXPECT_EQ(page.illustration()->animationProgress(), 1);

  // Destroying the page mid-fade leaves no redraw behind that would touch it.
  page.showStep(2);
  QApplication::processEvents();
  // The pending timer proves that the fade is still running when the scope ends, so the page is
  // destroyed in the middle of it.
  EXPECT_TRUE(executor.nextTimerDelay().has_value());
}

// The enlargement pages through the same steps as the page: a step chosen in the sheet is the page's
// step too, fades in the sheet as well, and stays chosen once the sheet is closed.
TEST_F(GuideWidgetsTest, TheSheetPagesThroughTheStepsItSharesWithThePage) {
  ManualExecutor executor;
  HelpPage page(executor);
  page.resize(480, 360);
  page.showEnlargement();
  QApplication::processEvents();
  QDialog* sheet = page.sheet();
  ASSERT_NE(sheet, nullptr);
  auto nextButton = [&] {
    // The search is repeated for each click, since a step change may rebuild the sheet's contents
    // and with them the button.
    for (QToolButton* button : sheet->findChildren<QToolButton*>()) {
      if (button->accessibleName() == QString::fromStdString(L10n::string("help.next_step"))) return button;
    }
    // The cast keeps the lambda's return type the same on both paths; a bare nullptr would be
    // deduced as another type and not compile.
    return static_cast<QToolButton*>(nullptr);
  };
  ASSERT_NE(nextButton(), nullptr);
  nextButton()->click();
  QApplication::processEvents();
  EXPECT_EQ(page.step(), 1);
  ASSERT_NE(page.sheetIllustration(), nullptr);
  EXPECT_EQ(page.sheetIllustration()->animationProgress(), 0);  // fades in the sheet too
  // 200 ms is past the 180 ms that a fade takes, so it is complete before the next click.
  executor.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(page.sheetIllustration()->animationProgress(), 1);
  nextButton()->click();
  QApplication::processEvents();
  executor.advance(std::chrono::milliseconds(200));
  // Steps count from zero, so after two clicks the index is 2 and the file is named for the third
  // step.
  sheet->grab().save(QString::fromStdString((picturesFolder() / "en-help-sheet-step-3.png").string()));
  sheet->reject();
  QApplication::processEvents();
  EXPECT_EQ(page.step(), 2);
}

TEST_F(GuideWidgetsTest, TheBrandGlyphIsDrawnOncePerState) {
  // A cache key identifies the image data, not its look: drawing the same glyph again would give a
  // new key. Equal keys therefore mean that both calls share one image.
  EXPECT_EQ(guideBrandIcon(true).cacheKey(), guideBrandIcon(true).cacheKey());
  EXPECT_NE(guideBrandIcon(true).cacheKey(), guideBrandIcon(false).cacheKey());
  // 60 by 54 pixels shown as 20 by 18 units is a device pixel ratio of 3.
  EXPECT_EQ(guideBrandIcon(false).size(), QSize(60, 54));
  EXPECT_EQ(guideBrandIcon(false).deviceIndependentSize(), QSizeF(20, 18));
  // The ready glyph's bolt is filled with the dark panel's accent; the idle one has no accent.
  auto hasAccent = [](const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // White and grey fail on the blue bound, and faint edge pixels fail on the alpha bound.
        // Green is left open, so the test does not fix the exact shade.
        if (pixel.alpha() > 200 && pixel.red() > 200 && pixel.blue() < 100) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(hasAccent(guideBrandIcon(true)));
  EXPECT_FALSE(hasAccent(guideBrandIcon(false)));
}

// The updates page against a scriptable updater.

class FakeFramework : public SelfUpdateFramework, public Observable {
 public:
  void clearFeedURLFromUserDefaults() override {}
  void startUpdater() override {}
  bool canCheckForUpdates() const override { return true; }
  bool automaticallyChecksForUpdates() const override { return checks; }
  void setAutomaticallyChecksForUpdates(bool value) override {
    // The value is stored before the observers run, because they are told only that something
    // changed and have to read the getters to learn what.
    checks = value;
    notifyObservers();
  }
  bool automaticallyDownloadsUpdates() const override { return downloads; }
  void setAutomaticallyDownloadsUpdates(bool value) override {
    downloads = value;
    notifyObservers();
  }
  Subscription observeProperties(std::function<void()> observer) override {
    return observe(std::move(observer));
  }
  // Only counted, so that a test can show that no check reached the framework.
  void checkForUpdates() override { ++checkCount; }
  // Checks off with downloads on is the starting point the switches test needs: the second box
  // must be ticked and yet disabled.
  bool checks = false;
  bool downloads = true;
  int checkCount = 0;
};

class UpdatesPageTest : public GuideWidgetsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Replaces the base SetUp, so it has to bring up the application itself. The language comes
  // before the layout direction, which is derived from it, and both are in place before a page is
  // built.
  void SetUp() override {
    qtApplication();
    L10n::configure(std::string_view(GetParam()), {});
    QApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  }
  void TearDown() override {
    L10n::configure("en", {});
    QApplication::setLayoutDirection(Qt::LeftToRight);
  }
  void save(QWidget& page, const std::string& name) {
    // Pending layout and repaint work is delivered first, so the picture shows the page's current
    // state. The language prefix keeps the English and Arabic files apart.
    QApplication::processEvents();
    page.grab().save(QString::fromStdString(
        (picturesFolder() / (std::string(GetParam()) + "-" + name + ".png")).string()));
  }
  ManualExecutor executor;
  // The updater's callback reads this through the fixture, so a test can change the answer after
  // the updater has been built.
  bool busy = false;
};

TEST_P(UpdatesPageTest, SwitchesButtonAndErrorFollowTheUpdater) {
  // Borrowed from the updater, which receives the owning pointer from the factory below. It is
  // null until the factory has run and valid only as long as the updater keeps the framework.
  FakeFramework* framework = nullptr;
  AppUpdater updater(
      executor, [this] { return busy; }, nullptr, "https://updates.example.com/feed.xml",
      [&](AppUpdater&) {
        auto made = std::make_unique<FakeFramework>();
        framework = made.get();
        return made;
      });
  updater.start();
  // The page is given a plain pointer; declared after the updater, it is destroyed before it.
  UpdatesPage page(&updater);
  page.resize(460, 260);
  page.show();
  QApplication::processEvents();
  auto boxes = page.findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_FALSE(boxes[0]->isChecked());
  EXPECT_FALSE(boxes[1]->isEnabled());  // downloads wait for automatic checks
  EXPECT_TRUE(boxes[1]->isChecked());   // but keep showing the framework's setting
  save(page, "updates-available");
  boxes[0]->click();
  QApplication::processEvents();
  EXPECT_TRUE(framework->checks);
  // The boxes are searched for again, since the page may have rebuilt its controls after the
  // click.
  EXPECT_TRUE(page.findChildren<QCheckBox*>()[1]->isEnabled());

  updater.willPresentUpdate(false, "0.2.0");
  // Set before the events run, so the page handles the announced update with the application
  // already busy.
  busy = true;
  QApplication::processEvents();
  // Every button is tried, whatever its role. click() does nothing on a disabled button, so the
  // count stays at zero whether the page disables the button or the updater holds the request
  // back.
  for (QPushButton* button : page.findChildren<QPushButton*>()) button->click();
  QApplication::processEvents();
  EXPECT_EQ(framework->checkCount, 0);
  save(page, "updates-waiting-busy");
}

TEST_P(UpdatesPageTest, ThePackageManagedBuildSaysSoAndOffersNothing) {
  auto updater = AppUpdater::packageManaged(
      executor, [] { return false; }, nullptr);
  updater->start();
  UpdatesPage page(updater.get());
  page.resize(460, 200);
  page.show();
  // The loops forbid only a control that can be used; a page that leaves the boxes or buttons out
  // meets the rule as well.
  for (QCheckBox* box : page.findChildren<QCheckBox*>()) EXPECT_FALSE(box->isEnabled());
  for (QPushButton* button : page.findChildren<QPushButton*>()) EXPECT_FALSE(button->isEnabled());
  save(page, "updates-package-managed");
}

INSTANTIATE_TEST_SUITE_P(Languages, UpdatesPageTest, ::testing::Values("en", "ar"));

}  // namespace
}  // namespace glossweave
