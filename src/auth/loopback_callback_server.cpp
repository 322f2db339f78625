/*
 * Takes one authorisation redirect on the loopback address and hands its outcome to the coroutines
 * waiting in start() and callback(). The public methods only post work to Core, whose state
 * belongs to the single thread running its io_context. beginStart opens the listener,
 * listenerReady publishes the address, and accept, connected, read and received then carry a
 * connection as far as a parsed request head. Timeouts, cancellation, accept failures and a
 * decisive redirect all meet in finish, where the first call fixes the result and later ones do
 * nothing. The result is stored, so callback() may be called before or after the redirect arrives.
 */
#include "auth/loopback_callback_server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <map>
#include <thread>

#include "base/async_value.h"
#include "base/unicode.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

using asio::ip::tcp;
using Result = std::variant<AuthorizationCallback, ChatGPTAuthError>;

// The empty line that closes an HTTP request head. Nothing after it is waited for.
constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Quotes pass through unchanged, so the result fits between tags but not
// inside an attribute value.
std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The whole answer: head and a one-line localised page telling the user whether the redirect arrived.
std::string response(int status, std::string_view messageKey) {
  std::string body = "<!doctype html><html lang=\"" + L10n::resolvedLanguageCode() + "\" dir=\"" +
                     (L10n::isRightToLeft() ? "rtl" : "ltr") +
                     "\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
                     "<title>Glossweave</title><body><h1>Glossweave</h1><p>" +
                     escapeMarkup(L10n::string(messageKey, "Errors")) + "</p></body></html>";
  // Built after the body because Content-Length must give its size in bytes. Accented or non-Latin
  // text takes more bytes in UTF-8 than it has characters.
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
      "\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; base-uri 'none'\r\n"
      "Connection: close\r\n"
      "\r\n";
  return head + body;
}

}  // namespace

// Everything below is touched only on the server's own thread, except `io` (thread-safe posting).
struct LoopbackCallbackServer::Core : std::enable_shared_from_this<Core> {
  struct Connection {
    // The timer takes its executor from the member, as the parameter of the same name has already
    // been moved from. This needs `socket` to be declared before `timer`.
    Connection(std::uint64_t id, tcp::socket socket)
        : id(id), socket(std::move(socket)), timer(this->socket.get_executor()) {}
    std::uint64_t id;
    tcp::socket socket;
    // The read time-out, later the close after a response. A work item that was replaced or
    // cancelled must not run even when its expiry is already queued, hence the generation.
    asio::steady_timer timer;
    std::uint64_t timerGeneration = 0;
    std::string buffer;
    std::array<char, 4096> chunk{};
  };

  Core(std::string state, std::optional<std::string> clientID, Limits limits)
      : expectedState(std::move(state)), expectedClientID(std::move(clientID)), limits(limits) {}

  // Declared before the listener, timers and connections so that it is destroyed after them; they
  // all refer to it.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending, as is the case between construction
  // and start().
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;

  const std::string expectedState;
  const std::optional<std::string> expectedClientID;
  const Limits limits;

  // Empty before beginStart and again after finish, so code running later must test it before
  // using the acceptor.
  std::optional<tcp::acceptor> listener;
  // Set by listenerReady before the first accept, so it is known by the time a request head is
  // parsed.
  std::optional<std::uint16_t> port;
  std::optional<AsyncValue<std::string>> ready;
  std::optional<AsyncValue<AuthorizationCallback>> waiting;
  // Written once, by finish. Once it holds a value the server has ended, and the value stays for
  // later callback() calls.
  std::optional<Result> result;
  std::optional<asio::steady_timer> timeoutWork;
  std::optional<asio::steady_timer> startupTimeoutWork;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t nextConnectionID = 0;

  void run() {
    thread = std::thread([this] {
      // Linux allows 15 characters for a thread name and rejects longer ones; this one has 14.
      pthread_setname_np(pthread_self(), "oauth.callback");
      io.run();
    });
  }

  // Ends the server and stops its thread; called once, from the owner.
  void shutDown() {
    // Posted first, so that pending start() and callback() waits are failed before the loop is
    // stopped below.
    asio::post(io, [this] { finish(ChatGPTAuthError(ChatGPTAuthError::Code::cancelled), std::nullopt); });
    work.reset();
    // Closes what finish may have spared, namely a connection still sending its answer. stop()
    // then makes run() return even if handlers are outstanding, so the join below does not wait
    // for timers.
    asio::post(io, [this] {
      for (auto& [id, connection] : connections) closeSocket(*connection);
      connections.clear();
      io.stop();
    });
    // The thread uses a raw `this`, so it must have ended before the owner lets go of Core. A
    // thread cannot join itself, so this must not run on the server's own thread.
    if (thread.joinable()) thread.join();
  }

  std::weak_ptr<Core> weak() { return weak_from_this(); }

  std::string redirectAddress() const {
    return "http://127.0.0.1:" + std::to_string(*port) + std::string(callbackPath);
  }

  void beginStart(AsyncValue<std::string> started) {
    if (result) {
      started.fail(std::make_exception_ptr(ChatGPTAuthError(ChatGPTAuthError::Code::cancelled)));
      return;
    }
    // A repeated start() fails only its own value; the first start and its listener carry on.
    if (listener || ready) {
      started.fail(std::make_exception_ptr(ChatGPTAuthError(ChatGPTAuthError::Code::callbackUnavailable)));
      return;
    }
    ready = std::move(started);

    try {
      // Created close-on-exec (asio's own open() is not), so that no program started while the server
      // listens keeps the port; non-blocking, because accept4 runs only after a readiness wait.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
      if (fd < 0) throw std::system_error(errno, std::generic_category());
      listener.emplace(io);
      try {
        // The listener owns the descriptor only once assign succeeds. If it throws, the descriptor
        // has to be closed by hand or it would leak.
        listener->assign(tcp::v4(), fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      // Port 0 lets the system pick a free port, which listenerReady reads back.
      listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      listener->listen();
    } catch (const std::system_error&) {
      listener.reset();
      finish(ChatGPTAuthError(ChatGPTAuthError::Code::callbackUnavailable), std::nullopt);
      return;
    }

    timeoutWork.emplace(io, limits.overall);
    // Handlers hold Core weakly because they are queued in `io`, which Core itself owns; a strong
    // pointer there would be a cycle. A cancelled timer reports an error and is ignored.
    timeoutWork->async_wait([weak = weak()](const std::error_code& error) {
      if (auto core = weak.lock(); core && !error) {
        core->finish(ChatGPTAuthError(ChatGPTAuthError::Code::callbackTimedOut), std::nullopt);
      }
    });
    startupTimeoutWork.emplace(io, limits.startup);
    startupTimeoutWork->async_wait([weak = weak()](const std::error_code& error) {
      if (auto core = weak.lock(); core && !error) {
        core->finish(ChatGPTAuthError(ChatGPTAuthError::Code::callbackUnavailable), std::nullopt);
      }
    });
    asio::post(io, [weak = weak()] {
      if (auto core = weak.lock()) core->listenerReady();
    });
  }

  void listenerReady() {
    if (result || !listener) return;
    std::error_code error;
    tcp::endpoint local = listener->local_endpoint(error);
    // Nothing is failed here: the startup timer is still armed and will end the server with
    // callbackUnavailable.
    if (error || local.port() == 0) return;
    port = local.port();
    cancel(startupTimeoutWork);
    // Emptied before it is completed, so that a later finish does not try to fail the same value.
    if (ready) std::exchange(ready, std::nullopt)->complete(redirectAddress());
    accept();
  }

  // Waits for a connection and takes it with accept4, so that the accepted socket is close-on-exec
  // from its first instant (asio's async_accept uses plain accept).
  void accept() {
    listener->async_wait(tcp::acceptor::wait_read, [weak = weak()](const std::error_code& error) {
      auto core = weak.lock();
      if (!core) return;
      if (error == asio::error::operation_aborted) return;
      if (error) {
        core->finish(ChatGPTAuthError(ChatGPTAuthError::Code::callbackUnavailable), std::nullopt);
        return;
      }
      if (!core->result && core->listener) core->acceptReady();
    });
  }

  void acceptReady() {
    const int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int code = errno;
      // Nothing to take after all, or a peer that gave up before it was taken: keep waiting.
      const bool transient = code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED ||
                             code == ECONNRESET || code == EPROTO || code == ENETDOWN ||
                             code == ENOPROTOOPT || code == EHOSTDOWN || code == ENONET ||
                             code == EHOSTUNREACH || code == EOPNOTSUPP || code == ENETUNREACH;
      // Errors outside this list end the server. EMFILE, raised when the process has no
      // descriptors left, is one of them.
      if (!transient) {
        finish(ChatGPTAuthError(ChatGPTAuthError::Code::callbackUnavailable), std::nullopt);
        return;
      }
    } else {
      tcp::socket socket(io);
      std::error_code assigned;
      // As with the listener, the descriptor changes owner only if this succeeds; otherwise it is
      // closed here.
      socket.assign(tcp::v4(), fd, assigned);
      if (assigned) {
        ::close(fd);
      } else {
        connected(std::move(socket));
      }
    }
    // One readiness wait yields at most one connection, so the wait must be armed again after
    // each, including after a transient error.
    if (!result && listener) accept();
  }

  void connected(tcp::socket socket) {
    // Connections over the limit are closed without an answer. With the default of 8, a ninth is
    // dropped while eight are open, counting those still sending a response.
    if (result || connections.size() >= limits.maximumConnections) {
      std::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(nextConnectionID++, std::move(socket));
    connections.emplace(connection->id, connection);
    schedule(connection, limits.read);
    read(connection);
  }

  // Arms the connection's one work item; when it fires, the connection is closed without an answer.
  void schedule(const std::shared_ptr<Connection>& connection, Duration delay) {
    // Example: connected arms generation 1 for the read limit, respond cancels it (2) and arms the
    // closing delay (3). An expiry of generation 1 that was already queued then finds 3 and does
    // nothing.
    std::uint64_t generation = ++connection->timerGeneration;
    connection->timer.expires_after(delay);
    connection->timer.async_wait([weak = weak(), connection, generation](const std::error_code& error) {
      auto core = weak.lock();
      if (!core || error || connection->timerGeneration != generation) return;
      core->close(connection);
    });
  }

  void cancelTimer(Connection& connection) {
    ++connection.timerGeneration;
    connection.timer.cancel();
  }

  // Handlers can run after their connection was closed and erased, so they ask here before acting
  // on it.
  bool isOpen(const std::shared_ptr<Connection>& connection) const {
    auto found = connections.find(connection->id);
    return found != connections.end() && found->second == connection;
  }

  static void closeSocket(Connection& connection) {
    std::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection.socket.close(ignored);
  }

  void close(const std::shared_ptr<Connection>& connection) {
    // Both the finished write and the closing timer lead here. Whichever comes first disarms the
    // timer and erases the entry, and the other then stops at the isOpen test.
    cancelTimer(*connection);
    if (!isOpen(connection)) return;
    connections.erase(connection->id);
    closeSocket(*connection);
  }

  void read(const std::shared_ptr<Connection>& connection) {
    // At least 1, because a read into an empty buffer completes at once with nothing and would
    // repeat without progress; at most the 4096 bytes of `chunk`.
    std::size_t size = std::clamp<std::size_t>(limits.bytesPerRead, 1, connection->chunk.size());
    connection->socket.async_read_some(
        asio::buffer(connection->chunk.data(), size),
        [weak = weak(), connection](const std::error_code& error, std::size_t count) {
          if (auto core = weak.lock()) core->received(connection, count, error);
        });
  }

  void received(const std::shared_ptr<Connection>& connection, std::size_t count,
                const std::error_code& error) {
    if (!isOpen(connection)) return;
    connection->buffer.append(connection->chunk.data(), count);
    // Tested before the search for the end, so bytes that follow the head in the same read count
    // too. With the default limit a buffer of 16384 bytes passes and one of 16385 is refused.
    if (connection->buffer.size() > limits.maximumHeadBytes) {
      respond(connection, 413, "auth.callback.invalidRequest");
      return;
    }
    // Searches the whole buffer rather than the new bytes, since the four-byte terminator may be
    // split between two reads.
    std::size_t end = connection->buffer.find(kEndOfHead);
    if (end == std::string::npos) {
      // The peer closed or failed before the head was complete, so there is nothing to answer. A
      // head that is already complete is still handled despite an error.
      if (error) {
        close(connection);
      } else {
        read(connection);
      }
      return;
    }
    std::string_view head = std::string_view(connection->buffer).substr(0, end);
    if (!unicode::isValidUtf8(head) || !port) {
      respond(connection, 400, "auth.callback.invalidRequest");
      return;
    }
    CallbackDisposition disposition = AuthorizationCallback::parse(
        head, expectedState,
        expectedClientID ? std::optional<std::string_view>(*expectedClientID) : std::nullopt, *port);
    // The server goes on listening after such an answer; only a Complete disposition reaches
    // finish.
    if (auto* ignore = std::get_if<CallbackDisposition::Ignore>(&disposition.value)) {
      respond(connection, ignore->status, "auth.callback.invalidRequest");
      return;
    }
    Result outcome = std::get<CallbackDisposition::Complete>(disposition.value).result;
    if (result) {
      respond(connection, 409, "auth.callback.invalidRequest");
      return;
    }
    bool received = std::holds_alternative<AuthorizationCallback>(outcome);
    // Status 200 goes out for a failed authorisation as well, with a different text. The answer is
    // queued before finish, which closes the other connections but keeps this one by its id.
    respond(connection, 200, received ? "auth.callback.received" : "auth.callback.failed");
    finish(std::move(outcome), connection->id);
  }

  void respond(const std::shared_ptr<Connection>& connection, int status, std::string_view messageKey) {
    cancelTimer(*connection);
    // Shared with the write handler because async_write does not copy the buffer; the text must
    // live until the write is done.
    auto message = std::make_shared<std::string>(response(status, messageKey));
    asio::async_write(connection->socket, asio::buffer(*message),
                      [weak = weak(), connection, message](const std::error_code&, std::size_t) {
                        if (auto core = weak.lock()) core->close(connection);
                      });
    // Bounds the write: a peer that does not read its answer is cut off after this delay.
    schedule(connection, limits.closeAfterResponse);
  }

  static void cancel(std::optional<asio::steady_timer>& timer) {
    if (timer) timer->cancel();
    timer.reset();
  }

  // `keep` names the one connection that may still send its answer; the others are closed. With
  // nullopt the comparison below matches none, so all are closed.
  void finish(Result outcome, std::optional<std::uint64_t> keep) {
    if (result) return;
    result = std::move(outcome);
    cancel(timeoutWork);
    cancel(startupTimeoutWork);
    if (listener) {
      std::error_code ignored;
      listener->close(ignored);
      listener.reset();
    }
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->first == keep) {
        ++it;
        continue;
      }
      cancelTimer(*it->second);
      // Ends any pending read, whose handler then finds the connection gone from the map and
      // returns.
      closeSocket(*it->second);
      it = connections.erase(it);
    }
    // The pointer into `result` stays valid because `result` is not assigned again.
    const auto* error = std::get_if<ChatGPTAuthError>(&*result);
    if (ready) {
      ChatGPTAuthError startError =
          error ? *error : ChatGPTAuthError(ChatGPTAuthError::Code::callbackUnavailable);
      std::exchange(ready, std::nullopt)->fail(std::make_exception_ptr(startError));
    }
    if (waiting) {
      auto value = std::exchange(waiting, std::nullopt);
      if (error) {
        value->fail(std::make_exception_ptr(*error));
      } else {
        value->complete(std::get<AuthorizationCallback>(*result));
      }
    }
  }

  // After the end, each call gets the stored result. Before it, only one value can wait, and a
  // second is failed without disturbing the first.
  void beginCallback(AsyncValue<AuthorizationCallback> value) {
    if (result) {
      if (const auto* error = std::get_if<ChatGPTAuthError>(&*result)) {
        value.fail(std::make_exception_ptr(*error));
      } else {
        value.complete(std::get<AuthorizationCallback>(*result));
      }
      return;
    }
    if (waiting) {
      value.fail(std::make_exception_ptr(ChatGPTAuthError(ChatGPTAuthError::Code::invalidCallback)));
      return;
    }
    waiting = std::move(value);
  }
};

// Only the overall limit is replaced; the other limits keep their defaults.
LoopbackCallbackServer::LoopbackCallbackServer(std::string state, std::optional<std::string> clientID,
                                               Duration timeout)
    : LoopbackCallbackServer(std::move(state), std::move(clientID), Limits{.overall = timeout}) {}

LoopbackCallbackServer::LoopbackCallbackServer(std::string state, std::optional<std::string> clientID,
                                               Limits limits)
    : core_(std::make_shared<Core>(std::move(state), std::move(clientID), limits)) {
  // The thread runs from construction on but has nothing to do until start() posts its first work.
  core_->run();
}

LoopbackCallbackServer::~LoopbackCallbackServer() {
  core_->shutDown();
}

Task<std::string> LoopbackCallbackServer::start() {
  // A copy of its own, so that the state outlives the suspension even if the server object is
  // destroyed meanwhile.
  std::shared_ptr<Core> core = core_;
  AsyncValue<std::string> started;
  asio::post(core->io, [weak = core->weak(), started] {
    if (auto c = weak.lock()) c->beginStart(started);
  });
  try {
    auto waiting = started.wait();
    co_return co_await waiting;
  } catch (const CancelledError&) {
    // Only the calling task's cancellation ends a wait this way.
    asio::post(core->io, [weak = core->weak()] {
      if (auto c = weak.lock()) c->finish(ChatGPTAuthError(ChatGPTAuthError::Code::cancelled), std::nullopt);
    });
    throw;
  }
}

Task<AuthorizationCallback> LoopbackCallbackServer::callback() {
  std::shared_ptr<Core> core = core_;
  AsyncValue<AuthorizationCallback> value;
  asio::post(core->io, [weak = core->weak(), value] {
    if (auto c = weak.lock()) c->beginCallback(value);
  });
  try {
    auto waiting = value.wait();
    co_return co_await waiting;
  } catch (const CancelledError&) {
    // Posted rather than called, since finish may touch the state only on the server's thread. The
    // cancellation is passed on without waiting for it.
    asio::post(core->io, [weak = core->weak()] {
      if (auto c = weak.lock()) c->finish(ChatGPTAuthError(ChatGPTAuthError::Code::cancelled), std::nullopt);
    });
    throw;
  }
}

void LoopbackCallbackServer::cancel() {
  asio::post(core_->io, [weak = core_->weak()] {
    if (auto c = weak.lock()) c->finish(ChatGPTAuthError(ChatGPTAuthError::Code::cancelled), std::nullopt);
  });
}

}  // namespace glossweave
