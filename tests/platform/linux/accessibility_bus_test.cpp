// Whether a bus greets a new client in time, asked of real local sockets: one whose server answers the
// authentication's first line, one whose server never reads (the kernel still accepts the connection,
// as for a stopped bus daemon), and addresses that cannot be asked here.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/accessibility_bus.h"
#include "support/test_paths.h"

namespace glossweave::linux_desktop {
namespace {

using namespace std::chrono_literals;

// A listening socket at `path` (abstract when `abstract`); when `answering`, each client is told that
// only EXTERNAL is offered, as a D-Bus daemon answers a bare AUTH.
class LocalServer {
 public:
  LocalServer(const std::string& path, bool abstract, bool answering) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    ok_ =
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 4) == 0;
    if (ok_ && answering) serving_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char line[64];
      if (::recv(client, line, sizeof line, 0) > 0) {
        static constexpr char rejected[] = "REJECTED EXTERNAL\r\n";
        (void)::send(client, rejected, sizeof rejected - 1, MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  bool ok_ = false;
  std::thread serving_;
};

TEST(AccessibilityBusTest, OnlyABusThatAnswersItsFirstLineGreets) {
  testing::TemporaryDirectory folder;
  const std::string answering = (folder.path() / "answering").string();
  const std::string silent = (folder.path() / "silent-bus").string();
  const std::string abstract = "glossweave-test-" + std::to_string(::getpid());
  LocalServer answeringServer(answering, false, true);
  LocalServer silentServer(silent, false, false);
  LocalServer abstractServer(abstract, true, true);
  ASSERT_TRUE(answeringServer.ok() && silentServer.ok() && abstractServer.ok());

  struct Case {
    std::string address;
    bool greets;
  };
  const Case cases[] = {
      {"unix:path=" + answering + ",guid=0123456789abcdef", true},
      {"unix:abstract=" + abstract, true},
      // The path's "-" written as an escape, as D-Bus addresses may be.
      {"unix:path=" + (folder.path() / "silent%2dbus").string(), false},
      {"unix:path=" + silent, false},
      // The first entry that connects is asked.
      {"unix:path=" + (folder.path() / "none").string() + ";unix:path=" + silent, false},
      {"unix:path=" + (folder.path() / "none").string() + ";unix:path=" + answering, true},
      // Nothing that holds a client up: a socket that is not there, another transport.
      {"unix:path=" + (folder.path() / "none").string(), true},
      {"tcp:host=localhost,port=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(busGreetsBefore(c.address, began + 300ms), c.greets);
    // Never past the bound, however the server behaves.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
}

}  // namespace
}  // namespace glossweave::linux_desktop
