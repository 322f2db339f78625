#pragma once

// One Glossweave per settings folder: the first process holds an exclusive lock on a file in the
// folder its settings live in ($XDG_CONFIG_HOME/glossweave), so two programs never share one settings
// file, whatever else differs between them (a runtime folder, a display). A second start finds the lock
// taken, asks the running program to show its settings window (the program may have no tray icon to
// reach it by) and exits. The lock goes with the process, however it ends.
//
// That request travels over a UNIX socket beside the lock file, in the same private folder: the
// running program accepts connections only from its own user, reads one fixed request and nothing
// more, and answers it by showing its settings window.
//
// The folder must be the user's own and private (mode 0700): a folder of another user could hold a
// lock file that keeps the program from ever starting. A folder of this user that others may read or
// enter is made private; a folder of another user is not trusted, and the program then runs without
// the guard and says why.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace glossweave {

class SingleInstanceLock {
 public:
  // Takes the lock in `folder` (created private when missing); nothing when another process holds it.
  // A folder or lock file that cannot be used gives a lock that guards nothing, with `problem()`
  // saying why (the program still starts). `folder` defaults to the settings folder.
  static std::optional<SingleInstanceLock> acquire(
      std::optional<std::filesystem::path> folder = std::nullopt);
  SingleInstanceLock(SingleInstanceLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        folder_(std::move(other.folder_)),
        problem_(std::move(other.problem_)) {}
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  ~SingleInstanceLock();

  bool guards() const { return fd_ >= 0; }
  // Why the lock guards nothing; empty when it guards.
  const std::string& problem() const { return problem_; }
  // The folder the lock file is in.
  const std::filesystem::path& folder() const { return folder_; }

  // What a second start does when `acquire` gave nothing: asks the program holding the lock in
  // `folder` (default: the settings folder) to show its settings window. True once the program
  // answered that it took the request, or (an older Glossweave, which answers nothing) closed the
  // connection after it read the whole request. Tries again while the lock is held (the running
  // program may still be starting, or be busy, or have dropped the request unread) until `patience`
  // has passed; stops at once when nobody holds the lock any more. One request per connection.
  static bool askToShowSettings(std::optional<std::filesystem::path> folder = std::nullopt,
                                std::chrono::milliseconds patience = std::chrono::seconds(10));

 private:
  SingleInstanceLock(int fd, std::filesystem::path folder, std::string problem)
      : fd_(fd), folder_(std::move(folder)), problem_(std::move(problem)) {}
  int fd_ = -1;
  std::filesystem::path folder_;
  std::string problem_;
};

// The running program's side: listens beside a lock that guards for the requests of second starts and
// calls `onShowSettings` on the main thread for each. Needs a running Qt event loop; main thread only.
// A connection of another user, one that sends anything but the one request, or one that sends nothing
// within a second is closed without effect.
class SecondStartListener {
 public:
  // Nothing (and `problem` says why) when the socket cannot be made; the program then runs without it.
  static std::unique_ptr<SecondStartListener> listen(const SingleInstanceLock& lock,
                                                     std::function<void()> onShowSettings,
                                                     std::string* problem = nullptr);
  ~SecondStartListener();
  SecondStartListener(const SecondStartListener&) = delete;
  SecondStartListener& operator=(const SecondStartListener&) = delete;

 private:
  struct State;
  explicit SecondStartListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace glossweave
