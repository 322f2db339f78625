/*
 * Answers questions about a process from its /proc entries and reports the end of a run through a
 * pidfd. An identifier and its start ticks together name one run: the checks for an ended or
 * stopped run read the ticks again and compare them, so a reused identifier is told apart. The
 * frozen check joins the process's control-group paths to the mount points. The watcher's thread
 * polls the pidfds together with an eventfd, which is written when a watch is added or the watcher
 * ends. Where both of its locks are needed, callbackMutex_ is taken before mutex_.
 */
#include "platform/linux/process_info.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave::linux_desktop {

std::optional<ProcessStart> processStart(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may itself hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Cutting after the last parenthesis makes the next word field 3: "42 (a) b) S 1" leaves " S 1",
  // so the first word read is the state "S".
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  ProcessStart start;
  // Fields from 3 (state) on; the start time is field 22.
  for (int index = 3; index <= 22 && rest >> field; ++index) {
    if (index == 3) {
      start.ended = field == "Z" || field == "X";
      start.stopped = field == "T" || field == "t";
    }
    if (index == 22) {
      try {
        // Throws for text that is no number or does not fit; both count as no answer.
        start.ticks = std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
      return start;
    }
  }
  return std::nullopt;
}

// Boot time plus ticks over ticks per second: with a boot time of 1000 s and 100 ticks a second,
// 250 ticks give 1002.5 s. The boot time is read at the first call and kept, a failed read
// included.
std::optional<WallTime> launchDate(std::uint64_t startTicks) {
  static const std::optional<long long> bootTime = []() -> std::optional<long long> {
    std::ifstream file("/proc/stat");
    std::string key;
    long long value = 0;
    while (file >> key) {
      if (key == "btime" && file >> value) return value;
      std::string skipped;
      // Drops the rest of the line, so that only the first word of a line is ever compared as a
      // key.
      std::getline(file, skipped);
    }
    return std::nullopt;
  }();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (!bootTime || ticksPerSecond <= 0) return std::nullopt;
  const auto sinceBoot = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond)));
  return WallTime(std::chrono::seconds(*bootTime)) + sinceBoot;
}

// A zombie is still found, since it keeps its /proc entry; isTerminated() then tells that it has
// ended.
std::shared_ptr<ProcessApplication> ProcessApplication::find(pid_t pid) {
  auto start = processStart(pid);
  if (!start) return nullptr;
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<ProcessApplication>(
      new ProcessApplication(pid, start->ticks, linux_desktop::launchDate(start->ticks)));
}

bool ProcessApplication::isTerminated() const {
  if (ended_) return true;
  auto start = processStart(pid_);
  return !start || start->ended || start->ticks != startTicks_;
}

namespace {

// Empty when the file cannot be read, which matches no freezer state.
std::string firstLineOf(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

CgroupMounts cgroupMountsFrom(std::istream& mountTable) {
  CgroupMounts mounts;
  std::string line;
  while (std::getline(mountTable, line)) {
    // "device mount-point type options dump pass"
    std::istringstream fields(line);
    std::string device;
    std::string point;
    std::string type;
    std::string options;
    if (!(fields >> device >> point >> type >> options)) continue;
    // The first mount of each kind wins; later ones are passed over.
    if (type == "cgroup2" && mounts.unified.empty()) {
      mounts.unified = point;
    } else if (type == "cgroup" && mounts.freezer.empty()) {
      // Options are compared whole, one by one: "rw,nosuid,freezer" matches at its third piece.
      std::istringstream list(options);
      std::string option;
      while (std::getline(list, option, ','))
        if (option == "freezer") mounts.freezer = point;
    }
  }
  return mounts;
}

// A desktop freezes a hung or suspended application with the cgroup freezer: it runs nothing until
// thawed, though its state is not "stopped".
bool cgroupFrozen(std::istream& groups, const CgroupMounts& mounts) {
  std::string line;
  while (std::getline(groups, line)) {
    // "hierarchy:controllers:path"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // For "7:freezer:/app" the colons are at 1 and 9, which gives the controllers "freezer" and
    // the path "/app".
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // Joined to a mount point, such a path could lead out of the hierarchy.
    if (path.find("..") != std::string::npos) continue;
    std::istringstream list(controllers);
    std::string controller;
    bool freezer = false;
    while (std::getline(list, controller, ','))
      if (controller == "freezer") freezer = true;
    if (freezer && !mounts.freezer.empty()) {
      const std::string state = firstLineOf(mounts.freezer + path + "/freezer.state");
      // A group still on its way to being frozen counts as frozen already.
      if (state == "FROZEN" || state == "FREEZING") return true;
    } else if (line.starts_with("0::") && !mounts.unified.empty()) {
      // The v2 line has no controllers, as in "0::/app". A file that cannot be read yields no
      // entries, so the group counts as not frozen.
      std::ifstream events(mounts.unified + path + "/cgroup.events");
      std::string entry;
      while (std::getline(events, entry))
        if (entry == "frozen 1") return true;
    }
  }
  return false;
}

bool ProcessApplication::isStopped() const {
  auto start = processStart(pid_);
  // Another run under the same identifier says nothing about this one.
  if (!start || start->ticks != startTicks_) return false;
  if (start->stopped) return true;
  // Where the hierarchies are mounted is read once: this is asked every poll of a clipboard guard.
  static const CgroupMounts mounts = [] {
    std::ifstream mountTable("/proc/self/mounts");
    return cgroupMountsFrom(mountTable);
  }();
  std::ifstream groups("/proc/" + std::to_string(pid_) + "/cgroup");
  return cgroupFrozen(groups, mounts);
}

bool ProcessApplication::isTerminalEmulator() const {
  return holdsPseudoTerminalMaster(pid_);
}

std::string ProcessApplication::programName() const {
  const std::string folder = "/proc/" + std::to_string(pid_);
  char target[4096];
  // readlink adds no terminating zero, so the path is built from the returned length.
  const ssize_t length = readlink((folder + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<std::size_t>(length));
    // A replaced executable reads "/usr/bin/name (deleted)".
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path.substr(path.rfind('/') + 1);
  }
  // The kernel cuts this name to 15 characters, so a long program name comes back shortened.
  std::ifstream comm(folder + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool ProcessApplication::loadsLibrary(std::string_view prefix) const {
  // Each mapping of a file names it by path as the last field of its line; a library is mapped
  // several times (text, data), any one tells.
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.rfind('/');
    // Only the file name is compared, from its start: "libfoo" matches "/usr/lib/libfoo.so.1" but
    // not "/opt/libfoo/other.so".
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(prefix))
      return true;
  }
  return false;
}

bool holdsPseudoTerminalMaster(pid_t pid) {
  if (pid <= 0) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    // Longer link targets are cut off, which does no harm: the names looked for are far shorter.
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view name(target, static_cast<std::size_t>(length));
    if (name == "/dev/ptmx" || name == "/dev/pts/ptmx") {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}

TerminationWatcher::TerminationWatcher() {
  // Made before the thread starts, since run() polls it from its first round.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

TerminationWatcher::~TerminationWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // The descriptors are closed only after the thread has ended, as it may be polling them until
  // then.
  thread_.join();
  for (auto& [id, watch] : watches_) close(watch.pidfd);
  close(wakeFd_);
}

void TerminationWatcher::wake() {
  // An eventfd takes eight-byte writes and adds them to its counter; a counter above zero makes
  // poll return.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

PlatformRegistration TerminationWatcher::watch(const std::shared_ptr<const ProcessApplication>& application,
                                               std::function<void()> handler) {
  // This first call runs on the caller's thread, with neither lock held.
  handler();
  if (!application || application->isTerminated()) return {};
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, application->processIdentifier(), 0));
  if (pidfd < 0) return {};
  // The identifier may have been reused between the look-up and pidfd_open: the pidfd then names
  // another run, whose end must not be reported as this one's.
  if (application->isTerminated()) {
    close(pidfd);
    handler();
    return {};
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    watches_.emplace(id, Watch{pidfd, application, std::move(handler)});
  }
  // The thread may be waiting on a list made before this watch; waking it makes it build a new
  // one.
  wake();
  return PlatformRegistration([this, id] {
    // Waits for a handler running on the watcher's thread, so none is still running once the
    // removal returns. The mutex is recursive so that a handler may remove a watch itself. The
    // registration keeps a plain pointer to the watcher and must be reset while the watcher lives.
    std::lock_guard callbacks(callbackMutex_);
    std::lock_guard lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    close(found->second.pidfd);
    watches_.erase(found);
  });
}

void TerminationWatcher::run() {
  for (;;) {
    // The eventfd is at index 0, so the pidfd at index i belongs to ids[i - 1].
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [id, watch] : watches_) {
        fds.push_back({watch.pidfd, POLLIN, 0});
        ids.push_back(id);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      // Reading sets the counter back to zero; otherwise every later poll would return at once.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t drained = read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t index = 1; index < fds.size(); ++index) {
      if (fds[index].revents == 0) continue;
      // Held from the look-up until the handler has returned, so that a removal cannot slip in
      // between the two.
      std::lock_guard callbacks(callbackMutex_);
      std::function<void()> handler;
      {
        std::lock_guard lock(mutex_);
        auto found = watches_.find(ids[index - 1]);
        // The watch was removed after the list was built.
        if (found == watches_.end()) continue;
        close(found->second.pidfd);
        found->second.application->markEnded();
        // Moved out so that it runs after mutex_ is released: a handler that adds or removes a
        // watch needs that lock, which is not recursive.
        handler = std::move(found->second.handler);
        watches_.erase(found);
      }
      handler();
    }
  }
}

}  // namespace glossweave::linux_desktop
