#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connections/user_defaults.h"

namespace glossweave {

namespace {

// The one request a second start sends; nothing else is ever read. The program answers it with
// kShowSettingsAnswer once it took it.
constexpr std::string_view kShowSettingsRequest = "glossweave show-settings\n";
constexpr std::string_view kShowSettingsAnswer = "ok\n";
constexpr const char* kSocketName = "glossweave.socket";
// Connections waiting for their request at one time; more are closed at once.
constexpr std::size_t kMaximumPendingRequests = 4;
constexpr int kRequestDeadlineMilliseconds = 1000;

std::string failure(const std::filesystem::path& path, const char* what) {
  return path.string() + ": " + what + " (" + std::strerror(errno) + ")";
}

// The socket's address. A settings folder too deep for a socket address is reached through the
// descriptor `folder` of it instead.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& folder, int folderDescriptor) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / kSocketName).string();
  if (path.size() >= sizeof(address.sun_path)) {
    if (folderDescriptor < 0) return std::nullopt;
    path = "/proc/self/fd/" + std::to_string(folderDescriptor) + "/" + kSocketName;
  }
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether a process holds the lock file in `directory` (the settings folder).
bool lockIsHeld(int directory) {
  const int fd = ::openat(directory, "glossweave.lock", O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of the lock if it was taken here
  return held;
}

// Sends the request on a connected socket, once, and waits for the answer until `deadline`: whether
// the program took it.
bool requestAnswered(int fd, std::chrono::steady_clock::time_point deadline) {
  if (::send(fd, kShowSettingsRequest.data(), kShowSettingsRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kShowSettingsRequest.size()))
    return false;
  std::string answer;
  while (answer.size() < kShowSettingsAnswer.size()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::array<char, 8> buffer{};
    const ssize_t got = ::recv(fd, buffer.data(), kShowSettingsAnswer.size() - answer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Closed with the request unread (the socket is reset): the program dropped it, all its slots
    // being taken. Closed in order after it read the whole request, without a word: an older
    // Glossweave, which answers nothing and shows its settings all the same. Asking it again would
    // only show them again.
    if (got == 0) return answer.empty();
    if (got < 0) return false;
    answer.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return answer == kShowSettingsAnswer;
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(std::optional<std::filesystem::path> folder) {
  const std::filesystem::path place = folder.value_or(FileUserDefaults::standardFile().parent_path());
  std::error_code ignored;
  std::filesystem::create_directories(place.parent_path(), ignored);
  if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST)
    return SingleInstanceLock(-1, place, failure(place, "cannot create the settings folder"));
  // Every check and change goes through one open descriptor, so the folder cannot be swapped between them.
  const int directory = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return SingleInstanceLock(-1, place, failure(place, "cannot open the settings folder"));
  struct stat info {};
  if (::fstat(directory, &info) != 0) {
    std::string problem = failure(place, "cannot read the settings folder");
    ::close(directory);
    return SingleInstanceLock(-1, place, std::move(problem));
  }
  if (info.st_uid != ::getuid()) {
    ::close(directory);
    return SingleInstanceLock(-1, place, place.string() + ": the settings folder belongs to another user");
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(directory, 0700) != 0) {
    std::string problem = failure(place, "cannot make the settings folder private");
    ::close(directory);
    return SingleInstanceLock(-1, place, std::move(problem));
  }
  const int fd = ::openat(directory, "glossweave.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int openError = errno;
  ::close(directory);
  errno = openError;
  const std::filesystem::path file = place / "glossweave.lock";
  if (fd < 0) return SingleInstanceLock(-1, place, failure(file, "cannot open the lock file"));
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return SingleInstanceLock(-1, place, file.string() + ": the lock file is not this user's own file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    std::string problem = failure(file, "cannot lock");
    ::close(fd);
    if (held) return std::nullopt;
    return SingleInstanceLock(-1, place, std::move(problem));
  }
  return SingleInstanceLock(fd, place, {});
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool SingleInstanceLock::askToShowSettings(std::optional<std::filesystem::path> folder,
                                           std::chrono::milliseconds patience) {
  const std::filesystem::path place = folder.value_or(FileUserDefaults::standardFile().parent_path());
  const int directory = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool delivered = false;
  for (;;) {
    // Only a socket of this user's own, in a folder of this user's own, is asked.
    struct stat info {};
    const bool ownFolder = ::fstat(directory, &info) == 0 && info.st_uid == ::getuid();
    const bool ownSocket = ownFolder && ::fstatat(directory, kSocketName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
    if (!ownFolder) break;
    if (ownSocket) {
      const auto address = socketAddress(place, directory);
      if (!address) break;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      const bool connected =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
      delivered = connected && requestAnswered(fd, deadline);
      ::close(fd);
      if (delivered) break;
    }
    // Nobody to answer once the lock is free: the program ended (or never got as far as its socket).
    if (!lockIsHeld(directory)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(directory);
  return delivered;
}

// One connection waiting for its request.
struct PendingRequest {
  int fd = -1;
  std::string received;
  std::unique_ptr<QSocketNotifier> readable;
  std::unique_ptr<QTimer> deadline;
};

struct SecondStartListener::State {
  int directory = -1;
  int listening = -1;
  std::function<void()> onShowSettings;
  std::unique_ptr<QSocketNotifier> incoming;
  std::vector<std::unique_ptr<PendingRequest>> pending;

  ~State() {
    for (auto& request : pending) ::close(request->fd);
    pending.clear();
    incoming.reset();
    if (listening >= 0) {
      ::close(listening);
      ::unlinkat(directory, kSocketName, 0);
    }
    if (directory >= 0) ::close(directory);
  }

  void drop(PendingRequest* request) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->get() != request) continue;
      // The notifier or timer that reported may be the one going: silenced now, destroyed once control
      // is back in the loop.
      request->readable->setEnabled(false);
      request->deadline->stop();
      for (QObject* object : {static_cast<QObject*>(request->readable.release()),
                              static_cast<QObject*>(request->deadline.release())}) {
        QObject::disconnect(object, nullptr, nullptr, nullptr);
        object->deleteLater();
      }
      ::close(request->fd);
      pending.erase(it);
      return;
    }
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred peer{};
      socklen_t length = sizeof(peer);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid() ||
          pending.size() >= kMaximumPendingRequests) {
        ::close(fd);
        continue;
      }
      auto request = std::make_unique<PendingRequest>();
      PendingRequest* raw = request.get();
      request->fd = fd;
      request->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      QObject::connect(request->readable.get(), &QSocketNotifier::activated, [this, raw] { read(raw); });
      request->deadline = std::make_unique<QTimer>();
      request->deadline->setSingleShot(true);
      QObject::connect(request->deadline.get(), &QTimer::timeout, [this, raw] { drop(raw); });
      request->deadline->start(kRequestDeadlineMilliseconds);
      pending.push_back(std::move(request));
      read(raw);
    }
  }

  void read(PendingRequest* request) {
    // Never more than the rest of the one request is read.
    std::array<char, kShowSettingsRequest.size()> buffer{};
    const std::size_t wanted = kShowSettingsRequest.size() - request->received.size();
    const ssize_t got = ::recv(request->fd, buffer.data(), wanted, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) return drop(request);
    request->received.append(buffer.data(), static_cast<std::size_t>(got));
    if (!kShowSettingsRequest.starts_with(request->received)) return drop(request);
    if (request->received.size() < kShowSettingsRequest.size()) return;
    // Said before the window shows: the second start waits for it, not for the window.
    [[maybe_unused]] const ssize_t said = ::send(request->fd, kShowSettingsAnswer.data(),
                                                 kShowSettingsAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    drop(request);
    if (onShowSettings) onShowSettings();
  }
};

SecondStartListener::SecondStartListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

SecondStartListener::~SecondStartListener() = default;

std::unique_ptr<SecondStartListener> SecondStartListener::listen(const SingleInstanceLock& lock,
                                                                 std::function<void()> onShowSettings,
                                                                 std::string* problem) {
  auto fail = [&](std::string why) -> std::unique_ptr<SecondStartListener> {
    if (problem) *problem = std::move(why);
    return nullptr;
  };
  if (!lock.guards()) return fail("the settings folder is not locked");
  auto state = std::make_unique<State>();
  state->onShowSettings = std::move(onShowSettings);
  state->directory = ::open(lock.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state->directory < 0) return fail(failure(lock.folder(), "cannot open the settings folder"));
  const auto address = socketAddress(lock.folder(), state->directory);
  if (!address) return fail(lock.folder().string() + ": no socket address for the settings folder");
  // The lock is ours: a socket left by an earlier run that ended without cleaning up is stale.
  ::unlinkat(state->directory, kSocketName, 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(failure(lock.folder(), "cannot make a socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    std::string why = failure(lock.folder() / kSocketName, "cannot bind");
    ::close(fd);
    return fail(std::move(why));
  }
  state->listening = fd;
  ::fchmodat(state->directory, kSocketName, 0600, 0);
  if (::listen(fd, static_cast<int>(kMaximumPendingRequests)) != 0)
    return fail(failure(lock.folder() / kSocketName, "cannot listen"));
  State* raw = state.get();
  state->incoming = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(state->incoming.get(), &QSocketNotifier::activated, [raw] { raw->accept(); });
  return std::unique_ptr<SecondStartListener>(new SecondStartListener(std::move(state)));
}

}  // namespace glossweave
