#include "settings/localized_app_root.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>

#include <string>
#include <vector>

#include "connections/user_defaults.h"
#include "localization/l10n.h"
#include "settings/window/qt_application.h"

namespace glossweave {
namespace {

class LocalizedAppRootTest : public ::testing::Test {
 protected:
  LocalizedAppRootTest() { testing::qtApplication(); }
  ~LocalizedAppRootTest() override { L10n::configure("en", {}); }

  // The hosted content: a label showing a number in the locale it finds itself in.
  QWidget* makeContent(QWidget* root) {
    ++made;
    auto* label = new QLabel(root);
    label->setText(label->locale().toString(1234567));
    return label;
  }

  InMemoryUserDefaults defaults;
  AppLanguageStore language{&defaults, [] { return std::vector<std::string>{"en-US"}; }};
  int made = 0;
};

TEST_F(LocalizedAppRootTest, ContentFollowsTheInterfaceLanguageNotTheSystem) {
  QLocale::setDefault(QLocale(QStringLiteral("de_DE")));  // the "system" locale differs from both
  LocalizedAppRoot root(language, [this](QWidget* parent) { return makeContent(parent); });
  ASSERT_EQ(made, 1);
  auto* label = qobject_cast<QLabel*>(root.content());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(label->text(), QStringLiteral("1,234,567"));

  QPointer<QWidget> old(label);
  language.select(std::string("ar"));
  ASSERT_EQ(made, 2);  // made again at the change
  EXPECT_TRUE(old.isNull());
  auto* arabic = qobject_cast<QLabel*>(root.content());
  ASSERT_NE(arabic, nullptr);
  EXPECT_EQ(arabic->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(arabic->text(), QLocale(QStringLiteral("ar")).toString(1234567));
  EXPECT_NE(arabic->text(), QStringLiteral("1,234,567"));

  language.select(std::string("ar"));  // no change of revision: nothing made
  EXPECT_EQ(made, 2);
  language.select(std::nullopt);  // back to the system's preferred language
  EXPECT_EQ(made, 3);
  EXPECT_EQ(root.content()->layoutDirection(), Qt::LeftToRight);
  QLocale::setDefault(QLocale::c());
}

}  // namespace
}  // namespace glossweave
