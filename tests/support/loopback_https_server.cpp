/*
 * Answers HTTP requests on a loopback port, over TLS or in plain text, with one request served per
 * connection. The constructor listens on a port picked by the kernel and starts an accept thread,
 * which gives each connection its own thread to handshake, read and record the request, look up
 * its route and run the handler. The connection itself is the handler's writer for HTTP/1.1; for
 * HTTP/2 a buffer collects the answer first. The server's mutex guards routes, counters and lists,
 * and its condition variable wakes tests waiting for them. stop() ends the accept thread first,
 * then interrupts and joins the connections.
 */
#include "support/loopback_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace glossweave::testing {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed because std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips the spaces and tabs HTTP allows around a field value. The result is a view into the
// caller's text, and is empty when there was nothing else.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An unlisted status such as 418 goes out as "418 Status"; clients act on the number, not on the
// phrase.
std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Checked before each read, so a head can pass it by one read of 16 KiB: at 65536 bytes another
// read is still made, giving 81920 at most.
constexpr std::size_t kMaximumRequestHeadBytes = 64 * 1024;

// ALPN: "h2" when the client offers it, else "http/1.1"; nothing said to a client that offers neither.
int selectHttp2First(SSL*, const unsigned char** selected, unsigned char* selectedLength,
                     const unsigned char* offered, unsigned int offeredLength, void*) {
  // ALPN's wire form: each name follows its length in one byte, 2 for "h2" and 8 for "http/1.1".
  // The order is our preference. It is static because the selected pointer may point into it after
  // the return.
  static constexpr unsigned char kOurs[] = "\x02h2\x08http/1.1";
  unsigned char* choice = nullptr;
  // sizeof minus one leaves out the literal's terminating zero. NOACK lets the handshake go on
  // without a protocol, and serve() then reads HTTP/1.1.
  if (SSL_select_next_proto(&choice, selectedLength, kOurs, sizeof kOurs - 1, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *selected = choice;
  return SSL_TLSEXT_ERR_OK;
}

// The handler's answer on an HTTP/2 stream, kept until the handler returns and then sent whole.
class Http2Answer final : public ResponseWriter {
 public:
  // The connection is used for waiting and aborting, not for the answer's bytes, and must outlive
  // this object.
  explicit Http2Answer(ResponseWriter& connection) : connection_(connection) {}

  // HTTP/2 requires lower-case field names and has no reason phrase, so the third argument is
  // ignored.
  bool sendHead(int status, const HeaderList& headers, std::string_view) override {
    status_ = status;
    for (const auto& [name, value] : headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Connection-specific fields do not exist in HTTP/2; a client refuses an answer naming them.
      if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive") continue;
      headers_.emplace_back(std::move(lower), value);
    }
    return true;
  }
  // Succeeds even when the client has gone, since the bytes are just collected here.
  bool write(std::string_view bytes) override {
    body_.append(bytes);
    return true;
  }
  // HTTP/2 frames bodies itself, so chunks are simply joined: "ab" and "c" become "abc".
  bool writeChunk(std::string_view bytes) override { return write(bytes); }
  bool finishChunks() override { return true; }
  // A pause delays the whole answer, because nothing of it is sent before the handler returns.
  bool pause(std::chrono::milliseconds duration) override { return connection_.pause(duration); }
  bool waitForClientClose(std::chrono::milliseconds limit) override {
    return connection_.waitForClientClose(limit);
  }
  void abort() override {
    // Tells serveHttp2() not to submit an answer on the connection that is being reset.
    aborted_ = true;
    connection_.abort();
  }

  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  bool aborted() const { return aborted_; }

 private:
  ResponseWriter& connection_;
  // Sent when a handler returns without calling sendHead().
  int status_ = 500;
  HeaderList headers_;
  std::string body_;
  bool aborted_ = false;
};

}  // namespace

// Returns the first match in the order received. A header that is present but empty gives an empty
// string, not nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Lets a test tell a repeated header from a single one, which header() cannot: two "Accept" lines
// give 2.
std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return equalsIgnoringCase(header.first, name);
  }));
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string contentType,
                                        HeaderList extraHeaders) {
  ScriptedResponse response;
  response.status = status;
  // An empty content type leaves the header out altogether.
  if (!contentType.empty()) response.headers.emplace_back("Content-Type", std::move(contentType));
  for (auto& header : extraHeaders) response.headers.push_back(std::move(header));
  response.fragments.push_back({std::move(body), {}});
  return response;
}

// The body has neither a length nor chunks; the client learns its end from the connection closing.
ScriptedResponse ScriptedResponse::eventStream(std::vector<std::string> fragments, HeaderList extraHeaders) {
  ScriptedResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  for (auto& header : extraHeaders) response.headers.push_back(std::move(header));
  for (auto& fragment : fragments) response.fragments.push_back({std::move(fragment), {}});
  response.framing = Framing::closeDelimited;
  return response;
}

// There are no fragments, so the body is empty.
ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// One accepted connection: the socket, its TLS session and the writer handed to the handler.
class LoopbackHttpsServer::Connection final : public ResponseWriter {
 public:
  // Takes ownership of fd, which the destructor closes.
  Connection(LoopbackHttpsServer& server, int fd) : server_(server), fd_(fd) {}

  ~Connection() override {
    // SSL_set_fd() does not make the session the socket's owner, so freeing the session leaves the
    // descriptor to be closed separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Unblocks every read, write and wait of this connection (from another thread).
  void interrupt() {
    // shutdown, not close: the connection's own thread may still be using fd_, and the number must
    // not be reused until the destructor runs.
    std::lock_guard lock(mutex_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }

  bool handshake(SSL_CTX* context) {
    // No context means plain HTTP. ssl_ then stays null, and that is how the reading and writing
    // code below tells the two modes apart.
    if (context == nullptr) return true;
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) return false;
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      // OpenSSL keeps errors in a queue per thread; leftovers could be taken for the result of a
      // later call.
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // Reads the head, then the body as its headers describe it. nullopt stands for a closed
  // connection, an oversized head or a malformed request alike; serve() then closes without an
  // answer.
  std::optional<RecordedRequest> readRequest() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaximumRequestHeadBytes) return std::nullopt;
      if (!readMore(head)) return std::nullopt;
    }
    std::size_t headEnd = head.find("\r\n\r\n");
    // A read may bring the start of the body along with the head; those bytes must go to the body
    // reader, not be lost.
    std::string rest = head.substr(headEnd + 4);
    head.resize(headEnd);

    RecordedRequest request;
    // Without any headers there is no line end left in the head; npos then makes the whole head
    // the request line.
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?b=1", the path
    // "/a" and the query "b=1".
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return std::nullopt;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
      // The last header line has lost its line end with the blank line, so it runs to the end of
      // the head.
      std::size_t next = head.find("\r\n", position);
      if (next == std::string::npos) next = head.size();
      std::string_view line = std::string_view(head).substr(position, next - position);
      std::size_t colon = line.find(':');
      // A line without a colon is skipped and does not fail the request.
      if (colon != std::string_view::npos) {
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trimmed(line.substr(colon + 1))));
      }
      position = next + 2;
    }

    // Such a client may hold its body back until it sees this interim answer, so it has to go out
    // before the body is read; otherwise both sides could wait.
    if (auto expect = request.header("Expect"); expect && equalsIgnoringCase(*expect, "100-continue")) {
      if (!write("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    // Chunked encoding takes precedence over Content-Length. With neither header the body stays
    // empty.
    auto transferEncoding = request.header("Transfer-Encoding");
    if (transferEncoding && equalsIgnoringCase(trimmed(*transferEncoding), "chunked")) {
      if (!readChunkedBody(rest, request.body)) return std::nullopt;
    } else if (auto length = request.header("Content-Length")) {
      std::uint64_t expected = 0;
      // The whole value must be a number that fits in 64 bits: "12a", an empty value and an
      // overflowing one are all refused.
      auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), expected);
      if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
      while (rest.size() < expected) {
        if (!readMore(rest)) return std::nullopt;
      }
      // Bytes beyond the announced length are dropped, as no second request is read from the
      // connection.
      request.body = rest.substr(0, expected);
    }
    return request;
  }

  // Writes the status line, the given headers and the blank line. "Connection: close" is added
  // unless the caller names that header, because the server closes after one answer.
  bool sendHead(int status, const HeaderList& headers, std::string_view reason = {}) override {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       (reason.empty() ? reasonPhrase(status) : std::string(reason)) + "\r\n";
    bool namesConnection = false;
    for (const auto& [name, value] : headers) {
      head += name + ": " + value + "\r\n";
      namesConnection = namesConnection || equalsIgnoringCase(name, "Connection");
    }
    if (!namesConnection) head += "Connection: close\r\n";
    head += "\r\n";
    return write(head);
  }

  // Repeats until all bytes are out, since a single send may take just part of them. A failure is
  // recorded as the client having gone.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      int written = 0;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so at most 1 MiB is passed per call and the loop sends
        // the rest.
        written =
            SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (written <= 0) ERR_clear_error();
      } else {
        written = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      }
      if (written <= 0) {
        noteClientGone();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  bool writeChunk(std::string_view bytes) override {
    if (bytes.empty()) return true;  // an empty chunk would end the body
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". to_chars adds no terminating
    // zero, hence the explicit end.
    auto [end, error] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    (void)error;
    return write(std::string(size, end) + "\r\n") && write(bytes) && write("\r\n");
  }

  // The zero-sized chunk, followed by the empty line that closes an empty trailer section.
  bool finishChunks() override { return write("0\r\n\r\n"); }

  // True only if the full time passed with the client still there and the server not stopping. The
  // wait returns false both at the deadline and on a stop, so stopping_ is checked as well.
  bool pause(std::chrono::milliseconds duration) override {
    return !waitForCloseOrStop(std::chrono::steady_clock::now() + duration) && !clientGone_ &&
           !server_.stopping_;
  }

  // False when the limit passes or the server stops before the client closes.
  bool waitForClientClose(std::chrono::milliseconds limit) override {
    waitForCloseOrStop(std::chrono::steady_clock::now() + limit);
    return clientGone_;
  }

  void abort() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A reset, not an orderly close, so the client cannot mistake it for the end of the body.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::shutdown(fd_, SHUT_RDWR);
    // finish() then leaves out the TLS close-notify, and noteClientGone() does not count our own
    // reset as a client's disconnect.
    aborted_ = true;
  }

  // The handler has finished: send close-notify and close our side.
  void finish() {
    // A single SSL_shutdown() call sends our close-notify without waiting for the client's.
    if (ssl_ != nullptr && !aborted_ && !clientGone_) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    std::lock_guard lock(mutex_);
    ::shutdown(fd_, SHUT_RDWR);
    // From here interrupt() and abort() do nothing; the descriptor itself is closed by the
    // destructor.
    closed_ = true;
  }

  bool clientGone() const { return clientGone_; }

  bool tookHttp2() const {
    if (ssl_ == nullptr) return false;
    // protocol stays null when no protocol was agreed; the view is then empty and does not equal
    // "h2".
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return std::string_view(reinterpret_cast<const char*>(protocol), protocol == nullptr ? 0 : length) ==
           "h2";
  }

  // One request on one HTTP/2 stream, read through nghttp2, handed to its route and answered whole.
  void serveHttp2() {
    // The state shared with the callbacks below. nghttp2 takes plain function pointers, so the
    // lambdas capture nothing and get this through the user pointer; it must outlive the session.
    struct Exchange {
      Connection* connection = nullptr;
      RecordedRequest request;
      std::int32_t stream = -1;
      bool requestComplete = false;
      bool answerSent = false;
      // The part of the answer not yet handed to nghttp2; it shrinks from the front.
      std::string_view body;
    } exchange;
    exchange.connection = this;
    exchange.request.protocol = "HTTP/2";

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(
        callbacks,
        [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) -> ssize_t {
          auto& state = *static_cast<Exchange*>(user);
          // write() sends everything or fails, so the full length is reported. A failure makes
          // nghttp2_session_send() fail, which ends the loops below.
          if (!state.connection->write({reinterpret_cast<const char*>(data), length}))
            return static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
          return static_cast<ssize_t>(length);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
           const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) -> int {
          auto& state = *static_cast<Exchange*>(user);
          // Only the fields that open a request are taken; trailers arrive with another category
          // and are ignored.
          if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
          state.stream = frame->hd.stream_id;
          std::string field(reinterpret_cast<const char*>(name), nameLength);
          std::string text(reinterpret_cast<const char*>(value), valueLength);
          // Names starting with a colon are HTTP/2 pseudo-headers. Method and path fill the
          // request; the others, such as ":scheme" and ":authority", are not recorded.
          if (field == ":method") {
            state.request.method = std::move(text);
          } else if (field == ":path") {
            state.request.target = std::move(text);
          } else if (!field.starts_with(":")) {
            state.request.headers.emplace_back(std::move(field), std::move(text));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t length,
           void* user) -> int {
          // A body can arrive in many pieces, so each is appended.
          static_cast<Exchange*>(user)->request.body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
          auto& state = *static_cast<Exchange*>(user);
          // END_STREAM comes on the HEADERS frame when there is no body, otherwise on the last
          // DATA frame or on trailers.
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && frame->hd.stream_id == state.stream)
            state.requestComplete = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
          auto& state = *static_cast<Exchange*>(user);
          // Set once the frame that ends our answer has been sent, which lets the sending loop
          // below stop.
          if (frame->hd.stream_id == state.stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            state.answerSent = true;
          return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &exchange);
    // The session keeps its own copy of the callbacks.
    nghttp2_session_callbacks_del(callbacks);
    // A server must open with a SETTINGS frame; this one has no entries, which keeps the defaults.
    // It is queued here and sent by the first turn.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    // Sends what is due, then reads one piece from the client; false once the connection is unusable.
    auto turn = [&] {
      if (nghttp2_session_send(session) != 0) return false;
      // Once the answer is out the client may have nothing more to send, and another read could
      // block.
      if (exchange.answerSent) return true;
      std::string received;
      if (!readMore(received)) return false;
      // The callbacks above run inside this call, so requestComplete may be set when it returns. A
      // negative result is a protocol or callback failure.
      return nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(received.data()),
                                      received.size()) >= 0;
    };
    bool usable = true;
    while (usable && !exchange.requestComplete) usable = turn();
    if (exchange.requestComplete) {
      RecordedRequest& request = exchange.request;
      const std::size_t question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      // Recorded before the handler runs, so a test can see the request while its answer is still
      // held up by a pause.
      server_.recordRequest(request);
      Http2Answer answer(*this);
      if (RouteHandler handler = server_.handlerFor(request.method, request.path)) {
        handler(request, answer);
      } else {
        answer.sendHead(404, {{"content-type", "text/plain"}, {"content-length", "9"}}, {});
        answer.write("not found");
      }
      if (!answer.aborted()) {
        const std::string status = std::to_string(answer.status());
        std::vector<nghttp2_nv> fields;
        // Stores pointers into the strings it is given, so those must live until the response is
        // submitted. That is why the status and its name are variables and not temporaries.
        // nghttp2 copies the fields on submission; const_cast serves its non-const types.
        auto add = [&](const std::string& name, const std::string& value) {
          fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                            value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        static const std::string kStatus = ":status";
        add(kStatus, status);
        for (const auto& [name, value] : answer.headers()) add(name, value);
        // A view into answer, which therefore has to stay alive until the sending loop has
        // finished.
        exchange.body = answer.body();
        nghttp2_data_provider provider{};
        // Called whenever there is room for more body. With 20000 bytes and room for 16384, the
        // first call copies 16384 and the next 3616 with the EOF flag. An empty body sets EOF on
        // the first call with a count of 0.
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
          auto& state = *static_cast<Exchange*>(user);
          const std::size_t count = std::min(length, state.body.size());
          std::memcpy(buffer, state.body.data(), count);
          state.body.remove_prefix(count);
          if (state.body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
          return static_cast<ssize_t>(count);
        };
        // This queues the answer; the turns below send it.
        nghttp2_submit_response(session, exchange.stream, fields.data(), fields.size(), &provider);
        // The client's window updates arrive while the answer goes out.
        while (usable && !exchange.answerSent) usable = turn();
        // Queues a GOAWAY frame, and the send after it puts it on the wire before the connection
        // closes.
        nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        nghttp2_session_send(session);
      }
    }
    nghttp2_session_del(session);
  }

 private:
  // Appends the bytes of one read, up to 16 KiB. False means a close, an error or an interrupt;
  // whether that counts as a disconnect is left to the caller.
  bool readMore(std::string& buffer) {
    char data[16 * 1024];
    int count = 0;
    if (ssl_ != nullptr) {
      count = SSL_read(ssl_, data, sizeof data);
      if (count <= 0) ERR_clear_error();
    } else {
      count = static_cast<int>(::recv(fd_, data, sizeof data, 0));
    }
    if (count <= 0) return false;
    buffer.append(data, static_cast<std::size_t>(count));
    return true;
  }

  // pending holds bytes already read and not yet used. With "5\r\nhello\r\n0\r\n\r\n", the size
  // line gives 5, "hello" moves to body, and the next size of 0 ends the body at the empty line.
  bool readChunkedBody(std::string& pending, std::string& body) {
    while (true) {
      std::size_t lineEnd;
      while ((lineEnd = pending.find("\r\n")) == std::string::npos) {
        if (!readMore(pending)) return false;
      }
      std::size_t size = 0;
      // Parsing stops at the first character that is not hexadecimal, so a chunk extension is
      // ignored: "1a;x=y" gives 26.
      auto [end, error] = std::from_chars(pending.data(), pending.data() + lineEnd, size, 16);
      if (error != std::errc()) return false;
      (void)end;
      pending.erase(0, lineEnd + 2);
      // The two extra bytes are the line end after the chunk's data, or for size 0 the final empty
      // line.
      while (pending.size() < size + 2) {
        if (!readMore(pending)) return false;
      }
      if (size == 0) {
        // Trailers are not supported: expect the empty line at once.
        return pending.compare(0, 2, "\r\n") == 0;
      }
      body.append(pending, 0, size);
      pending.erase(0, size + 2);
    }
  }

  // Waits until the deadline, the client's close (true) or the server's stop.
  bool waitForCloseOrStop(std::chrono::steady_clock::time_point deadline) {
    while (!clientGone_ && !server_.stopping_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Waiting in slices of at most 20 ms lets the loop notice stopping_ soon. The cast rounds
      // down, so 1 ms is added: with 0.4 ms left, poll waits 1 ms and does not spin with 0.
      auto slice = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
              std::chrono::milliseconds(1),
          std::chrono::milliseconds(20));
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
      if (ready > 0) {
        if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          noteClientGone();
          break;
        }
        if ((entry.revents & POLLIN) != 0) {
          // Readable can mean data or an orderly close, and a read tells which. Data that arrives
          // while waiting is discarded.
          std::string ignored;
          if (!readMore(ignored)) {
            noteClientGone();
            break;
          }
        }
      }
    }
    return clientGone_;
  }

  void noteClientGone() {
    // Counts a client at most once, and not when our own stop or reset caused the failure. The
    // server's mutex is taken below, so the caller must not hold it.
    if (server_.stopping_ || aborted_ || clientGone_) return;
    clientGone_ = true;
    server_.recordClientDisconnect();
  }

  // Stays valid because the server's destructor joins the connection threads.
  LoopbackHttpsServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  // Guards closed_ and the shutdown calls against interrupt() from the stopping thread. stop()
  // takes it while holding the server's mutex, so code holding this one must not take the
  // server's.
  std::mutex mutex_;
  bool closed_ = false;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> clientGone_{false};
};

LoopbackHttpsServer::LoopbackHttpsServer() : LoopbackHttpsServer(Options{}) {}

LoopbackHttpsServer::LoopbackHttpsServer(Options options) : options_(std::move(options)) {
  // A write to a client that has gone must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // Certificates given in the options are used first; the shared set is the fallback.
  certificates_ = options_.certificates;
  if (!certificates_) {
    // Non-owning: the shared set lives for the whole process.
    certificates_ =
        std::shared_ptr<const TlsTestCertificates>(std::shared_ptr<void>(), &TlsTestCertificates::shared());
  }
  if (!options_.plainHttp) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) throw std::runtime_error("loopback server: no TLS context");
    sslContext_ = context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    BIO* certificateBio = BIO_new_mem_buf(certificates_->serverCertificatePem().data(),
                                          static_cast<int>(certificates_->serverCertificatePem().size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO* keyBio = BIO_new_mem_buf(certificates_->serverPrivateKeyPem().data(),
                                  static_cast<int>(certificates_->serverPrivateKeyPem().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    bool ok = certificate != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context holds its own references to both, so ours are released whether or not it
    // accepted them; null is allowed here.
    X509_free(certificate);
    EVP_PKEY_free(key);
    // Without the callback no protocol is selected, and every connection is served as HTTP/1.1.
    if (options_.offerHttp2) SSL_CTX_set_alpn_select_cb(context, &selectHttp2First, nullptr);
    if (!ok) {
      // The destructor does not run when the constructor throws, so the context is freed by hand.
      SSL_CTX_free(context);
      throw std::runtime_error("loopback server: unusable certificate");
    }
  }

  int family = options_.ipv6 ? AF_INET6 : AF_INET;
  listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("loopback server: no socket");
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port in the zeroed address is 0, which makes the kernel pick a free one; getsockname()
  // below reads it back. Binding to the loopback address keeps other machines out.
  int bound = -1;
  if (options_.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
    throw std::runtime_error("loopback server: cannot listen");
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("loopback server: no pipe");
  // Started last, because the loop uses the listening socket and the wake pipe.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  stop();
  // Freed after stop() has joined the threads, whose handshakes use the context.
  if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void LoopbackHttpsServer::stop() {
  // The first caller does the work; a later or concurrent one returns at once.
  if (stopping_.exchange(true)) return;
  char byte = 1;
  // The accept thread polls without a time limit, so this byte is what wakes it.
  [[maybe_unused]] auto ignored = ::write(wakeFds_[1], &byte, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The accept thread has ended, so no connection can be added behind this loop. Each blocked
    // read or write now fails and lets its handler return.
    for (auto& connection : connections_) connection->interrupt();
    threads = std::move(connectionThreads_);
  }
  // Joined without the lock, since serve() needs it to remove its connection; holding it here
  // would deadlock.
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  changed_.notify_all();
}

void LoopbackHttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is left in the pipe.
    if ((entries[1].revents & POLLIN) != 0 || stopping_) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without this the kernel may hold small writes back to merge them, which would blur the
    // pauses between scripted fragments.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto connection = std::make_shared<Connection>(*this, fd);
    // Held until the thread is stored, so serve() cannot remove the connection before it is
    // listed, and stop() finds both in their lists.
    std::lock_guard lock(mutex_);
    ++connectionCount_;
    connections_.push_back(connection);
    // The thread shares ownership of the connection. Finished threads stay in the list until
    // stop() joins them.
    connectionThreads_.emplace_back([this, connection] { serve(connection); });
    changed_.notify_all();
  }
}

// Runs on the connection's own thread from handshake to close. A request that cannot be read is
// neither recorded nor answered.
void LoopbackHttpsServer::serve(std::shared_ptr<Connection> connection) {
  if (!connection->handshake(static_cast<SSL_CTX*>(sslContext_))) {
    recordFailedHandshake();
  } else if (connection->tookHttp2()) {
    connection->serveHttp2();
  } else if (std::optional<RecordedRequest> request = connection->readRequest()) {
    recordRequest(*request);
    // A copy, called without the lock, so a handler may use the server's own methods and other
    // connections are not held up.
    RouteHandler handler = handlerFor(request->method, request->path);
    if (handler) {
      handler(*request, *connection);
    } else {
      connection->sendHead(404, {{"Content-Type", "text/plain"}, {"Content-Length", "9"}});
      connection->write("not found");
    }
  }
  connection->finish();
  // Forget the connection so that its socket is closed now, not when the server stops.
  std::lock_guard lock(mutex_);
  std::erase(connections_, connection);
}

void LoopbackHttpsServer::on(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  // A second registration for the same method and path replaces the first; a handler already
  // running keeps its own copy.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackHttpsServer::on(std::string method, std::string path, ScriptedResponse response) {
  // Shared and const, so several connections can play the same script at once.
  auto script = std::make_shared<const ScriptedResponse>(std::move(response));
  on(std::move(method), std::move(path), [script](const RecordedRequest&, ResponseWriter& writer) {
    HeaderList headers = script->headers;
    std::uint64_t total = 0;
    for (const auto& fragment : script->fragments) total += fragment.bytes.size();
    switch (script->framing) {
      case ScriptedResponse::Framing::contentLength:
        // An announced length overrides the real one: fragments of 2 and 3 bytes give 5, but an
        // announced 10 leaves the client waiting for 5 more.
        headers.emplace_back("Content-Length", std::to_string(script->announcedLength.value_or(total)));
        break;
      case ScriptedResponse::Framing::chunked:
        headers.emplace_back("Transfer-Encoding", "chunked");
        break;
      case ScriptedResponse::Framing::closeDelimited:
        break;
    }
    if (!writer.sendHead(script->status, headers)) return;
    for (const auto& fragment : script->fragments) {
      // A false result means the client has gone or the server is stopping, so the rest of the
      // script is dropped.
      if (fragment.pauseBefore.count() > 0 && !writer.pause(fragment.pauseBefore)) return;
      bool written = script->framing == ScriptedResponse::Framing::chunked ? writer.writeChunk(fragment.bytes)
                                                                           : writer.write(fragment.bytes);
      if (!written) return;
    }
    switch (script->ending) {
      case ScriptedResponse::Ending::complete:
        // Only chunked framing needs an end marker; the others end by their length or by the
        // close.
        if (script->framing == ScriptedResponse::Framing::chunked) writer.finishChunks();
        break;
      case ScriptedResponse::Ending::cut:
        writer.abort();
        break;
      case ScriptedResponse::Ending::stall:
        // Keeps the connection open and silent until the client closes, the server stops or 5
        // minutes pass.
        writer.waitForClientClose(std::chrono::minutes(5));
        break;
    }
  });
}

std::string LoopbackHttpsServer::origin() const {
  std::string scheme = options_.plainHttp ? "http://" : "https://";
  // An IPv6 address needs brackets in a URL so that its colons are not mistaken for the one before
  // the port.
  std::string host = options_.ipv6 ? "[::1]" : "127.0.0.1";
  return scheme + host + ":" + std::to_string(port_);
}

std::string LoopbackHttpsServer::url(std::string_view pathAndQuery) const {
  return origin() + std::string(pathAndQuery);
}

const std::filesystem::path& LoopbackHttpsServer::caFile() const {
  return certificates_->caFile();
}

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const {
  // Returns a copy made under the lock, as connection threads may be adding requests meanwhile.
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so requests that have already arrived count. False
  // means the limit passed first.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t LoopbackHttpsServer::clientDisconnects() const {
  std::lock_guard lock(mutex_);
  return clientDisconnects_;
}

bool LoopbackHttpsServer::waitForClientDisconnects(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count runs from the server's start, so a test expecting a further disconnect has to add to
  // the earlier total.
  return changed_.wait_for(lock, limit, [&] { return clientDisconnects_ >= count; });
}

std::size_t LoopbackHttpsServer::connectionCount() const {
  // Counts accepted sockets, including those whose handshake fails, so it can be higher than the
  // number of requests.
  std::lock_guard lock(mutex_);
  return connectionCount_;
}

std::size_t LoopbackHttpsServer::failedHandshakes() const {
  std::lock_guard lock(mutex_);
  return failedHandshakes_;
}

bool LoopbackHttpsServer::waitForFailedHandshakes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return failedHandshakes_ >= count; });
}

RouteHandler LoopbackHttpsServer::handlerFor(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Method and path must match exactly, and the path comes without its query: "/a?b=1" looks up
  // "/a". An empty handler tells the caller to answer 404.
  auto found = routes_.find({method, path});
  return found == routes_.end() ? RouteHandler() : found->second;
}

// Takes the request by value, so the handler goes on using the caller's copy while this one is
// stored.
void LoopbackHttpsServer::recordRequest(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void LoopbackHttpsServer::recordClientDisconnect() {
  // Runs on a connection's thread, and the notification wakes waitForClientDisconnects().
  std::lock_guard lock(mutex_);
  ++clientDisconnects_;
  changed_.notify_all();
}

void LoopbackHttpsServer::recordFailedHandshake() {
  std::lock_guard lock(mutex_);
  ++failedHandshakes_;
  changed_.notify_all();
}

}  // namespace glossweave::testing
