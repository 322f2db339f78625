#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/loopback_callback_server.h"
#include "base/manual_executor.h"
#include "localization/l10n.h"
#include "support/process_descriptors.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Code = ChatGPTAuthError::Code;

// A plain blocking TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }

  int descriptor() const { return fd_; }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    [[maybe_unused]] auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Everything until the server closes the connection (or 10 s pass).
  std::string receiveAll() {
    std::string received;
    char buffer[4096];
    for (;;) {
      ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string statusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

std::string body(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class LoopbackCallbackServerTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return testing::runToEnd(executor_, std::move(task));
  }

  template <typename T>
  Code failure(Task<T> task) {
    try {
      run(std::move(task));
    } catch (const ChatGPTAuthError& error) {
      return error.code();
    }
    ADD_FAILURE() << "no ChatGPTAuthError";
    return Code::authorizationFailed;
  }

  // Starts a server and returns its port.
  std::uint16_t start(LoopbackCallbackServer::Limits limits = {},
                      std::optional<std::string> clientID = "client-1") {
    server_ = std::make_unique<LoopbackCallbackServer>("expected-state", std::move(clientID), limits);
    std::string address = run(server_->start());
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(address.starts_with(prefix));
    EXPECT_TRUE(address.ends_with("/auth/callback"));
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size())));
    return port_;
  }

  std::string get(const std::string& target, const std::string& host = "") {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send("GET " + target +
                " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port_) : host) +
                "\r\nAccept: text/html\r\n\r\n");
    return client.receiveAll();
  }

  ManualExecutor executor_;
  std::unique_ptr<LoopbackCallbackServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(LoopbackCallbackServerTest, CompletesWithTheCallbackAndAnswersWithThePage) {
  start();
  auto callback = spawn(executor_, server_->callback());
  executor_.runUntilIdle();

  std::string reply = get("/auth/callback?state=expected-state&code=C");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  for (const char* header :
       {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store\r\n",
        "Referrer-Policy: no-referrer\r\n",
        "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; base-uri 'none'\r\n",
        "Connection: close\r\n"}) {
    EXPECT_NE(reply.find(header), std::string::npos) << header;
  }
  const std::string page = body(reply);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(page, "<!doctype html><html lang=\"" + L10n::resolvedLanguageCode() + "\" dir=\"" +
                      (L10n::isRightToLeft() ? "rtl" : "ltr") +
                      "\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
                      "<title>Glossweave</title><body><h1>Glossweave</h1><p>" +
                      L10n::string("auth.callback.received", "Errors") + "</p></body></html>");

  ASSERT_TRUE(executor_.runUntil([&] { return callback.isDone(); }));
  EXPECT_EQ(callback.get(), (AuthorizationCallback{"C", "client-1"}));
  // A finished server keeps its result and listens no more.
  EXPECT_EQ(run(server_->callback()), (AuthorizationCallback{"C", "client-1"}));
  server_->cancel();
  EXPECT_EQ(run(server_->callback()), (AuthorizationCallback{"C", "client-1"}));
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(LoopbackCallbackServerTest, RefusedRequestsKeepTheServerWaiting) {
  start();
  auto callback = spawn(executor_, server_->callback());
  executor_.runUntilIdle();

  EXPECT_EQ(statusLine(get("/auth/callback?state=wrong&code=C")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(
      statusLine(get("/auth/callback?state=expected-state&code=C", "localhost:" + std::to_string(port_))),
      "HTTP/1.1 400 Bad Request");
  std::string notFound = get("/favicon.ico");
  EXPECT_EQ(statusLine(notFound), "HTTP/1.1 404 Bad Request");
  EXPECT_NE(body(notFound).find(L10n::string("auth.callback.invalidRequest", "Errors")), std::string::npos);
  {
    Client oversized(port_);
    oversized.send(std::string(16385, 'x'));
    EXPECT_EQ(statusLine(oversized.receiveAll()), "HTTP/1.1 413 Bad Request");
  }
  executor_.runUntilIdle();
  EXPECT_FALSE(callback.isDone());

  // A head arriving in pieces is put together.
  Client client(port_);
  client.send("GET /auth/callback?state=expected-");
  std::this_thread::sleep_for(20ms);
  client.send("state&code=late HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r");
  std::this_thread::sleep_for(20ms);
  client.send("\n\r\n");
  EXPECT_EQ(statusLine(client.receiveAll()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(executor_.runUntil([&] { return callback.isDone(); }));
  EXPECT_EQ(callback.get().code, "late");
}

TEST_F(LoopbackCallbackServerTest, ReportedFailuresEndTheWaitWithThePageOfFailure) {
  start();
  auto callback = spawn(executor_, server_->callback());
  executor_.runUntilIdle();
  std::string reply = get("/auth/callback?state=expected-state&error=access_denied");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(body(reply).find(L10n::string("auth.callback.failed", "Errors")), std::string::npos);
  ASSERT_TRUE(executor_.runUntil([&] { return callback.isDone(); }));
  try {
    callback.get();
    FAIL() << "no failure";
  } catch (const ChatGPTAuthError& error) {
    EXPECT_EQ(error.code(), Code::consentDeclined);
  }
}

TEST_F(LoopbackCallbackServerTest, SilentClientsAreClosedWithoutAnAnswer) {
  start({.read = 200ms});
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  silent.send("GET /auth/callback HTTP/1.1\r\n");  // never ends its head
  EXPECT_EQ(silent.receiveAll(), "");
  // The server itself is still waiting.
  EXPECT_EQ(statusLine(get("/auth/callback?state=expected-state&code=C")), "HTTP/1.1 200 OK");
}

TEST_F(LoopbackCallbackServerTest, ANinthConnectionIsClosedAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(open.back()->connected());
  }
  Client ninth(port_);
  ninth.send("GET /auth/callback?state=expected-state&code=C HTTP/1.1\r\nHost: 127.0.0.1:" +
             std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(ninth.receiveAll(), "");

  // The eight are still served.
  open.front()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(statusLine(open.front()->receiveAll()), "HTTP/1.1 404 Bad Request");
}

TEST_F(LoopbackCallbackServerTest, OverallTimeOutEndsTheAttempt) {
  start({.overall = 200ms});
  EXPECT_EQ(failure(server_->callback()), Code::callbackTimedOut);
  EXPECT_FALSE(Client(port_).connected());
}

// A program started while the server runs (the browser opener, anything a library spawns) must not
// keep its port or its connections.
TEST_F(LoopbackCallbackServerTest, EveryDescriptorOfTheServerIsCloseOnExec) {
  const auto before = testing::openDescriptors();
  start();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.send("GET /auth/callback");  // keeps the accepted connection open
  const auto opened = [&] {
    std::map<int, std::string> added;
    for (const auto& [fd, target] : testing::openDescriptors())
      if (fd != client.descriptor() && !before.contains(fd)) added.emplace(fd, target);
    return added;
  };
  const auto sockets = [&] {
    return std::ranges::count_if(opened(),
                                 [](const auto& item) { return item.second.starts_with("socket:"); });
  };
  // The listener and the accepted connection.
  ASSERT_TRUE(testing::waitUntil([&] { return sockets() >= 2; }));
  for (const auto& [fd, target] : opened()) EXPECT_TRUE(testing::isCloseOnExec(fd)) << fd << " -> " << target;
}

TEST_F(LoopbackCallbackServerTest, StartAndCallbackRules) {
  // Cancelled before it started.
  LoopbackCallbackServer cancelled("expected-state", std::nullopt, std::chrono::seconds(600));
  cancelled.cancel();
  EXPECT_EQ(failure(cancelled.start()), Code::cancelled);

  start();
  EXPECT_EQ(failure(server_->start()), Code::callbackUnavailable);

  auto first = spawn(executor_, server_->callback());
  executor_.runUntilIdle();
  EXPECT_EQ(failure(server_->callback()), Code::invalidCallback);
  EXPECT_FALSE(first.isDone());

  // Cancelling the waiting task ends the server.
  first.cancel();
  ASSERT_TRUE(executor_.runUntil([&] { return first.isDone(); }));
  EXPECT_THROW(first.get(), CancelledError);
  EXPECT_EQ(failure(server_->callback()), Code::cancelled);
}

}  // namespace
}  // namespace glossweave
