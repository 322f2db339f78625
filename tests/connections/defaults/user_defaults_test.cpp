// The defaults file: read once, rewritten atomically, never lost to a bad byte or a failed write.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "connections/user_defaults.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

void writeAll(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class FileUserDefaultsTest : public ::testing::Test {
 protected:
  TemporaryDirectory home;
  fs::path file = home.path() / "glossweave" / "defaults.json";
};

TEST_F(FileUserDefaultsTest, WritesEveryChangeAndAnotherLaunchReadsIt) {
  {
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    EXPECT_TRUE(defaults.setValue("a", "text"));
    EXPECT_TRUE(defaults.setValue("flag", true));
    EXPECT_TRUE(defaults.setValue("legacy", json::Json{{"modelID", "m"}}));
    EXPECT_TRUE(defaults.removeValue("legacy"));
    EXPECT_TRUE(defaults.removeValue("never-there"));
  }
  // The folder is private to the user and no temporary file is left behind.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  FileUserDefaults again(file);
  EXPECT_EQ(again.string("a"), "text");
  EXPECT_TRUE(again.boolean("flag"));
  EXPECT_FALSE(again.contains("legacy"));
  EXPECT_EQ(again.string("flag"), std::nullopt);  // typed reads of another type give nothing
  EXPECT_FALSE(again.boolean("a"));
}

TEST_F(FileUserDefaultsTest, ReadsTheFileOnceAtStart) {
  writeAll(file, R"({"a": "first"})");
  FileUserDefaults defaults(file);
  writeAll(file, R"({"a": "changed behind its back"})");
  EXPECT_EQ(defaults.string("a"), "first");
}

TEST_F(FileUserDefaultsTest, ReplacesTheFileByRenameSoAReaderSeesOldOrNewNeverAMix) {
  FileUserDefaults defaults(file);
  ASSERT_TRUE(defaults.setValue("a", "1"));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::ifstream heldOpen(file, std::ios::binary);  // a reader that opened the old file
  ASSERT_TRUE(defaults.setValue("a", "2"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::ostringstream old;
  old << heldOpen.rdbuf();
  EXPECT_EQ(old.str(), R"({"a":"1"})");
  EXPECT_EQ(readAll(file), R"({"a":"2"})");
}

TEST_F(FileUserDefaultsTest, AFailedWriteKeepsThePreviousValue) {
  FileUserDefaults defaults(file);
  ASSERT_TRUE(defaults.setValue("a", "kept"));
  // The folder becomes a plain file: no temporary file can be made any more.
  fs::rename(file.parent_path(), home.path() / "moved");
  writeAll(home.path() / "blocker", "x");
  fs::rename(home.path() / "blocker", file.parent_path());

  EXPECT_FALSE(defaults.setValue("a", "lost"));
  EXPECT_FALSE(defaults.setValue("b", "lost"));
  EXPECT_FALSE(defaults.removeValue("a"));
  EXPECT_EQ(defaults.string("a"), "kept");
  EXPECT_FALSE(defaults.contains("b"));
}

TEST_F(FileUserDefaultsTest, KeepsAnUnreadableFileBesideTheNewOneWithoutReplacingAnEarlierOne) {
  writeAll(file, "{\"a\": \"cut off");
  writeAll(fs::path(file.string() + ".unreadable"), "an earlier kept file");
  {
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    ASSERT_TRUE(defaults.keptUnreadableFile());
    EXPECT_EQ(*defaults.keptUnreadableFile(), fs::path(file.string() + ".unreadable.2"));
    EXPECT_TRUE(defaults.setValue("b", "new"));
  }
  EXPECT_EQ(readAll(file.string() + ".unreadable.2"), "{\"a\": \"cut off");
  EXPECT_EQ(readAll(file.string() + ".unreadable"), "an earlier kept file");
  EXPECT_EQ(readAll(file), R"({"b":"new"})");

  // JSON that is not an object is as unusable as broken JSON.
  writeAll(file, "[1, 2]");
  FileUserDefaults array(file);
  EXPECT_EQ(array.keptUnreadableFile(), fs::path(file.string() + ".unreadable.3"));
}

TEST(FileUserDefaultsLocation, FollowsXdgConfigHomeElseHome) {
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string config = savedConfig ? savedConfig : "";
  const std::string home = savedHome ? savedHome : "";

  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/elsewhere/config/glossweave/defaults.json"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/home/someone/.config/glossweave/defaults.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/home/someone/.config/glossweave/defaults.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/home/someone/.config/glossweave/defaults.json"));

  if (savedConfig) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (savedHome)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace glossweave
