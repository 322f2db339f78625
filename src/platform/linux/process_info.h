#pragma once

// Facts about processes from /proc, and a watcher of their termination through pidfds.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/executor.h"
#include "platform/workspace.h"

namespace glossweave::linux_desktop {

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), whether
// it has already ended (a zombie) and whether it is stopped (by a job-control signal or a tracer).
// Empty when there is no such process.
struct ProcessStart {
  std::uint64_t ticks = 0;
  bool ended = false;
  bool stopped = false;
};
std::optional<ProcessStart> processStart(pid_t pid);
// The wall-clock time at which a process started, from its start ticks and the boot time.
std::optional<WallTime> launchDate(std::uint64_t startTicks);
// Whether the process holds the master side of a pseudo-terminal (an open /dev/ptmx): what a
// terminal emulator does, whether or not it is on the accessibility bus.
bool holdsPseudoTerminalMaster(pid_t pid);

// Where the control-group hierarchies are mounted, from a mount table (/proc/self/mounts): the v2
// (unified) one at /sys/fs/cgroup on a pure v2 system, at /sys/fs/cgroup/unified on a hybrid one;
// the v1 freezer usually at /sys/fs/cgroup/freezer. Empty where there is none.
struct CgroupMounts {
  std::string unified;
  std::string freezer;
};
CgroupMounts cgroupMountsFrom(std::istream& mountTable);
// Whether a process whose control groups are listed in `groups` (/proc/<pid>/cgroup) is frozen by
// the v1 or v2 freezer, the hierarchies being mounted at `mounts`.
bool cgroupFrozen(std::istream& groups, const CgroupMounts& mounts);

// One run of a process: the identifier together with its start time, so that a reused identifier
// is never taken for the same run.
class ProcessApplication final : public RunningApplication {
 public:
  // Empty when no process has that identifier.
  static std::shared_ptr<ProcessApplication> find(pid_t pid);

  std::int32_t processIdentifier() const override { return pid_; }
  std::optional<WallTime> launchDate() const override { return launchDate_; }
  bool isTerminated() const override;
  bool isStopped() const override;
  bool isTerminalEmulator() const override;
  // Its executable's file name, or the name the kernel keeps for it where that cannot be read.
  std::string programName() const override;
  bool loadsLibrary(std::string_view prefix) const override;
  std::uint64_t startTicks() const { return startTicks_; }
  // Its pidfd reported the end of the run: from then on it is terminated, whatever /proc shows at that
  // moment, so a termination handler never reads it as still running.
  void markEnded() const { ended_ = true; }

 private:
  ProcessApplication(pid_t pid, std::uint64_t ticks, std::optional<WallTime> launched)
      : pid_(pid), startTicks_(ticks), launchDate_(launched) {}
  pid_t pid_;
  std::uint64_t startTicks_;
  std::optional<WallTime> launchDate_;
  mutable std::atomic<bool> ended_{false};
};

// Watches processes for their end, one pidfd each, on a thread of its own.
class TerminationWatcher {
 public:
  TerminationWatcher();
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

  // Calls `handler` once at once and once more when the application's run ends (on the watcher's
  // thread). The handler is never called after the returned registration was reset.
  PlatformRegistration watch(const std::shared_ptr<const ProcessApplication>& application,
                             std::function<void()> handler);

 private:
  struct Watch {
    int pidfd = -1;
    std::shared_ptr<const ProcessApplication> application;
    std::function<void()> handler;
  };
  void run();
  void wake();

  std::recursive_mutex callbackMutex_;  // held while a handler runs, and while a watch is removed
  std::mutex mutex_;
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t nextId_ = 1;
  int wakeFd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace glossweave::linux_desktop
