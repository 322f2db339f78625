#include "platform/linux/helper_accessibility.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/worker_pool.h"
#include "platform/linux/accessibility_helper.h"
#include "platform/linux/accessibility_wire.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/linux_desktop_preferences.h"
#include "platform/linux/x11_desktop.h"

extern char** environ;

namespace glossweave::linux_desktop {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::Kind;
using wire::Operation;

namespace {

constexpr int kDefaultTimeoutMilliseconds = 800;  // libatspi's own default, as in the helper
// Beyond an element's time-out: the helper's own queue margin and the crossing both ways.
constexpr auto kCallMargin = 1000ms;
// Calls on no element (the switch, observers).
constexpr auto kPlainCallLimit = 2s;
constexpr auto kHelloLimit = 5s;
// A helper that ends this often within the window is not started again for a while: first a
// minute, then twice as long each time up to 16 minutes, until one has run for a window.
constexpr std::size_t kMostRestarts = 5;
constexpr auto kRestartWindow = 60s;
constexpr auto kRestartPause = 200ms;
constexpr auto kFirstBackOff = 60s;
constexpr int kMostBackOffDoublings = 4;
// Writing one frame may take this long before the helper counts as stuck.
constexpr auto kWriteLimit = 2s;
// A helper that said nothing for this long since the oldest call it has not answered was sent is
// stuck (every call is answered within its own, shorter bound).
constexpr auto kSilenceLimit = 5s;

// The texts of why accessibility is off, or failed for a moment (localisation keys).
constexpr const char* kHelperMissing = "permission.accessibility_helper_missing";
constexpr const char* kHelperEnding = "permission.accessibility_helper_ending";
constexpr const char* kHelperVersion = "permission.accessibility_helper_version";
constexpr const char* kHelperMixed = "permission.accessibility_helper_mixed";
constexpr const char* kBusWaiting = "permission.accessibility_bus_waiting";
constexpr const char* kHelperRestarted = "selection.helper_restarted_body";
constexpr const char* kHelperUnanswered = "selection.helper_unanswered_body";
constexpr const char* kHelperStarting = "selection.helper_starting_body";

std::string defaultProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "glossweave-accessibility";
  return (self.parent_path() / "glossweave-accessibility").string();
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown status";
}

struct Call {
  Clock::time_point sent = Clock::now();
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<std::string> payload;
  // For a call nobody waits for: run on the reading thread with the reply (nothing when it is lost).
  std::function<void(std::optional<std::string>)> then;
};

// A reply's fields, past its kind and call number.
wire::Reader replyReader(const std::string& payload) {
  wire::Reader reader(payload);
  reader.u8();
  reader.u64();
  return reader;
}

struct Registration {
  bool application = false;
  std::string notification;
};

}  // namespace

struct HelperElement final : AXElementHandle {
  std::weak_ptr<HelperAccessibility::Link> link;
  std::uint64_t generation = 0;
  wire::Element crossing;
  std::atomic<int> timeoutMilliseconds{0};  // 0: the default
  ~HelperElement() override;
};

struct HelperObserver final : AXObserverHandle {
  std::weak_ptr<HelperAccessibility::Link> link;
  std::int32_t pid = 0;
  AXObserverCallback callback;
  std::mutex mutex;
  ExecutorRef executor;
  std::shared_ptr<std::atomic<bool>> scheduled = std::make_shared<std::atomic<bool>>(false);
  // Where the helper keeps it: 0 until a helper made it.
  std::uint64_t generation = 0;
  std::uint64_t number = 0;
  // What a new helper must be told again; notifications on elements end with their helper.
  std::vector<Registration> applicationRegistrations;
  ~HelperObserver() override;
};

struct HelperAccessibility::Link : std::enable_shared_from_this<Link> {
  std::string program;

  mutable std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;
  pid_t pid = 0;
  std::uint64_t generation = 0;
  std::optional<HelperStatus> status;  // what the current helper said when it started
  bool stopping = false;
  // The program is ending: a helper that ends now is neither said to have ended nor started again.
  bool ending = false;
  // The first helper said how it started, or could not be started: until then accessibility is off
  // as "starting" (nothing waits for it but awaitStart()). When the first helper said so.
  bool started = false;
  std::optional<Clock::time_point> firstGreeting;
  // The last start failed (the file is missing or cannot run).
  bool spawnFailed = false;
  // No helper is started until the back-off's time has passed.
  bool backingOff = false;
  int backOffs = 0;
  // The helper speaks another version: none is started again in this run.
  bool mismatched = false;
  // The helper was ended for not answering; and why the last helper ended, said when deciding what
  // comes next.
  bool killedAsStuck = false;
  std::optional<std::string> endedBecause;
  // The helper was ended because the accessibility bus did not answer it.
  bool busUnanswered = false;
  // The current helper said how it started; and how many helpers in a row ended before they did
  // (by themselves, not ended as stuck): a helper file that cannot run.
  bool greeted = false;
  int earlyEnds = 0;
  Clock::time_point spawnedAt;
  // When a helper last ended, and when a call last went unanswered (nothing: never).
  std::optional<Clock::time_point> lastEnd;
  std::optional<Clock::time_point> lastUnanswered;
  // The sending time of the oldest call that went unanswered since the helper last said anything.
  std::optional<Clock::time_point> unansweredSince;
  std::function<void()> onRestart;
  std::optional<std::string> problem;
  std::map<std::uint64_t, std::shared_ptr<Call>> calls;
  std::uint64_t nextCall = 1;
  std::map<std::uint64_t, std::weak_ptr<HelperObserver>> observersByNumber;
  std::vector<std::weak_ptr<HelperObserver>> observers;
  std::deque<Clock::time_point> restarts;
  Clock::time_point lastHeard;
  std::mutex writeMutex;
  std::thread reader;

  // AT-SPI's switch is asked here: it needs no libatspi, so it answers also while the helper starts or
  // is gone. Its questions after the first go to a worker.
  AssistiveTechnologiesSwitch assistiveSwitch{[this](std::function<void()> job) {
    WorkerPool::shared().submit([self = shared_from_this(), job = std::move(job)] { job(); });
  }};

  // --- the helper's process ------------------------------------------------------------------

  // Starts a helper; the caller holds `mutex`. Its end of the socket becomes descriptor 3 there, and
  // nothing else of ours crosses.
  bool spawn() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return failStart(std::strerror(errno));
    // dup2 onto itself would keep close-on-exec: the child's end must not already be 3.
    if (pair[1] == 3) {
      const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 4);
      ::close(pair[1]);
      pair[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const std::string parent = std::to_string(::getpid());
    const std::string version = std::to_string(kHelperProtocolVersion);
    std::vector<char*> arguments{const_cast<char*>(program.c_str()), const_cast<char*>("3"),
                                 const_cast<char*>(parent.c_str()), const_cast<char*>(version.c_str()),
                                 nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
      ::close(pair[0]);
      return failStart(program + ": " + std::strerror(spawned));
    }
    fd = pair[0];
    pid = child;
    ++generation;
    status.reset();
    spawnFailed = false;
    killedAsStuck = false;
    greeted = false;
    unansweredSince.reset();
    lastHeard = spawnedAt = Clock::now();
    return true;
  }

  bool failStart(const std::string& why) {
    spawnFailed = true;
    started = true;
    problem = kHelperMissing;
    std::fprintf(stderr,
                 "glossweave: the accessibility helper could not be started (%s); reading selections "
                 "through accessibility is off until it can run: reinstall Glossweave\n",
                 why.c_str());
    changed.notify_all();
    return false;
  }

  // Starts the first helper and returns without waiting for it: until it said how it started,
  // accessibility is off as starting.
  void start() {
    {
      std::lock_guard lock(mutex);
      spawn();
    }
    reader = std::thread([this] { read(); });
  }

  // Waits until the first helper said how it started, at most until kHelloLimit after it was
  // started: once that has passed no question waits for it, however often asked (one that has not
  // greeted by then is ended as stuck).
  void awaitStart(std::unique_lock<std::mutex>& lock) {
    changed.wait_until(lock, spawnedAt + kHelloLimit, [&] { return started || stopping; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      changed.notify_all();
    }
    if (reader.joinable()) reader.join();
  }

  // The reading thread: replies, notifications and the helper's start and end.
  void read() {
    wire::FrameBuffer frames;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      int current = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        current = fd;
      }
      if (current < 0) {
        if (!restart()) break;
        frames = wire::FrameBuffer();
        continue;
      }
      pollfd entry{current, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 250);
      if (ready < 0 && errno != EINTR) {
        ended();
        continue;
      }
      if (ready == 0) {
        // A helper that has not said how it started within its bound is stuck, as one that stopped
        // answering: it is ended, and started again (or backed off) as such.
        std::lock_guard lock(mutex);
        if (!status && fd == current && Clock::now() - spawnedAt > kHelloLimit) killAsStuck();
        continue;
      }
      if (ready < 0) continue;
      const ssize_t count = ::recv(current, buffer.data(), buffer.size(), 0);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) {
        ended();
        continue;
      }
      {
        std::lock_guard lock(mutex);
        lastHeard = Clock::now();
        unansweredSince.reset();
      }
      frames.append(buffer.data(), static_cast<std::size_t>(count));
      while (std::optional<std::string> payload = frames.next()) handle(std::move(*payload));
      if (frames.broken()) kill();
    }
    std::lock_guard lock(mutex);
    failCalls(lock);
  }

  void handle(std::string payload) {
    wire::Reader reader(payload);
    const auto kind = static_cast<Kind>(reader.u8());
    if (kind == Kind::hello) {
      const auto said = static_cast<HelperStatus>(reader.u8());
      // A helper too old to name its version names none.
      const std::uint32_t version = reader.u32();
      const bool sameVersion =
          !reader.failed() && version == kHelperProtocolVersion && said != HelperStatus::versionMismatch;
      bool again = false;
      std::function<void()> restarted;
      {
        std::lock_guard lock(mutex);
        if (!started) firstGreeting = Clock::now();
        started = true;
        greeted = true;
        earlyEnds = 0;
        // Alive and waiting for the accessibility bus: not stuck. It says how it started once the
        // bus answers (or its own time-outs end the wait); what was watched meanwhile is watched
        // again then.
        const bool waitedForBus = status == HelperStatus::waitingForBus;
        if (!sameVersion) {
          mismatched = true;
          problem = kHelperVersion;
          std::fprintf(stderr,
                       "glossweave: the accessibility helper %s is of another version than this program "
                       "(it was updated while Glossweave ran); reading selections through accessibility "
                       "is off until Glossweave is started again\n",
                       program.c_str());
          // It ends once its end of the socket is closed; none is started again.
          if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        } else {
          status = said;
          if (said == HelperStatus::running) {
            problem.reset();
            again = generation > 1 || waitedForBus;
            restarted = onRestart;
            if (waitedForBus)
              std::fprintf(stderr, "glossweave: the accessibility bus answered; selections are read again\n");
          } else if (said == HelperStatus::busUnavailable && waitedForBus) {
            // The bus did not answer within the helper's own time-outs: another helper waits for it
            // again, so that accessibility comes back once the bus answers.
            problem = kBusWaiting;
            busUnanswered = true;
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
          } else if (said == HelperStatus::waitingForBus) {
            problem = kBusWaiting;
            std::fprintf(stderr,
                         "glossweave: the accessibility bus does not answer yet; the accessibility helper "
                         "waits for it\n");
          } else {
            problem = said == HelperStatus::busUnavailable ? "permission.accessibility_bus"
                                                           : "permission.accessibility_helper";
          }
        }
        changed.notify_all();
      }
      if (again) makeObserversAgain();
      // Told with no lock held: what it runs may call again.
      if (again && restarted) restarted();
    } else if (kind == Kind::reply) {
      const std::uint64_t number = reader.u64();
      std::shared_ptr<Call> call;
      {
        std::lock_guard lock(mutex);
        if (auto found = calls.find(number); found != calls.end()) {
          call = std::move(found->second);
          calls.erase(found);
        }
      }
      if (call) finish(*call, std::move(payload));
    } else if (kind == Kind::event) {
      const std::uint64_t number = reader.u64();
      const wire::Element crossed = reader.element();
      const std::string notification = reader.text();
      if (!reader.failed()) deliver(number, crossed, notification);
    }
  }

  static void finish(Call& call, std::optional<std::string> payload) {
    if (call.then) {
      call.then(std::move(payload));
      return;
    }
    std::lock_guard lock(call.mutex);
    call.payload = std::move(payload);
    call.finished = true;
    call.done.notify_all();
  }

  // Every call waiting on the helper is answered "cannot complete" (the caller holds `mutex`; calls
  // that answer on the reading thread are dropped).
  void failCalls(std::lock_guard<std::mutex>&) {
    auto lost = std::move(calls);
    calls.clear();
    for (auto& [number, call] : lost) {
      if (!call->then) finish(*call, std::nullopt);
    }
  }

  // The helper closed its end or broke the stream: it is reaped, and said to have ended unless the
  // program is stopping it.
  void ended() {
    pid_t child = 0;
    bool quiet = false;
    bool stuck = false;
    bool early = false;
    std::map<std::uint64_t, std::shared_ptr<Call>> lost;
    {
      // No write is under way on the descriptor when it is closed (its number may be reused).
      std::lock_guard writing(writeMutex);
      std::lock_guard lock(mutex);
      if (fd >= 0) ::close(fd);
      fd = -1;
      child = pid;
      pid = 0;
      status.reset();
      observersByNumber.clear();
      quiet = stopping || mismatched || ending;
      stuck = killedAsStuck;
      early = !greeted && !stuck;
      const auto now = Clock::now();
      if (child > 0 && !quiet) lastEnd = now;
      started = true;
      changed.notify_all();
      // One that ran for a whole window starts the back-off over.
      if (now - spawnedAt > kRestartWindow) backOffs = 0;
      lost = std::move(calls);
      calls.clear();
    }
    // Answered with no lock held: what runs then may call again.
    for (auto& [number, call] : lost) finish(*call, std::nullopt);
    if (child <= 0) return;
    int waitStatus = 0;
    const auto deadline = Clock::now() + 1s;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &waitStatus, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (reaped == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &waitStatus, 0);
    }
    if (quiet) return;
    std::lock_guard lock(mutex);
    // A helper that refuses this program's arguments before it says anything (status 2) is older than
    // the program: the installation is mixed (a downgrade, an upgrade half done). Starting it again
    // cannot help, and none is.
    if (early && reaped != 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 2) {
      mismatched = true;
      problem = kHelperMixed;
      std::fprintf(stderr,
                   "glossweave: the accessibility helper %s does not take this program's arguments: it is "
                   "of an older version than this program; reading selections through accessibility is "
                   "off: reinstall Glossweave\n",
                   program.c_str());
      changed.notify_all();
      return;
    }
    // Killed by another program (a signal that ends a process on request): its file ran, and
    // reinstalling mends nothing. Only an end of its own before it said anything tells of a damaged
    // file.
    const bool killedFromOutside = reaped != 0 && WIFSIGNALED(waitStatus) &&
                                   (WTERMSIG(waitStatus) == SIGKILL || WTERMSIG(waitStatus) == SIGTERM ||
                                    WTERMSIG(waitStatus) == SIGINT || WTERMSIG(waitStatus) == SIGHUP);
    earlyEnds = early && !killedFromOutside ? earlyEnds + 1 : 0;
    endedBecause = std::exchange(busUnanswered, false) ? "the accessibility bus did not answer it"
                   : stuck || reaped == 0              ? "it stopped answering"
                                                       : describeEnd(waitStatus);
  }

  // Starts the helper again: after a short pause, or after a back-off when it ended too often lately
  // or could not be started at all. False when none will run again (the program is stopping, or the
  // helper is of another version). Says on standard error what happens, once it is decided.
  bool restart() {
    std::unique_lock lock(mutex);
    if (stopping || mismatched || ending) return false;
    const auto now = Clock::now();
    while (!restarts.empty() && now - restarts.front() > kRestartWindow) restarts.pop_front();
    const std::string because = endedBecause.value_or("unknown status");
    const bool ended = endedBecause.has_value();
    endedBecause.reset();
    Clock::duration pause = kRestartPause;
    if (spawnFailed || restarts.size() >= kMostRestarts) {
      pause = kFirstBackOff * (1 << std::min(backOffs, kMostBackOffDoublings));
      ++backOffs;
      restarts.clear();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
      if (!spawnFailed && earlyEnds >= static_cast<int>(kMostRestarts)) {
        // It ends each time before it says anything: its file cannot run (damaged), which starting
        // it again does not mend.
        problem = kHelperMissing;
        std::fprintf(stderr,
                     "glossweave: the accessibility helper ended (%s) each time before it started; reading "
                     "selections through accessibility is off until it can run: reinstall Glossweave (it "
                     "is tried again in %lld s)\n",
                     because.c_str(), static_cast<long long>(seconds));
      } else if (!spawnFailed) {
        problem = kHelperEnding;
        std::fprintf(stderr,
                     "glossweave: the accessibility helper ended (%s) and keeps ending; reading "
                     "selections through accessibility is off, and it is started again in %lld s\n",
                     because.c_str(), static_cast<long long>(seconds));
      } else {
        std::fprintf(stderr, "glossweave: starting the accessibility helper is tried again in %lld s\n",
                     static_cast<long long>(seconds));
      }
      backingOff = true;
      changed.notify_all();
    } else if (ended) {
      std::fprintf(stderr, "glossweave: the accessibility helper ended (%s); starting it again\n",
                   because.c_str());
    }
    changed.wait_for(lock, pause, [&] { return stopping; });
    backingOff = false;
    if (stopping) return false;
    restarts.push_back(Clock::now());
    // A start that fails is decided about on the next turn.
    spawn();
    return true;
  }

  // Why a moment's failure since `since` was the helper's own (see Accessibility::passingFault).
  std::optional<std::string> passingFault(Clock::time_point since) const {
    std::lock_guard lock(mutex);
    // Off for longer (backing off, missing, another version): that is said as why it is off.
    if (stopping || backingOff || spawnFailed || mismatched) return std::nullopt;
    // The first helper had not said how it started yet, or only said so after `since`.
    if (!started || (firstGreeting && *firstGreeting >= since)) return kHelperStarting;
    // Ended and not started again yet, or started again and not yet said how: both are a restart
    // under way (the first helper's start is not: nothing ended before it).
    const bool restarting = (fd < 0 && started) || (fd >= 0 && !greeted && lastEnd.has_value());
    if (restarting || (lastEnd && *lastEnd >= since)) return kHelperRestarted;
    if (lastUnanswered && *lastUnanswered >= since) return kHelperUnanswered;
    return std::nullopt;
  }

  void kill() {
    std::lock_guard lock(mutex);
    if (pid > 0) ::kill(pid, SIGKILL);
  }

  // Ends a helper that does not answer; the caller holds `mutex`.
  void killAsStuck() {
    if (pid <= 0) return;
    killedAsStuck = true;
    ::kill(pid, SIGKILL);
  }

  // --- calls ---------------------------------------------------------------------------------

  // Writes one frame whole to the helper of `madeBy` within kWriteLimit; a helper that does not take
  // it in time is stuck and is ended (a part-written frame would break the stream).
  bool write(std::uint64_t madeBy, const std::string& frame) {
    std::lock_guard writing(writeMutex);
    int target = -1;
    {
      std::lock_guard lock(mutex);
      if (fd < 0 || generation != madeBy) return false;
      target = fd;
    }
    std::string_view rest(frame);
    const auto deadline = Clock::now() + kWriteLimit;
    while (!rest.empty()) {
      const ssize_t written = ::send(target, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written > 0) {
        rest.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{target, POLLOUT, 0};
        if (left > 0 && ::poll(&entry, 1, static_cast<int>(left)) > 0) continue;
      }
      if (rest.size() != frame.size()) kill();
      return false;
    }
    return true;
  }

  // Sends a request made by `fill` (after the call number and operation) to the current helper.
  // With `then`, returns at once and `then` gets the reply on the reading thread; otherwise waits
  // for the reply at most `limit`. Nothing when no helper runs or none answered.
  // With `forGeneration`, the request names elements of that helper: it is sent only while that
  // helper runs (checked where the call is registered, so no later helper can get it), and `stale`
  // says when it was not.
  std::optional<std::string> call(Operation operation, const std::function<void(wire::Writer&)>& fill,
                                  Clock::duration limit,
                                  std::function<void(std::optional<std::string>)> then = {},
                                  std::optional<std::uint64_t> forGeneration = std::nullopt,
                                  bool* stale = nullptr) {
    auto pending = std::make_shared<Call>();
    pending->then = std::move(then);
    std::uint64_t number = 0;
    std::uint64_t madeBy = 0;
    {
      std::lock_guard lock(mutex);
      if (forGeneration && *forGeneration != generation) {
        if (stale != nullptr) *stale = true;
        return std::nullopt;
      }
      if (fd < 0 || status != HelperStatus::running) return std::nullopt;
      number = nextCall++;
      calls.emplace(number, pending);
      madeBy = generation;
    }
    wire::Writer request(Kind::request);
    request.u64(number).u8(static_cast<std::uint8_t>(operation));
    if (fill) fill(request);
    if (!write(madeBy, std::move(request).finish())) {
      std::lock_guard lock(mutex);
      calls.erase(number);
      return std::nullopt;
    }
    if (pending->then) return std::nullopt;
    std::unique_lock lock(pending->mutex);
    if (pending->done.wait_for(lock, limit, [&] { return pending->finished; }))
      return std::move(pending->payload);
    lock.unlock();
    std::lock_guard linkLock(mutex);
    if (calls.erase(number) == 0 || generation != madeBy) return std::nullopt;  // its helper ended
    // Every call is answered within its own bound: this one was not. The helper is stuck once it
    // said nothing for kSilenceLimit since the oldest call it left unanswered was sent (not since it
    // last spoke, which after an idle while would count the idle time too).
    const auto now = Clock::now();
    lastUnanswered = now;
    Clock::time_point oldest = unansweredSince.value_or(pending->sent);
    for (const auto& [other, waiting] : calls) oldest = std::min(oldest, waiting->sent);
    oldest = std::min(oldest, pending->sent);
    unansweredSince = oldest;
    if (now - std::max(lastHeard, oldest) > kSilenceLimit) killAsStuck();
    return std::nullopt;
  }

  // A frame that needs no answer (releasing an element or an observer), for the helper that made it.
  void tell(std::uint64_t madeBy, Kind kind, std::uint64_t number) {
    wire::Writer frame(kind);
    frame.u64(number);
    write(madeBy, std::move(frame).finish());
  }

  std::uint64_t currentGeneration() const {
    std::lock_guard lock(mutex);
    return generation;
  }

  // Never waits: asked on the interface thread.
  bool running() const {
    std::lock_guard lock(mutex);
    return fd >= 0 && status == HelperStatus::running;
  }

  // --- elements and observers ----------------------------------------------------------------

  AXElement elementFrom(std::uint64_t madeBy, const wire::Element& crossed) {
    if (!crossed.application && crossed.number == 0) return nullptr;
    auto element = std::make_shared<HelperElement>();
    element->link = weak_from_this();
    element->generation = madeBy;
    element->crossing = crossed;
    element->crossing.timeoutMilliseconds = 0;
    return element;
  }

  void deliver(std::uint64_t number, const wire::Element& crossed, const std::string& notification) {
    std::shared_ptr<HelperObserver> observer;
    std::uint64_t madeBy = 0;
    {
      std::lock_guard lock(mutex);
      if (auto found = observersByNumber.find(number); found != observersByNumber.end())
        observer = found->second.lock();
      madeBy = generation;
    }
    if (!observer) return;
    AXElement element = elementFrom(madeBy, crossed);
    if (!element) return;
    ExecutorRef executor;
    std::shared_ptr<std::atomic<bool>> scheduled;
    {
      std::lock_guard lock(observer->mutex);
      executor = observer->executor;
      scheduled = observer->scheduled;
    }
    if (!scheduled->load()) return;
    // Checked again where it runs: nothing is delivered after unschedule() returned there.
    executor.post([observer, scheduled, element, notification] {
      if (scheduled->load()) observer->callback(element, notification);
    });
  }

  // Registers an observer with the helper that runs now; on the reading thread after a restart.
  void makeObserver(const std::shared_ptr<HelperObserver>& observer, bool wait) {
    const std::int32_t pid = observer->pid;
    auto made = [self = shared_from_this(), weak = std::weak_ptr<HelperObserver>(observer),
                 madeBy = currentGeneration()](std::optional<std::string> reply) {
      auto observer = weak.lock();
      if (!observer || !reply) return;
      wire::Reader reader = replyReader(*reply);
      const auto error = static_cast<AXError>(reader.i32());
      const std::uint64_t number = reader.u64();
      if (reader.failed() || error != AXError::success || number == 0) return;
      std::vector<Registration> registrations;
      {
        std::lock_guard lock(observer->mutex);
        observer->generation = madeBy;
        observer->number = number;
        registrations = observer->applicationRegistrations;
      }
      {
        std::lock_guard lock(self->mutex);
        if (self->generation != madeBy) return;
        self->observersByNumber[number] = observer;
      }
      for (const Registration& registration : registrations) {
        self->call(
            Operation::addNotification,
            [&](wire::Writer& request) {
              request.u64(number).element({0, observer->pid, true, {}, 0}).text(registration.notification);
            },
            kPlainCallLimit, [](std::optional<std::string>) {});
      }
    };
    auto fill = [pid](wire::Writer& request) { request.i32(pid); };
    if (wait) {
      made(call(Operation::createObserver, fill, kPlainCallLimit));
    } else {
      call(Operation::createObserver, fill, kPlainCallLimit, made);
    }
  }

  void makeObserversAgain() {
    std::vector<std::shared_ptr<HelperObserver>> alive;
    {
      std::lock_guard lock(mutex);
      std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
      for (auto& weak : observers)
        if (auto observer = weak.lock()) alive.push_back(std::move(observer));
    }
    for (auto& observer : alive) makeObserver(observer, /*wait=*/false);
  }
};

HelperElement::~HelperElement() {
  if (crossing.number == 0) return;
  if (auto owner = link.lock()) owner->tell(generation, Kind::release, crossing.number);
}

HelperObserver::~HelperObserver() {
  if (number == 0) return;
  if (auto owner = link.lock()) owner->tell(generation, Kind::dropObserver, number);
}

namespace {

HelperElement* asElement(const AXElement& element) {
  return dynamic_cast<HelperElement*>(element.get());
}

AtspiIdentity identityOf(const HelperElement& element) {
  return AtspiIdentity{element.crossing.pid, element.crossing.application, element.crossing.key};
}

Clock::duration limitOf(const HelperElement& element) {
  const int timeout = element.timeoutMilliseconds.load();
  return std::chrono::milliseconds(timeout > 0 ? timeout : kDefaultTimeoutMilliseconds) + kCallMargin;
}

}  // namespace

HelperAccessibility::HelperAccessibility(X11Desktop& desktop, std::string program)
    : desktop_(desktop), link_(std::make_shared<Link>()) {
  link_->program = program.empty() ? defaultProgram() : std::move(program);
  link_->start();
  // The handler runs on a worker that may outlive this object: it holds the link, not this.
  desktop_.setAccessibilitySettingsHandler([link = link_] { link->assistiveSwitch.turnOn(); });
}

HelperAccessibility::~HelperAccessibility() {
  desktop_.setAccessibilitySettingsHandler({});
  link_->stop();
}

bool HelperAccessibility::enable() {
  return link_->assistiveSwitch.turnOn();
}

std::optional<std::string> HelperAccessibility::problem() const {
  // Not waited for: the interface reads it.
  std::lock_guard lock(link_->mutex);
  return link_->problem;
}

bool HelperAccessibility::switchOn() {
  return link_->assistiveSwitch.last();
}

std::optional<std::string> HelperAccessibility::passingFault(std::chrono::steady_clock::time_point since) {
  return link_->passingFault(since);
}

void HelperAccessibility::setOnRestart(std::function<void()> handler) {
  std::lock_guard lock(link_->mutex);
  link_->onRestart = std::move(handler);
}

pid_t HelperAccessibility::helperProcess() const {
  std::lock_guard lock(link_->mutex);
  return link_->pid;
}

void HelperAccessibility::programEnding() {
  std::lock_guard lock(link_->mutex);
  link_->ending = true;
  link_->changed.notify_all();
}

void HelperAccessibility::awaitStart() {
  std::unique_lock lock(link_->mutex);
  link_->awaitStart(lock);
}

std::function<bool()> HelperAccessibility::startCheck() const {
  return [link = link_] {
    (void)link->assistiveSwitch.last();
    {
      std::unique_lock lock(link->mutex);
      link->awaitStart(lock);
    }
    return link->running() && link->assistiveSwitch.last();
  };
}

bool HelperAccessibility::isProcessTrusted() {
  // Without a running helper accessibility is off, whatever the session's switch says.
  if (!link_->running()) return false;
  return link_->assistiveSwitch.last();
}

AXElement HelperAccessibility::applicationElement(std::int32_t processIdentifier) {
  auto element = std::make_shared<HelperElement>();
  element->link = link_;
  element->crossing = {0, processIdentifier, true, {}, 0};
  return element;
}

AXError HelperAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
  HelperElement* helper = asElement(element);
  if (helper == nullptr || seconds < 0) return AXError::illegalArgument;
  helper->timeoutMilliseconds = seconds == 0 ? 0 : std::max(1, static_cast<int>(seconds * 1000));
  return AXError::success;
}

namespace {

// The crossing form of an element for the helper that runs now; nothing when its helper ended
// (an application element belongs to no helper).
std::optional<wire::Element> crossingFor(const HelperElement& element, std::uint64_t current) {
  if (!element.crossing.application && element.generation != current) return std::nullopt;
  wire::Element crossing = element.crossing;
  crossing.timeoutMilliseconds = element.timeoutMilliseconds.load();
  return crossing;
}

}  // namespace

std::optional<bool> HelperAccessibility::isRegistered(std::int32_t processIdentifier) {
  if (processIdentifier <= 0 || !isProcessTrusted()) return std::nullopt;
  const auto reply = link_->call(
      Operation::isRegistered, [&](wire::Writer& request) { request.i32(processIdentifier); },
      std::chrono::milliseconds(kDefaultTimeoutMilliseconds) + kCallMargin);
  if (!reply) return std::nullopt;
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  const bool registered = reader.boolean();
  if (reader.failed() || error != AXError::success) return std::nullopt;
  return registered;
}

AXResult<AXValue> HelperAccessibility::copyAttribute(const AXElement& element, AXAttribute attribute) {
  HelperElement* helper = asElement(element);
  if (helper == nullptr) return std::unexpected(AXError::illegalArgument);
  if (!isProcessTrusted()) return std::unexpected(AXError::apiDisabled);
  const std::uint64_t current = link_->currentGeneration();
  const auto crossing = crossingFor(*helper, current);
  if (!crossing) return std::unexpected(AXError::invalidUIElement);
  bool stale = false;
  const auto reply = link_->call(
      Operation::copyAttribute,
      [&](wire::Writer& request) { request.element(*crossing).i32(static_cast<std::int32_t>(attribute)); },
      limitOf(*helper), {}, current, &stale);
  if (stale) return std::unexpected(AXError::invalidUIElement);
  if (!reply) return std::unexpected(AXError::cannotComplete);
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  if (reader.failed()) return std::unexpected(AXError::cannotComplete);
  if (error != AXError::success) return std::unexpected(error);
  AXValue value =
      reader.value([&](const wire::Element& crossed) { return link_->elementFrom(current, crossed); });
  if (reader.failed()) return std::unexpected(AXError::cannotComplete);
  return value;
}

AXResult<bool> HelperAccessibility::isAttributeSettable(const AXElement& element, AXAttribute attribute) {
  HelperElement* helper = asElement(element);
  if (helper == nullptr) return std::unexpected(AXError::illegalArgument);
  if (!isProcessTrusted()) return std::unexpected(AXError::apiDisabled);
  const std::uint64_t current = link_->currentGeneration();
  const auto crossing = crossingFor(*helper, current);
  if (!crossing) return std::unexpected(AXError::invalidUIElement);
  bool stale = false;
  const auto reply = link_->call(
      Operation::isAttributeSettable,
      [&](wire::Writer& request) { request.element(*crossing).i32(static_cast<std::int32_t>(attribute)); },
      limitOf(*helper), {}, current, &stale);
  if (stale) return std::unexpected(AXError::invalidUIElement);
  if (!reply) return std::unexpected(AXError::cannotComplete);
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  const bool settable = reader.boolean();
  if (reader.failed()) return std::unexpected(AXError::cannotComplete);
  if (error != AXError::success) return std::unexpected(error);
  return settable;
}

AXError HelperAccessibility::setAttribute(const AXElement& element, AXAttribute attribute,
                                          const AXValue& value) {
  HelperElement* helper = asElement(element);
  if (helper == nullptr) return AXError::illegalArgument;
  // Switching accessibility on is the one write allowed while it is off.
  if (attribute == AXAttribute::manualAccessibility) {
    const bool* on = value.get<bool>();
    if (on == nullptr) return AXError::illegalArgument;
    return !*on || enable() ? AXError::success : AXError::cannotComplete;
  }
  if (!isProcessTrusted()) return AXError::apiDisabled;
  const std::uint64_t current = link_->currentGeneration();
  const auto crossing = crossingFor(*helper, current);
  if (!crossing) return AXError::invalidUIElement;
  bool stale = false;
  const auto reply = link_->call(
      Operation::setAttribute,
      [&](wire::Writer& request) {
        request.element(*crossing).i32(static_cast<std::int32_t>(attribute));
        request.value(value, [&](const AXElement& item) -> wire::Element {
          const HelperElement* inner = asElement(item);
          const auto crossed = inner != nullptr ? crossingFor(*inner, current) : std::nullopt;
          if (!crossed) stale = true;
          return crossed.value_or(wire::Element{});
        });
      },
      limitOf(*helper), {}, current, &stale);
  if (stale) return AXError::invalidUIElement;
  if (!reply) return AXError::cannotComplete;
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  return reader.failed() ? AXError::cannotComplete : error;
}

AXError HelperAccessibility::performAction(const AXElement& element, AXAction action) {
  HelperElement* helper = asElement(element);
  if (helper == nullptr) return AXError::illegalArgument;
  if (!isProcessTrusted()) return AXError::apiDisabled;
  const std::uint64_t current = link_->currentGeneration();
  const auto crossing = crossingFor(*helper, current);
  if (!crossing) return AXError::invalidUIElement;
  bool stale = false;
  const auto reply = link_->call(
      Operation::performAction,
      [&](wire::Writer& request) { request.element(*crossing).i32(static_cast<std::int32_t>(action)); },
      limitOf(*helper), {}, current, &stale);
  if (stale) return AXError::invalidUIElement;
  if (!reply) return AXError::cannotComplete;
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  return reader.failed() ? AXError::cannotComplete : error;
}

AXResult<std::int32_t> HelperAccessibility::processIdentifier(const AXElement& element) {
  const HelperElement* helper = asElement(element);
  if (helper == nullptr) return std::unexpected(AXError::illegalArgument);
  if (helper->crossing.pid <= 0) return std::unexpected(AXError::invalidUIElement);
  return helper->crossing.pid;
}

bool HelperAccessibility::sameElement(const AXElement& a, const AXElement& b) {
  const HelperElement* first = asElement(a);
  const HelperElement* second = asElement(b);
  if (first == nullptr || second == nullptr) return false;
  // Elements of two helpers are never the same: whatever was bound to the older one is made again.
  if (!first->crossing.application && !second->crossing.application &&
      first->generation != second->generation)
    return false;
  return sameAtspiElement(identityOf(*first), identityOf(*second));
}

AXResult<AXObserver> HelperAccessibility::createObserver(std::int32_t processIdentifier,
                                                         AXObserverCallback callback) {
  if (processIdentifier <= 0) return std::unexpected(AXError::illegalArgument);
  auto observer = std::make_shared<HelperObserver>();
  observer->link = link_;
  observer->pid = processIdentifier;
  observer->callback = std::move(callback);
  {
    std::lock_guard lock(link_->mutex);
    link_->observers.push_back(observer);
  }
  // Made in the helper now when one runs; a helper started later makes it then.
  link_->makeObserver(observer, /*wait=*/true);
  return AXObserver(observer);
}

AXError HelperAccessibility::addNotification(const AXObserver& observer, const AXElement& element,
                                             std::string_view notification) {
  auto* handle = dynamic_cast<HelperObserver*>(observer.get());
  const HelperElement* helper = asElement(element);
  if (handle == nullptr) return AXError::invalidUIElementObserver;
  if (helper == nullptr) return AXError::illegalArgument;
  if (!isKnownAtspiNotification(notification)) return AXError::notificationUnsupported;
  const std::uint64_t current = link_->currentGeneration();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(handle->mutex);
    if (handle->generation == current) number = handle->number;
  }
  const auto crossing = crossingFor(*helper, current);
  if (!crossing) return AXError::invalidUIElement;
  if (number == 0) return AXError::cannotComplete;
  bool stale = false;
  const auto reply = link_->call(
      Operation::addNotification,
      [&](wire::Writer& request) { request.u64(number).element(*crossing).text(notification); },
      kPlainCallLimit, {}, current, &stale);
  if (stale) return AXError::invalidUIElement;
  if (!reply) return AXError::cannotComplete;
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  if (reader.failed()) return AXError::cannotComplete;
  if (error == AXError::success && helper->crossing.application) {
    std::lock_guard lock(handle->mutex);
    handle->applicationRegistrations.push_back({true, std::string(notification)});
  }
  return error;
}

AXError HelperAccessibility::removeNotification(const AXObserver& observer, const AXElement& element,
                                                std::string_view notification) {
  auto* handle = dynamic_cast<HelperObserver*>(observer.get());
  const HelperElement* helper = asElement(element);
  if (handle == nullptr) return AXError::invalidUIElementObserver;
  if (helper == nullptr) return AXError::illegalArgument;
  if (helper->crossing.application) {
    std::lock_guard lock(handle->mutex);
    std::erase_if(handle->applicationRegistrations, [&](const Registration& registration) {
      return registration.notification == notification;
    });
  }
  const std::uint64_t current = link_->currentGeneration();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(handle->mutex);
    if (handle->generation == current) number = handle->number;
  }
  const auto crossing = crossingFor(*helper, current);
  if (!crossing || number == 0) return AXError::notificationNotRegistered;
  bool stale = false;
  const auto reply = link_->call(
      Operation::removeNotification,
      [&](wire::Writer& request) { request.u64(number).element(*crossing).text(notification); },
      kPlainCallLimit, {}, current, &stale);
  if (stale) return AXError::notificationNotRegistered;
  if (!reply) return AXError::cannotComplete;
  wire::Reader reader = replyReader(*reply);
  const auto error = static_cast<AXError>(reader.i32());
  return reader.failed() ? AXError::cannotComplete : error;
}

void HelperAccessibility::schedule(const AXObserver& observer, ExecutorRef executor) {
  auto* handle = dynamic_cast<HelperObserver*>(observer.get());
  if (handle == nullptr) return;
  std::lock_guard lock(handle->mutex);
  handle->executor = std::move(executor);
  handle->scheduled->store(true);
}

void HelperAccessibility::unschedule(const AXObserver& observer) {
  auto* handle = dynamic_cast<HelperObserver*>(observer.get());
  if (handle == nullptr) return;
  std::lock_guard lock(handle->mutex);
  handle->scheduled->store(false);
}

}  // namespace glossweave::linux_desktop
