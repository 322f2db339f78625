#pragma once

// Real Qt widgets for the popup's tests: one QApplication per test program (offscreen unless a display
// platform was chosen), the interface font from the Noto package the build installs so that pictures
// do not depend on the machine, real translation stores over the scripted back-end, and the pictures
// saved under the build folder.

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QLayout>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "core/translation/translation_conversation.h"
#include "core/translation/translation_store.h"
#include "localization/l10n.h"
#include "popup/translator_panel.h"
#include "support/offscreen_application.h"
#include "support/scripted_repository.h"

// fontconfig keeps its configuration cache for the life of the process and Qt never releases it;
// the leak checker would report that one block at exit in every widget test program.
// A program with suppressions of its own (the X11 one) defines GLOSSWEAVE_OWN_LSAN_SUPPRESSIONS.
#ifndef GLOSSWEAVE_OWN_LSAN_SUPPRESSIONS
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\n";
}
#endif

namespace glossweave::testing {

inline QApplication& popupApplication() {
  return offscreenApplicationWithTestFont();
}

// Sets the interface language ("en", "ar", ...).
inline void useInterfaceLanguage(const std::string& code) {
  const std::vector<std::string> none;
  L10n::configure(code, none);
}

inline std::string pictureFolder() {
  const std::string folder = std::string(GLOSSWEAVE_BINARY_DIR) + "/popup-pictures";
  QDir().mkpath(QString::fromStdString(folder));
  return folder;
}

// Lays the content out in a popup panel at its wanted height and saves what the user sees.
inline QImage renderInPanel(QWidget* content, const std::string& name) {
  TranslatorPanel panel;
  panel.setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  QWidget* previousParent = content->parentWidget();
  panel.setContent(content);
  panel.show();
  processEvents();
  panel.resize(TranslatorPanel::kWidth, panel.contentHeight());
  processEvents();
  panel.resize(TranslatorPanel::kWidth, panel.contentHeight());
  processEvents();
  QImage image(panel.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(QColor(236, 238, 242));
  panel.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  image.save(QString::fromStdString(pictureFolder() + "/" + name + ".png"));
  // Hand the content back so that its owner decides when it goes.
  panel.layout()->removeWidget(content);
  content->setParent(previousParent);
  panel.hide();
  return image;
}

// Runs the event loop until `done()` holds or `deadline` has passed; whether it holds.
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A conversation over real stores on a scripted back-end.
class ConversationFixture {
 public:
  ConversationFixture() {
    original = makeStore();
    conversation = std::make_unique<TranslationConversation>(original, [this] { return makeStore(); });
  }

  std::shared_ptr<TranslationStore> makeStore() {
    return std::make_shared<TranslationStore>(
        executor, repository, [] { return scriptedSelection(); },
        [](const TranslationSelection&) { return true; }, [](const TranslationSelection&) {},
        [](const TranslationSelection&, const ProviderFailure&) {});
  }

  void receive(const std::string& text, SelectionTextKind kind = SelectionTextKind::readOnly,
               bool autoStart = true) {
    conversation->receiveSelection(TranslationSourceAnalysis{text, std::string("Deutsch"), "English"}, kind,
                                   autoStart);
  }

  ManualExecutor executor;
  std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>();
  std::shared_ptr<TranslationStore> original;
  std::unique_ptr<TranslationConversation> conversation;
};

}  // namespace glossweave::testing
