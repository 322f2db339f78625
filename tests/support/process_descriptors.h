#pragma once

// What a process has open, read from /proc, and a bounded real-time wait for conditions that other
// processes or threads make true.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace glossweave::testing {

// The open descriptors of `pid` with what each refers to ("socket:[123]", a path...).
std::map<int, std::string> openDescriptors(pid_t pid = ::getpid());

// The run state of `pid` as /proc tells it ("R", "S" asleep, "T" stopped, "Z" ended but not reaped),
// or nothing once it is gone.
std::string processState(pid_t pid);

// Sends SIGCONT to `pid` when it goes: a test that stops a process (SIGSTOP, or a program that stops
// itself) leaves it running whichever way the test ends, so that a failed check does not leave every
// later test with a program that answers nothing.
struct ResumedAtEnd {
  pid_t pid;
  explicit ResumedAtEnd(pid_t process) : pid(process) {}
  ResumedAtEnd(const ResumedAtEnd&) = delete;
  ResumedAtEnd& operator=(const ResumedAtEnd&) = delete;
  ~ResumedAtEnd();
};

// What `pid` inherited across its last exec: its descriptors once it has started and waits asleep, the
// libraries the dynamic loader held open while mapping them and the files the program read while
// starting being closed by then. For a program that sleeps once started. Waits at most a few seconds,
// then lists what is open.
std::map<int, std::string> inheritedDescriptors(pid_t pid);

// Whether a process of the group `group` still runs (a zombie waiting for its new parent does not
// count).
bool processGroupRuns(pid_t group);

// Whether descriptor `fd` of this process is closed when a program is executed.
bool isCloseOnExec(int fd);

// Checks `condition` every few milliseconds until it holds (true) or `limit` has passed (false).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace glossweave::testing
