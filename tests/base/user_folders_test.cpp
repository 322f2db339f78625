#include "base/user_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace glossweave {
namespace {

// Sets (or, for nullopt, unsets) an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserFolders, ConfigFolderTakesOnlyAnAbsoluteXdgConfigHome) {
  struct Case {
    std::optional<std::string> configHome;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/config", "/home/ana", "/srv/config"},
      {std::nullopt, "/home/ana", "/home/ana/.config"},
      {"", "/home/ana", "/home/ana/.config"},
      {"relative/config", "/home/ana", "/home/ana/.config"},  // a relative folder is ignored
      {std::nullopt, std::nullopt, "/.config"},
      {std::nullopt, "", "/.config"},
  };
  for (const Case& c : cases) {
    ScopedVariable config("XDG_CONFIG_HOME", c.configHome);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(userConfigFolder(), std::filesystem::path(c.expected))
        << c.configHome.value_or("(unset)") << " / " << c.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace glossweave
