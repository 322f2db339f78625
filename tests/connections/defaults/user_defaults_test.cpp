// The defaults file: read once, rewritten atomically, never lost to a bad byte or a failed write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "connections/user_defaults.h"
#include "support/required_part.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about the difference check for existence separately.
std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

// Creates the missing folders, then overwrites the file in place. The temporary stream is closed
// at the end of the statement, so the bytes are in the file before the function returns.
void writeAll(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The folder in the path does not exist at first, so the defaults have to create it. The path is
// built from home, which must therefore stay declared before it.
class FileUserDefaultsTest : public ::testing::Test {
 protected:
  TemporaryDirectory home;
  fs::path file = home.path() / "glossweave" / "defaults.json";
};

// The inner block ends the first launch before the second begins, so the second object knows only
// what reached the disk.
TEST_F(FileUserDefaultsTest, WritesEveryChangeAndAnotherLaunchReadsIt) {
  {
    // The usual umask, which would let others read a file created with the default mode.
    const mode_t umask = ::umask(022);
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    EXPECT_TRUE(defaults.setValue("a", "text"));
    EXPECT_TRUE(defaults.setValue("flag", true));
    EXPECT_TRUE(defaults.setValue("legacy", json::Json{{"modelID", "m"}}));
    EXPECT_TRUE(defaults.removeValue("legacy"));
    // Removing a key that is not there counts as success, since the wanted state already holds.
    EXPECT_TRUE(defaults.removeValue("never-there"));
    EXPECT_TRUE(defaults.flush());
    EXPECT_TRUE(defaults.problems().empty());
    ::umask(umask);
  }
  // The folder and the file are private to the user and no temporary file is left behind.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // With the umask of 022, a file made with the usual 0666 would end up as 0644, readable by
  // everyone. Exactly 0600 shows that the mode was asked for explicitly.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Counts the entries of the folder: the defaults file is the only one, so a temporary file left
  // over would make it two.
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
  // Changes the file after the constructor has read it; the value held in memory must stay the one
  // found at the start.
  writeAll(file, R"({"a": "changed behind its back"})");
  EXPECT_EQ(defaults.string("a"), "first");
}

TEST_F(FileUserDefaultsTest, ReplacesTheFileByRenameSoAReaderSeesOldOrNewNeverAMix) {
  FileUserDefaults defaults(file);
  ASSERT_TRUE(defaults.setValue("a", "1"));
  // setValue() says only whether the value was accepted. The file may be looked at only after
  // flush(), which waits for the writing to finish.
  ASSERT_TRUE(defaults.flush());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Opened but not yet read. With a rename this handle stays on the old file; with a rewrite in
  // place it would see the new bytes or a part of them.
  std::ifstream heldOpen(file, std::ios::binary);  // a reader that opened the old file
  ASSERT_TRUE(defaults.setValue("a", "2"));
  ASSERT_TRUE(defaults.flush());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new inode shows that another file took over the name, and that the old one was not written
  // in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::ostringstream old;
  old << heldOpen.rdbuf();
  EXPECT_EQ(old.str(), R"({"a":"1"})");
  EXPECT_EQ(readAll(file), R"({"a":"2"})");
}

TEST_F(FileUserDefaultsTest, AFailedWriteIsReportedTheValueStaysInUseAndTheNextChangeWritesAll) {
  FileUserDefaults defaults(file);
  ASSERT_TRUE(defaults.setValue("a", "kept"));
  ASSERT_TRUE(defaults.flush());
  int told = 0;
  // The subscription has to stay alive for the whole test, as the callback counts both the
  // appearance of the problem and its end.
  Subscription subscription = defaults.observeProblems([&told] { ++told; });
  // The folder becomes a plain file: no temporary file can be made any more.
  fs::rename(file.parent_path(), home.path() / "moved");
  // A plain file where the folder should be stops root as well, whom a folder without write
  // permission would not.
  writeAll(home.path() / "blocker", "x");
  fs::rename(home.path() / "blocker", file.parent_path());

  EXPECT_TRUE(defaults.setValue("a", "changed"));
  EXPECT_TRUE(defaults.setValue("b", "new"));
  // True although nothing could be written: flush() reports that the attempt is over, and the
  // failure itself shows in problems().
  ASSERT_TRUE(defaults.flush());
  EXPECT_EQ(defaults.string("a"), "changed");
  EXPECT_EQ(defaults.string("b"), "new");
  ASSERT_EQ(defaults.problems().size(), 1u);
  EXPECT_EQ(defaults.problems()[0].kind, UserDefaultsProblem::Kind::writeFailed);
  EXPECT_EQ(defaults.problems()[0].file, file);
  EXPECT_NE(defaults.problems()[0].error, 0);
  // Two changes failed, yet there was one notice, because the second failure left the list of
  // problems as it was.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(readAll(home.path() / "moved" / "defaults.json"), R"({"a":"kept"})");

  // The folder is back: the next change writes every value held, and the problem is gone.
  fs::remove(file.parent_path());
  fs::rename(home.path() / "moved", file.parent_path());
  // Touches only "b", but the file is written from all the values held, so the change to "a" that
  // failed earlier reaches the disk as well.
  EXPECT_TRUE(defaults.removeValue("b"));
  ASSERT_TRUE(defaults.flush());
  EXPECT_TRUE(defaults.problems().empty());
  // The second notice tells that the problem has gone, so an observer can take its message down.
  EXPECT_EQ(told, 2);
  EXPECT_EQ(readAll(file), R"({"a":"changed"})");
}

// Every refused value is one that would make the whole file unreadable at the next start. Refusing
// it at once loses one change; writing it would lose all the settings.
TEST_F(FileUserDefaultsTest, TheWriterRefusesWhatTheReaderWouldRefuse) {
  FileUserDefaults defaults(file);
  ASSERT_TRUE(defaults.setValue("a", "kept"));
  // The byte 0xC3 announces a two-byte UTF-8 character whose second byte is missing. The whole
  // character, with 0xA9 after it, is accepted further down.
  const std::string invalid = "caf\xc3";  // cut inside a character
  json::Json deep = "bottom";
  // Wraps the string in kMaximumDepth arrays. The object that forms the file adds one more level,
  // which takes the whole past the limit.
  for (int level = 0; level < FileUserDefaults::kMaximumDepth; ++level) deep = json::Json::array({deep});
  // The value alone fills the allowed size, so its quotes, its key and the braces take the file
  // over it.
  const std::string huge(FileUserDefaults::kMaximumFileSize, 'x');
  EXPECT_FALSE(defaults.setValue("a", invalid));
  // Broken text has to be found at any depth: here inside an array in an object, then as the key
  // itself, then as a key within a value.
  EXPECT_FALSE(defaults.setValue("b", json::Json{{"key", json::Json::array({"ok", invalid})}}));
  EXPECT_FALSE(defaults.setValue(invalid, "value"));
  EXPECT_FALSE(defaults.setValue("c", json::Json::object({{invalid, 1}})));
  EXPECT_FALSE(defaults.setValue("d", deep));
  EXPECT_FALSE(defaults.setValue("e", huge));
  // A refused change leaves the earlier value of the same key in place; it neither clears nor
  // replaces it.
  EXPECT_EQ(defaults.string("a"), "kept");
  EXPECT_FALSE(defaults.contains("b"));
  EXPECT_FALSE(defaults.contains("d"));
  EXPECT_FALSE(defaults.contains("e"));
  EXPECT_TRUE(defaults.setValue("f", "caf\xc3\xa9"));
  ASSERT_TRUE(defaults.flush());

  FileUserDefaults again(file);
  EXPECT_TRUE(again.problems().empty());
  EXPECT_EQ(again.string("a"), "kept");
  EXPECT_EQ(again.string("f"), "caf\xc3\xa9");
}

// A file within the bound whose values take more bytes in the writer's own escaping ("/" as "\/"):
// no change may write it back past the bound, where the next start would set it aside whole.
TEST_F(FileUserDefaultsTest, NoChangeWritesAFileReadWithinTheBoundBackPastIt) {
  // Read as plain slashes, this takes half the bound plus 1000 bytes. Written back as "\/" it
  // takes twice that, the bound plus 2000 bytes, which is too much even without the rest of the
  // file.
  const std::string slashes(FileUserDefaults::kMaximumFileSize / 2 + 1000, '/');
  writeAll(file, R"({"a":")" + slashes + R"(","b":1})");
  {
    FileUserDefaults defaults(file);
    ASSERT_TRUE(defaults.problems().empty());
    ASSERT_TRUE(defaults.contains("a"));
    // Refused although it makes the contents smaller: what counts is the size of the file as it
    // would be written, and "a" alone is still over the bound.
    EXPECT_FALSE(defaults.removeValue("b"));
    EXPECT_FALSE(defaults.setValue("c", 2));
    // The refused removal must not take effect in memory either, or the values in use would differ
    // from those on disk.
    EXPECT_TRUE(defaults.contains("b"));
    EXPECT_TRUE(defaults.removeValue("a"));  // this one brings the file well within the bound
    ASSERT_TRUE(defaults.flush());
  }
  EXPECT_LE(fs::file_size(file), FileUserDefaults::kMaximumFileSize);
  FileUserDefaults again(file);
  EXPECT_TRUE(again.problems().empty());
  EXPECT_FALSE(again.contains("a"));
  EXPECT_TRUE(again.contains("b"));
}

// Writes may be merged on the way, so the test asks only for the final state and not for each of
// the 300 values in turn.
TEST_F(FileUserDefaultsTest, ManyChangesEndWithTheLastOnDisk) {
  FileUserDefaults defaults(file);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(defaults.setValue("counter", i));
  ASSERT_TRUE(defaults.setValue("other", true));
  ASSERT_TRUE(defaults.removeValue("counter"));
  ASSERT_TRUE(defaults.setValue("counter", 299));
  ASSERT_TRUE(defaults.flush());
  // The keys come out in alphabetical order. In order of insertion "other" would stand first, as
  // "counter" was removed and set again after it.
  EXPECT_EQ(readAll(file), R"({"counter":299,"other":true})");
}

TEST_F(FileUserDefaultsTest, WritesThroughASymbolicLinkToItsTarget) {
  const fs::path target = home.path() / "dotfiles" / "glossweave.json";
  writeAll(target, R"({"a":"from the dotfiles"})");
  ::chmod(target.c_str(), 0640);
  fs::create_directories(file.parent_path());
  // A relative link is resolved from the folder that holds it and not from the working directory,
  // so the writer has to work out the target in the same way.
  fs::create_symlink("../dotfiles/glossweave.json", file);

  FileUserDefaults defaults(file);
  EXPECT_EQ(defaults.string("a"), "from the dotfiles");
  ASSERT_TRUE(defaults.setValue("b", "new"));
  ASSERT_TRUE(defaults.flush());
  EXPECT_TRUE(defaults.problems().empty());
  // A rename onto the link's own path would replace the link with a plain file and cut it off from
  // the target, so the new file has to be renamed over the target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(fs::read_symlink(file), fs::path("../dotfiles/glossweave.json"));
  EXPECT_EQ(readAll(target), R"({"a":"from the dotfiles","b":"new"})");
  // An existing file keeps its mode, here 0640, through the replacement; the private 0600 is for
  // files newly created.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Nothing is left beside the link or the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FileUserDefaultsTest, KeepsAnUnreadableFileBesideTheNewOneWithoutReplacingAnEarlierOne) {
  writeAll(file, "{\"a\": \"cut off");
  // Takes the first name for a file set aside, so the defaults have to find a free one and may not
  // overwrite what an earlier launch saved.
  writeAll(fs::path(file.string() + ".unreadable"), "an earlier kept file");
  {
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    ASSERT_TRUE(defaults.keptUnreadableFile());
    // The plain suffix is taken, so the next name has .2 added. The file set aside later in this
    // test finds both in use and becomes .3.
    EXPECT_EQ(*defaults.keptUnreadableFile(), fs::path(file.string() + ".unreadable.2"));
    EXPECT_TRUE(defaults.setValue("b", "new"));
    EXPECT_TRUE(defaults.flush());
  }
  EXPECT_EQ(readAll(file.string() + ".unreadable.2"), "{\"a\": \"cut off");
  EXPECT_EQ(readAll(file.string() + ".unreadable"), "an earlier kept file");
  EXPECT_EQ(readAll(file), R"({"b":"new"})");

  // JSON that is not an object is as unusable as broken JSON.
  writeAll(file, "[1, 2]");
  FileUserDefaults array(file);
  EXPECT_EQ(array.keptUnreadableFile(), fs::path(file.string() + ".unreadable.3"));
}

// --- what a launch finds at the path ---

using Kind = UserDefaultsProblem::Kind;

// Starts the defaults over `file`, failing instead of hanging when the start blocks (as it did on a
// pipe at the path): after the deadline a pipe there is opened for writing and closed, which ends a
// blocked read.
std::unique_ptr<FileUserDefaults> startWithDeadline(const fs::path& file) {
  // The start runs on another thread so that this one can watch the time. The future from
  // std::async waits for that thread when it is destroyed, so a blocked start has to be released
  // before leaving.
  auto start = std::async(std::launch::async, [file] { return std::make_unique<FileUserDefaults>(file); });
  if (start.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the start blocked on what is at " << file;
    // O_NONBLOCK keeps this open from hanging in its turn: on a pipe without a reader it fails at
    // once. With a reader waiting it succeeds, and closing it gives that reader the end of the
    // file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Hands over the finished object, or throws here whatever the constructor threw on the other
  // thread.
  return start.get();
}

// One row of the table below. Rows are filled by position, so the order of the fields matters. An
// empty optional is an expectation too: no problem reported, nothing set aside, or nothing at the
// path after the start.
struct FileState {
  std::string name;
  // Puts something at the path.
  std::function<void(const fs::path& file)> arrange;
  // The values the launch holds.
  json::Json held;
  // What the user is told.
  std::optional<Kind> problem;
  // What is found aside at "<file>.unreadable" (its type, and its bytes for a regular file).
  std::optional<fs::file_type> keptType;
  // Left empty for a folder, a link or a pipe, where only the type of what was set aside is
  // compared.
  std::optional<std::string> keptBytes;
  // What is at the path right after the start, and after one change.
  std::optional<std::string> atStart;
  // In the writer's compact form with sorted keys, since it is compared byte for byte.
  std::string afterChange;
};

// Keeps the rows readable in test output, where a dump of the struct or of a very large content
// would say little.
void PrintTo(const FileState& state, std::ostream* out) {
  *out << state.name;
}

// The spaces are deliberate: the writer leaves them out, so finding them after the start shows
// that reading alone does not rewrite the file.
const std::string kGood = R"({"a": "kept", "n": 1})";
// The object around the arrays counts as a level too, so nested(3) is four levels deep.
std::string nested(int depth) {
  return R"({"a":)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}
// The key, quotes and braces add 8 bytes to a value that already has the full allowed size, so the
// file is just over the bound.
const std::string kTooLarge = R"({"a":")" + std::string(FileUserDefaults::kMaximumFileSize, 'x') + R"("})";

// The bytes are captured by value, because the row with this function is kept until the test runs,
// long after the argument is gone.
auto content(std::string bytes) {
  return [bytes](const fs::path& file) { writeAll(file, bytes); };
}

// For content that is moved away whole: the same bytes must turn up in the kept file, the path
// must be empty after the start, and the first change must begin a new file holding that change
// alone.
FileState keptAside(std::string name, std::string bytes, Kind kind = Kind::unreadableKeptAside) {
  return FileState{std::move(name),        content(bytes), json::Json::object(), kind,
                   fs::file_type::regular, bytes,          std::nullopt,         R"({"after":true})"};
}

class FileStateTest : public ::testing::TestWithParam<FileState> {
 protected:
  TemporaryDirectory home;
  fs::path file = home.path() / "glossweave" / "defaults.json";
};

TEST_P(FileStateTest, TheLaunchHoldsWhatCouldBeReadAndSaysWhatItSetAside) {
  const FileState& state = GetParam();
  // The folder is made for every row, so that a row can put a link or a pipe there directly and
  // the row without a file differs only in the file.
  fs::create_directories(file.parent_path());
  state.arrange(file);
  auto defaults = startWithDeadline(file);
  const fs::path kept = file.string() + ".unreadable";

  json::Json held = json::Json::object();
  // Asks for each key that the rows use and gathers the answers into one object, so a value
  // missing and a value too many both show in a single comparison.
  for (const char* key : {"a", "n", "after"})
    if (auto value = defaults->value(key)) held[key] = *value;
  EXPECT_EQ(held, state.held);

  const auto problems = defaults->problems();
  if (state.problem) {
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, *state.problem);
    EXPECT_EQ(problems[0].file, file);
    EXPECT_EQ(problems[0].keptFile, kept);
  } else {
    EXPECT_TRUE(problems.empty());
  }

  // Looks at the entry itself and does not follow a link. The link to nothing would otherwise
  // appear to be missing although it was kept.
  const auto keptStatus = fs::symlink_status(kept);
  if (state.keptType) {
    EXPECT_EQ(keptStatus.type(), *state.keptType);
    if (state.keptBytes) {
      EXPECT_EQ(readAll(kept), *state.keptBytes);
    }
  } else {
    EXPECT_FALSE(fs::exists(keptStatus));
  }
  if (state.atStart)
    EXPECT_EQ(readAll(file), *state.atStart);
  else
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

  ASSERT_TRUE(defaults->setValue("after", true));
  ASSERT_TRUE(defaults->flush());
  // A successful write does not clear the notice about a file set aside, in contrast to a failed
  // write, whose problem ends once a later one succeeds.
  EXPECT_TRUE(defaults->problems().size() == problems.size());
  // Whatever was there before, be it a folder, a link or a pipe, a regular file now has the path.
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
  EXPECT_EQ(readAll(file), state.afterChange);
}

// The last argument takes each test's name from its row; GoogleTest accepts only names that are
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, FileStateTest,
    ::testing::Values(
        FileState{"AGoodFile", content(kGood), json::Json{{"a", "kept"}, {"n", 1}}, std::nullopt,
                  std::nullopt, std::nullopt, kGood, R"({"a":"kept","after":true,"n":1})"},
        FileState{"NoFile", [](const fs::path&) {}, json::Json::object(), std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, R"({"after":true})"},
        keptAside("Truncated", R"({"a": "cut off)"), keptAside("NotJSON", "settings=yes"),
        keptAside("AnArray", "[1, 2]"), keptAside("Empty", ""),
        keptAside("NestedTooDeeply", nested(FileUserDefaults::kMaximumDepth + 10)),
        keptAside("LargerThanTheBound", kTooLarge, Kind::tooLargeKeptAside),
        // A NUL byte does not end the text: what follows it makes the file unreadable.
        keptAside("TextAfterANulByte", std::string(R"({"a": "kept"})") + '\0' + R"({"n": 1})"),
        FileState{"ADirectory", [](const fs::path& file) { writeAll(file / "inside", "x"); },
                  json::Json::object(), Kind::unreadableKeptAside, fs::file_type::directory, std::nullopt,
                  std::nullopt, R"({"after":true})"},
        FileState{"ALinkToNothing", [](const fs::path& file) { fs::create_symlink("gone.json", file); },
                  json::Json::object(), Kind::unreadableKeptAside, fs::file_type::symlink, std::nullopt,
                  std::nullopt, R"({"after":true})"},
        FileState{"APipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                  json::Json::object(), Kind::unreadableKeptAside, fs::file_type::fifo, std::nullopt,
                  std::nullopt, R"({"after":true})"}),
    [](const ::testing::TestParamInfo<FileState>& info) { return info.param.name; });

TEST(FileUserDefaultsBound, ANestedFileWithinTheBoundIsRead) {
  TemporaryDirectory home;
  const fs::path file = home.path() / "defaults.json";
  // Arrays of kMaximumDepth - 2 levels and the object around them make kMaximumDepth - 1, inside
  // the limit. Together with the row that goes past it, this keeps the limit from being set too
  // low unnoticed.
  writeAll(file, nested(FileUserDefaults::kMaximumDepth - 2));
  FileUserDefaults defaults(file);
  EXPECT_TRUE(defaults.problems().empty());
  EXPECT_TRUE(defaults.contains("a"));
}

// A file this user may not open is left exactly as it is and never written over. The tests run as
// root, who may open anything: the check then runs in a child that has become "nobody".
TEST(FileUserDefaultsPermission, AFileThatCannotBeOpenedIsLeftAsItIsAndSaidSo) {
  TemporaryDirectory home;
  const fs::path folder = home.path() / "glossweave";
  const fs::path file = folder / "defaults.json";
  writeAll(file, kGood);
  ::chmod(file.c_str(), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // What a launch of this user finds, as one line the parent compares.
  auto launch = [&file] {
    // Gathers everything into a line of text because the child process can pass only bytes to the
    // parent; a failed expectation in the child would not count in the parent's result.
    FileUserDefaults defaults(file);
    std::ostringstream seen;
    const auto problems = defaults.problems();
    seen << "held=" << defaults.contains("a") << " problems=" << problems.size();
    if (!problems.empty())
      seen << " kind=" << static_cast<int>(problems[0].kind) << " names-file=" << (problems[0].file == file);
    const bool kept = defaults.setValue("b", "in memory");
    defaults.flush();
    seen << " set=" << kept << " b=" << defaults.string("b").value_or("")
         << " after=" << defaults.problems().size();
    return seen.str();
  };
  std::ostringstream expected;
  // The change is accepted and can be read back from memory, while the one problem from the start
  // remains and the write adds no second one.
  expected << "held=0 problems=1 kind=" << static_cast<int>(Kind::permissionDenied)
           << " names-file=1 set=1 b=in memory after=1";

  if (::geteuid() != 0) {
    EXPECT_EQ(launch(), expected.str());
  } else {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The child must be able to enter the folders, and as their owner it could also replace the
    // file by a rename. The file can thus survive only if the defaults refrain from writing. Its
    // mode of 0 shuts out its owner as well.
    ASSERT_EQ(::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(channel[0]);
      std::string line = "could not become nobody";
      // The group has to be changed first: once the user is no longer root, the process may not
      // choose its group any more.
      if (::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) line = launch();
      // The child then leaves by _exit(), which runs no destructors; an ordinary return would
      // delete the temporary folder while the parent still needs it.
      [[maybe_unused]] const ssize_t written = ::write(channel[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(channel[1]);
    std::string line;
    char buffer[256];
    // Reads until the end of the pipe, which comes only when every writing end is closed. That is
    // why the parent closes its own before this loop.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) line.append(buffer, got);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // If the child could not change its user, its line says so and appears here as the difference.
    EXPECT_EQ(line, expected.str());
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode and mode mean that the file was neither replaced nor given other permissions to
  // make it readable.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Neither a temporary file nor a copy set aside may appear beside a file that is merely closed
  // to this user.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(readAll(file), kGood);
}

// A full disk: a small file system of its own, filled up.
class FullDiskTest : public ::testing::Test {
 protected:
  // The mount is made here and not in a constructor, so that a machine where it is not possible
  // can be dealt with before the test body starts.
  void SetUp() override {
    disk = home.path() / "disk";
    fs::create_directories(disk);
    mounted = ::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
    GLOSSWEAVE_REQUIRE_PART(mounted, "util-linux (root, to mount a small tmpfs)",
                            std::string("mount: ") + std::strerror(errno));
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the folder is no longer a mount point when home is
    // cleaned up. MNT_DETACH takes it away even if something on it is still open.
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  // Fills the disk to the last byte.
  void fill() {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The stream turns false at the first write that finds no room, which ends the loop.
    while (filler.write(block.data(), block.size())) {
    }
  }

  TemporaryDirectory home;
  fs::path disk;
  bool mounted = false;
};

TEST_F(FullDiskTest, AChangeThatCannotBeWrittenIsShownKeptInMemoryAndWrittenOnceThereIsRoom) {
  const fs::path file = disk / "glossweave" / "defaults.json";
  FileUserDefaults defaults(file);
  // Gets a complete file onto the disk while there is room; the failed write later on must leave
  // exactly this one in place.
  ASSERT_TRUE(defaults.setValue("model", "first"));
  ASSERT_TRUE(defaults.flush());
  ASSERT_TRUE(defaults.problems().empty());
  fill();

  // Two blocks of 4096 bytes, more than the filled disk can take, so the new contents cannot be
  // stored.
  EXPECT_TRUE(defaults.setValue("model", std::string(8192, 'm')));
  ASSERT_TRUE(defaults.flush());
  EXPECT_EQ(defaults.string("model"), std::string(8192, 'm'));
  ASSERT_EQ(defaults.problems().size(), 1u);
  EXPECT_EQ(defaults.problems()[0].kind, Kind::writeFailed);
  // The cause given by the system is passed on, so a full disk can be told from other failures to
  // write.
  EXPECT_EQ(defaults.problems()[0].error, ENOSPC);
  EXPECT_EQ(readAll(file), R"({"model":"first"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file was left on the full disk";

  fs::remove(disk / "filler");
  // Freeing the space sets nothing off by itself. It is this next change that writes all the
  // values, and with them the long model that could not be stored before.
  EXPECT_TRUE(defaults.setValue("plan", true));
  ASSERT_TRUE(defaults.flush());
  EXPECT_TRUE(defaults.problems().empty());
  EXPECT_EQ(readAll(file), R"({"model":")" + std::string(8192, 'm') + R"(","plan":true})");
}

TEST(FileUserDefaultsLocation, FollowsXdgConfigHomeElseHome) {
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied at once, since the pointers from getenv() may no longer be valid after the calls to
  // setenv() below.
  const std::string config = savedConfig ? savedConfig : "";
  const std::string home = savedHome ? savedHome : "";

  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/elsewhere/config/glossweave/defaults.json"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // An empty variable counts as one that is not set, so the path falls back to .config in the home
  // folder.
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/home/someone/.config/glossweave/defaults.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/home/someone/.config/glossweave/defaults.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(FileUserDefaults::standardFile(), fs::path("/home/someone/.config/glossweave/defaults.json"));

  // The variable is unset at this point, so only a value that existed before has to be put back.
  // The checks above are all EXPECT and not ASSERT, so a failure still reaches this and later
  // tests find their environment as it was.
  if (savedConfig) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (savedHome)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace glossweave
