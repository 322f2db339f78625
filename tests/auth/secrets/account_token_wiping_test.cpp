// Account tokens leave nothing behind: while a ChatGPT account is signed in, its tokens are kept out
// of dumps; after the sign-in, a refresh, the use of an access token and the sign-out, and after an
// OpenRouter key exchange whose key the caller has used, none of the issued tokens and keys is in
// memory of the process that a core dump would hold, freed memory and stacks included (see
// support/dumpable_memory.h).
//
// The identity provider and the key endpoint are the tests' loopback services, but they run in a child
// process of their own: what a server keeps of the tokens it issues (its state, its records of requests,
// its TLS buffers) is then honestly outside the process examined. The child reports every token it
// issues through a pipe, which the test reads into pages left out of dumps once the flows are over.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/chatgpt_session.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/openrouter_key_exchange.h"
#include "base/manual_executor.h"
#include "base/secret_memory.h"
#include "support/dumpable_memory.h"
#include "support/fake_identity_provider.h"
#include "support/loopback_https_server.h"
#include "support/run_task.h"
#include "support/tls_test_certificates.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::decodeForm;
using testing::FakeIdentityProvider;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::ResponseWriter;
using testing::TlsTestCertificates;
using testing::whereInDumpableMemory;

constexpr const char* kResource = "https://api.example/v1";

std::string randomHex(std::size_t length) {
  std::random_device random;
  std::string text(length, '0');
  for (char& c : text) c = "0123456789abcdef"[random() % 16];
  return text;
}

void writeLine(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
}

// The child: the identity provider (whose access tokens are refreshed at once: they live 30 s, less
// than the session's refresh margin) and the OpenRouter key endpoint, until the parent closes `control`.
[[noreturn]] void serveAccounts(int reports, int control) {
  {
    // Both offer HTTP/2 by ALPN, as the real services do: a client that takes it hands its tokens to
    // nghttp2's buffers, which are freed unwiped.
    FakeIdentityProvider identityProvider({.offerHttp2 = true});
    identityProvider.setAccessTokenLifetime(30s);
    identityProvider.setTokenTail([] { return randomHex(48); });
    identityProvider.setIssuedTokenObserver([reports](std::string_view token) { writeLine(reports, token); });
    LoopbackHttpsServer openRouter({.offerHttp2 = true});
    openRouter.on("POST", "/api/v1/auth/keys", [reports](const RecordedRequest&, ResponseWriter& writer) {
      const std::string key = "sk-or-v1-" + randomHex(64);
      writeLine(reports, key);
      const std::string body = R"({"key":")" + key + R"(","user_id":"user-1"})";
      writer.sendHead(
          200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
      writer.write(body);
    });
    writeLine(reports, identityProvider.issuer() + " " + openRouter.origin());
    pollfd closed{control, POLLIN, 0};
    ::poll(&closed, 1, 120'000);
    openRouter.stop();
  }
  ::close(reports);
  ::_exit(0);
}

// The account services in a child process.
class AccountServices {
 public:
  AccountServices() {
    // Made before the fork, so that both processes use the same authority and the test owns its files.
    caFile = TlsTestCertificates::shared().caFile().string();
    int reports[2], control[2];
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(reports[0]);
      ::close(control[1]);
      serveAccounts(reports[1], control[0]);
    }
    ::close(reports[1]);
    ::close(control[0]);
    reports_ = reports[0];
    control_ = control[1];
    if (child_ < 0) return;
    // The first line names the services' origins.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{reports_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(reports_, &c, 1) != 1) break;
      if (c == '\n') {
        const auto space = line.find(' ');
        if (space == std::string::npos) break;
        issuer = line.substr(0, space);
        openRouterOrigin = line.substr(space + 1);
        break;
      }
      line.push_back(c);
    }
  }

  ~AccountServices() { finish(); }

  bool started() const { return !issuer.empty(); }

  // Every token issued so far, while the services keep running: the child reports a token before it
  // answers the request that carries it, so a flow that has ended has its tokens in the pipe already.
  // The texts live in pages left out of dumps.
  std::vector<std::string_view> tokensIssuedSoFar() {
    if (reports_ >= 0) {
      std::array<char, 4096> chunk{};
      for (pollfd readable{reports_, POLLIN, 0}; ::poll(&readable, 1, 0) > 0; readable.revents = 0) {
        const ssize_t count = ::read(reports_, chunk.data(), chunk.size());
        if (count <= 0) break;
        received_.insert(received_.end(), chunk.data(), chunk.data() + count);
      }
      wipeSecret(chunk.data(), chunk.size());
    }
    return receivedTokens();
  }

  // Ends the child and returns every token it issued; the texts live in pages left out of dumps.
  std::vector<std::string_view> issuedTokens() {
    finish();
    return receivedTokens();
  }

  std::string issuer;
  std::string openRouterOrigin;
  std::string caFile;

 private:
  std::vector<std::string_view> receivedTokens() const {
    std::vector<std::string_view> tokens;
    std::string_view rest(received_.data(), received_.size());
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) break;
      if (end > 0) tokens.push_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    return tokens;
  }

  void finish() {
    if (control_ >= 0) ::close(std::exchange(control_, -1));
    if (reports_ >= 0) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      std::array<char, 4096> chunk{};
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{reports_, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t count = ::read(reports_, chunk.data(), chunk.size());
        if (count <= 0) break;
        received_.insert(received_.end(), chunk.data(), chunk.data() + count);
      }
      wipeSecret(chunk.data(), chunk.size());
      ::close(std::exchange(reports_, -1));
    }
    if (child_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (::waitpid(child_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(child_, SIGKILL);
          ::waitpid(child_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      child_ = -1;
    }
  }

  pid_t child_ = -1;
  int reports_ = -1;
  int control_ = -1;
  // Reserved at once, so that it never moves to a larger buffer while tokens arrive.
  std::vector<char, SecretAllocator<char>> received_ = [] {
    std::vector<char, SecretAllocator<char>> buffer;
    buffer.reserve(1 << 16);
    return buffer;
  }();
};

// A GET from the test thread standing in for the browser: the status and the Location header.
struct Visit {
  long status = 0;
  std::string location;
};

Visit visit(const std::string& url, const std::string& caFile) {
  Visit result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      result.location = location;
  }
  curl_easy_cleanup(curl);
  return result;
}

std::string_view kindOf(std::string_view token) {
  if (token.starts_with("access-")) return "an access token";
  if (token.starts_with("refresh-")) return "a refresh token";
  if (token.starts_with("sk-or-v1-")) return "an exchanged key";
  return "an ID token";
}

// Each token's random tail that is found in memory a core dump would hold, with where it was found.
void expectNoneInDumpableMemory(const std::vector<std::string_view>& tokens, std::string_view when) {
  for (std::string_view token : tokens) {
    ASSERT_GE(token.size(), 48u);
    // The random tail: a freed block may lose its first bytes to the allocator's own bookkeeping.
    const auto where = whereInDumpableMemory(token.substr(token.size() - 40));
    EXPECT_FALSE(where) << "a copy of " << kindOf(token) << " " << when << ": " << where.value_or("");
  }
}

class AccountTokenWipingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor.setWallTime(std::chrono::system_clock::now());
    GWKeychainUseInMemoryBackend();
  }

  // Runs ready work and waits for work from other threads; moves virtual time only when nothing else
  // can happen.
  bool pump(const std::function<bool()>& done) { return testing::runUntilAdvancing(executor, done); }

  OpenURLFunction rememberingOpener() {
    return [this](std::string url) {
      opened.push_back(std::move(url));
      return []() -> Task<void> { co_return; }();
    };
  }

  std::map<std::string, std::string> queryOfLastPage() const {
    const std::string& page = opened.back();
    return decodeForm(page.substr(page.find('?') + 1));
  }

  AccountServices services;
  ManualExecutor executor;
  std::vector<std::string> opened;
};

TEST_F(AccountTokenWipingTest, SignInRefreshSignOutAndKeyExchangeLeaveNoTokenInDumpableMemory) {
  ASSERT_TRUE(services.started()) << "the account services did not start";
  {
    auto http = std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{services.caFile});
    // The application's session: the keychain store (here on the in-memory keychain) and an OAuth
    // client over the HTTPS transport.
    auto session = ChatGPTSession::create(
        executor, {.provider = OpenIDProviderSettings{services.issuer, kResource}, .http = http});

    auto signIn = spawn(executor, session->signIn(rememberingOpener()));
    ASSERT_TRUE(pump([&] { return !opened.empty() || signIn.isDone(); }));
    ASSERT_FALSE(signIn.isDone());
    // The sign-in page sends the browser back to the loopback callback with a code.
    const Visit page = visit(opened.back(), services.caFile);
    ASSERT_EQ(page.status, 302);
    EXPECT_EQ(visit(page.location, services.caFile).status, 200);
    ASSERT_TRUE(pump([&] { return signIn.isDone(); }));
    EXPECT_TRUE(signIn.get().canUsePlan);

    // While signed in, the session keeps the tokens, but in memory that a dump leaves out.
    const std::vector<std::string_view> signedInTokens = services.tokensIssuedSoFar();
    // One token answer of three tokens.
    ASSERT_EQ(signedInTokens.size(), 3u);
    expectNoneInDumpableMemory(signedInTokens, "is kept in dumpable memory while signed in");

    // A translation asks for a token (the signed-in one is refreshed first), uses it and wipes it.
    auto accessToken = spawn(executor, session->accessToken());
    ASSERT_TRUE(pump([&] { return accessToken.isDone(); }));
    std::string token = accessToken.get();
    EXPECT_TRUE(token.starts_with("access-"));
    wipeSecret(token);

    auto signOut = spawn(executor, session->signOut());
    ASSERT_TRUE(pump([&] { return signOut.isDone(); }));
    EXPECT_NO_THROW(signOut.get());

    // The OpenRouter key exchange; the coordinator wipes its copy of the key once it is stored.
    opened.clear();
    auto authorization =
        OpenRouterAuthorization::create(executor, {.origin = services.openRouterOrigin, .http = http});
    auto exchange = spawn(executor, authorization->authorize(rememberingOpener()));
    ASSERT_TRUE(pump([&] { return !opened.empty() || exchange.isDone(); }));
    ASSERT_FALSE(exchange.isDone());
    auto query = queryOfLastPage();
    EXPECT_EQ(
        visit(query["callback_url"] + "?code=auth-code-1&state=" + query["state"], services.caFile).status,
        200);
    ASSERT_TRUE(pump([&] { return exchange.isDone(); }));
    std::string key = exchange.get();
    EXPECT_TRUE(key.starts_with("sk-or-v1-"));
    wipeSecret(key);
    executor.runUntilIdle();
  }

  const std::vector<std::string_view> tokens = services.issuedTokens();
  // Two token answers of three tokens each, and one key.
  ASSERT_EQ(tokens.size(), 7u);
  expectNoneInDumpableMemory(tokens, "outlived its use");
}

}  // namespace
}  // namespace glossweave
