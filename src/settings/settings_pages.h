#pragma once

// The pages of the settings window that need only the settings state, the language store and the
// updater: introduction, language, permissions (with the picture guide) and updates.

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <optional>
#include <set>
#include <string>

#include "settings/app_language_store.h"
#include "settings/app_updater.h"
#include "settings/help_illustrations.h"
#include "settings/permission_guide.h"
#include "settings/settings_actions.h"
#include "settings/settings_coordinator.h"
#include "settings/settings_page_view.h"

namespace glossweave {

// The support mail address, a build setting; the only argument of the contact answer.
#ifndef GLOSSWEAVE_SUPPORT_MAIL_ADDRESS
#define GLOSSWEAVE_SUPPORT_MAIL_ADDRESS "support@glossweave.org"
#endif
inline constexpr const char* kSupportMailAddress = GLOSSWEAVE_SUPPORT_MAIL_ADDRESS;

enum class IntroductionQuestion { overview, purpose, connection, privacy, contact };

// The contact answer as rich text: the text escaped, its first occurrence of the address a mailto link.
QString contactAnswerHtml();

class IntroductionPage : public SettingsPageView {
  Q_OBJECT
 public:
  IntroductionPage(SettingsActions actions, QWidget* parent = nullptr);
  const std::set<IntroductionQuestion>& expandedQuestions() const { return expanded_; }

 protected:
  void build(QVBoxLayout* layout) override;

 private:
  SettingsActions actions_;
  std::set<IntroductionQuestion> expanded_{IntroductionQuestion::overview};
};

class LanguagePage : public SettingsPageView {
  Q_OBJECT
 public:
  LanguagePage(AppLanguageStore& language, QWidget* parent = nullptr);

 protected:
  void build(QVBoxLayout* layout) override;

 private:
  AppLanguageStore& language_;
};

// The picture of one guide step with its red frames and arrows, always laid out left to right.
class PermissionGuideIllustration : public QWidget {
  Q_OBJECT
 public:
  PermissionGuideIllustration(PermissionGuideStep step, int height, QWidget* parent = nullptr);
  // Where the picture lands in this widget.
  QRectF pictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PermissionGuideStep step_;
};

class PermissionGuide : public QWidget {
  Q_OBJECT
 public:
  explicit PermissionGuide(QWidget* parent = nullptr);
  PermissionGuideStep step() const { return step_; }
  void setStep(PermissionGuideStep step);
  // Draws the step again when the interface language changed since it was drawn; the step stays.
  void relocalize();
  // The enlargement sheet (tests press it).
  void showEnlargement();
  QDialog* enlargement() const { return enlargement_; }

 private:
  void rebuild();
  // The open enlargement's texts and direction in the interface language.
  void titleEnlargement();
  PermissionGuideStep step_ = PermissionGuideStep::location;
  std::string shownLanguage_;
  QWidget* content_ = nullptr;
  QDialog* enlargement_ = nullptr;
  QLabel* enlargementTitle_ = nullptr;
  QPushButton* enlargementClose_ = nullptr;
  QLabel* enlargementCaption_ = nullptr;
};

class PermissionsPage : public SettingsPageView {
  Q_OBJECT
 public:
  PermissionsPage(SettingsCoordinator& settings, SettingsActions actions, QWidget* parent = nullptr);

 protected:
  void build(QVBoxLayout* layout) override;

 private:
  SettingsCoordinator& settings_;
  SettingsActions actions_;
  bool showsGuide_ = true;
  bool showsTroubleshooting_ = false;
  PermissionGuide* guide_;
};

// The help page: three topics (translating, with a four-step walkthrough; opening the settings; the
// popup's keyboard shortcuts), each picture drawn in code and enlarged in a sheet on a click.
class HelpPage : public SettingsPageView {
  Q_OBJECT
 public:
  // Step changes animate on `executor`'s clock.
  explicit HelpPage(Executor& executor, QWidget* parent = nullptr);
  // The enlargement sheet of the current picture.
  void showEnlargement();
  // Moves the walkthrough to a step (0 to 3): animated, or at once under reduced motion.
  void showStep(int step);
  int step() const { return translateStep_; }
  // The page's picture of the walkthrough, and the open sheet's (tests).
  HelpGuideIllustration* illustration() const { return illustration_; }
  HelpGuideIllustration* sheetIllustration() const { return sheetIllustration_; }
  QDialog* sheet() const { return sheet_; }

 protected:
  void build(QVBoxLayout* layout) override;

 private:
  QHBoxLayout* paginationControls();
  void fillSheet(std::optional<int> animateFrom);
  // The open sheet's header and direction in the interface language.
  void titleSheet();

  Executor& executor_;
  int topic_ = 0;
  int translateStep_ = 0;
  // The step shown before the latest change, while its animation is still to start.
  std::optional<int> animateFromStep_;
  QPointer<HelpGuideIllustration> illustration_;
  QPointer<QDialog> sheet_;
  QPointer<QLabel> sheetTitle_;
  QPointer<QPushButton> sheetClose_;
  std::string sheetLanguage_;
  QPointer<QWidget> sheetBody_;
  QPointer<HelpGuideIllustration> sheetIllustration_;
};

class UpdatesPage : public SettingsPageView {
  Q_OBJECT
 public:
  UpdatesPage(AppUpdater* updater, QWidget* parent = nullptr);
  // The installed version, "—" when the build has none.
  static QString version();

 protected:
  void build(QVBoxLayout* layout) override;

 private:
  AppUpdater* updater_;
};

}  // namespace glossweave
