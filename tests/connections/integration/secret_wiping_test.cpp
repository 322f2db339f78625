// A key typed for a provider and refused by its service leaves nothing behind: after the failed connect
// (the coordinator, the registry's runtime, the request, libcurl, a real loopback socket) the key's bytes
// are in no memory of the process that a core dump would hold, freed memory included (see
// support/dumpable_memory.h; the test keeps its own copy of the key in pages left out of dumps).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "base/manual_executor.h"
#include "base/secret_memory.h"
#include "connections/coordinator/coordinator_fakes.h"
#include "connections/provider_coordinator.h"
#include "connections/provider_registry.h"
#include "connections/user_defaults.h"
#include "providers/transport/curl_translation_transport.h"
#include "support/dumpable_memory.h"
#include "support/loopback_https_server.h"
#include "support/tls_test_certificates.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::inDumpableMemory;

// A secret made at run time, so that it is nowhere in the program's own data, and kept only in pages
// left out of dumps.
std::unique_ptr<SecretString> randomKey() {
  std::array<char, 9 + 64> text{};
  std::memcpy(text.data(), "sk-or-v1-", 9);
  std::random_device random;
  for (std::size_t i = 9; i < text.size(); ++i) text[i] = "0123456789abcdef"[random() % 16];
  auto key = std::make_unique<SecretString>(std::string_view(text.data(), text.size()));
  wipeSecret(text.data(), text.size());
  return key;
}

Task<std::string> noToken() {
  co_return std::string();
}

// A loopback HTTP service that refuses every key: it reads one request head into a buffer that it wipes,
// and answers 401.
class RefusingService {
 public:
  RefusingService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingService() {
    stopped_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopped_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::array<char, 16384> head{};
      std::size_t received = 0;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (received < head.size() && std::chrono::steady_clock::now() < deadline &&
             std::string_view(head.data(), received).find("\r\n\r\n") == std::string_view::npos) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(client, head.data() + received, head.size() - received, 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
      }
      wipeSecret(head.data(), head.size());
      ++requests_;
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
          "Connection: close\r\n\r\n{\"error\":{\"code\":401,\"message\":\"No auth provided\"}}";
      [[maybe_unused]] const auto sent = ::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_ = false;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

// Connects OpenRouter with `key` against a service at `origin` that refuses it, through the real
// coordinator, registry and transport, and checks that the connect failed after the key reached it.
void connectRefusedKey(std::string_view key, const std::string& origin,
                       std::shared_ptr<CurlTranslationTransport> transport) {
  ManualExecutor executor;
  executor.setWallTime(std::chrono::system_clock::now());
  InMemoryUserDefaults defaults;
  auto registry = ProviderRegistry::make(
      executor, [] { return noToken(); },
      ProviderServices{.openRouterOrigin = origin, .openRouterTransport = transport});
  ProviderConnectionStore store(executor, registry->descriptors(), &defaults);
  testing::FakeKeychain keychain;
  ProviderCoordinator coordinator(executor, store, *registry, std::make_shared<testing::FakeAppSession>(),
                                  std::make_shared<testing::FakeOpenRouterAuthorizing>(), keychain.factory(),
                                  &defaults, [](const std::string&) {});
  coordinator.connectKey(key, ProviderKind::openRouter);
  ASSERT_TRUE(executor.runUntil(
      [&] {
        const ProviderConnection& connection = store.connection(ProviderKind::openRouter);
        return !connection.isConnecting() && !connection.isCommitting();
      },
      30s));
  EXPECT_TRUE(store.connection(ProviderKind::openRouter).error());
  EXPECT_FALSE(store.connection(ProviderKind::openRouter).hasEstablishedIdentity());
  EXPECT_TRUE(keychain.keys.empty());
  coordinator.shutdown();
  executor.runUntilIdle();
}

TEST(SecretWipingTest, AKeyRefusedByTheServiceLeavesNoCopyInDumpableMemory) {
  const std::unique_ptr<SecretString> key = randomKey();
  // The random tail: a freed block may lose its first bytes to the allocator's own bookkeeping.
  const std::string_view tail = key->view().substr(key->view().size() - 40);
  ASSERT_TRUE(key->isExcludedFromDumps());
  ASSERT_FALSE(inDumpableMemory(tail));

  // The scan does see freed memory: an unwiped copy of another secret, freed, is found. The copy ends a
  // block of a size that the scan's own allocations never ask for, so that the allocator does not hand
  // it out again (and overwrite it) before the scan reads it.
  {
    const std::unique_ptr<SecretString> other = randomKey();
    constexpr std::size_t kBlock = 1000;
    auto* copy = new char[kBlock];
    std::memcpy(copy + kBlock - other->view().size(), other->view().data(), other->view().size());
    asm volatile("" : : "r"(copy) : "memory");  // the copy is really made
    delete[] copy;
    EXPECT_TRUE(inDumpableMemory(other->view().substr(other->view().size() - 40)));
  }

  RefusingService service;
  connectRefusedKey(key->view(), service.origin(), std::make_shared<CurlTranslationTransport>());
  EXPECT_GE(service.requests(), 1) << "the key never reached the service";
  EXPECT_FALSE(inDumpableMemory(tail)) << "a copy of the refused key outlived the connect";
}

// The same over HTTPS with a service that offers HTTP/2 by ALPN, as the providers' services do. The
// service runs in a child process, so that what its TLS and HTTP/2 buffers keep of the key is honestly
// outside the process examined; it answers every key check with 401.
TEST(SecretWipingTest, AKeyRefusedByAServiceOfferingHttp2LeavesNoCopyInDumpableMemory) {
  const std::unique_ptr<SecretString> key = randomKey();
  const std::string_view tail = key->view().substr(key->view().size() - 40);
  // Made before the fork, so that both processes use one authority and the test owns its files.
  const std::string caFile = testing::TlsTestCertificates::shared().caFile().string();
  int origins[2], control[2];
  ASSERT_EQ(::pipe2(origins, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(origins[0]);
    ::close(control[1]);
    {
      testing::LoopbackHttpsServer service({.offerHttp2 = true});
      service.on(
          "GET", "/api/v1/key",
          testing::ScriptedResponse::text(401, R"({"error":{"code":401,"message":"No auth provided"}})"));
      const std::string origin = service.origin() + "\n";
      [[maybe_unused]] const auto sent = ::write(origins[1], origin.data(), origin.size());
      pollfd closed{control[0], POLLIN, 0};
      ::poll(&closed, 1, 120'000);
      const std::string count = std::to_string(service.requests().size()) + " " +
                                (service.requests().empty() ? "" : service.requests()[0].protocol) + "\n";
      [[maybe_unused]] const auto reported = ::write(origins[1], count.data(), count.size());
    }
    ::_exit(0);
  }
  ::close(origins[1]);
  ::close(control[0]);
  auto readLine = [fd = origins[0]] {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  const std::string origin = readLine();
  ASSERT_TRUE(origin.starts_with("https://")) << "the service did not start";

  connectRefusedKey(key->view(), origin,
                    std::make_shared<CurlTranslationTransport>(CurlTranslationTransport::Options{
                        .extraCACertificateFile = caFile, .trustsSystemAuthorities = false}));
  ::close(control[1]);
  const std::string served = readLine();
  ::close(origins[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(served.starts_with("1 ")) << "the key never reached the service: " << served;
  EXPECT_FALSE(inDumpableMemory(tail)) << "a copy of the refused key outlived the connect (" << served << ")";
}

}  // namespace
}  // namespace glossweave
