/*
 * Exercises the libcurl transport end to end against a loopback HTTPS server: what it sends, how
 * it cuts a body into chunks, and which error ends a failed exchange. Each fixture test scripts
 * routes on the server, builds a transport that trusts the server's authority, and drives the
 * transport's coroutines on a manual executor. Small coroutines at the top read a stream in
 * different ways, and the fixture turns thrown errors into values that can be compared. Routes
 * must be registered before the request that needs them, and a stream's chunks are read one at a
 * time.
 */
#include "providers/transport/curl_translation_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "core/domain/provider_failure.h"
#include "core/domain/translation_error.h"
#include "providers/transport/http_transport_error.h"
#include "support/loopback_https_server.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::ResponseWriter;
using testing::ScriptedResponse;

// Drains the stream, then cancels it whether the reading ended cleanly or not. Chunks read before
// a failure are lost with the exception, so tests that need them use readPieces or single reads.
Task<std::vector<std::string>> readAll(HTTPStreamResponse stream) {
  std::vector<std::string> chunks;
  std::exception_ptr failure;
  try {
    while (std::optional<std::string> chunk = co_await stream.chunks->next())
      chunks.push_back(std::move(*chunk));
  } catch (...) {
    // Held back rather than left to propagate, so that the cancel below runs on this path too.
    failure = std::current_exception();
  }
  stream.cancel();
  if (failure) std::rethrow_exception(failure);
  co_return chunks;
}

// Takes the sequence by value: the coroutine frame then shares ownership while the read is
// pending, and the caller can keep using its own stream for further reads.
Task<std::optional<std::string>> nextChunk(std::shared_ptr<HTTPChunkSequence> chunks) {
  co_return co_await chunks->next();
}

// Opens a stream, keeps its first chunk in `first` and returns the second one.
Task<std::optional<std::string>> secondChunk(TranslationHTTPTransport& transport, std::string url,
                                             std::optional<std::string>* first) {
  HTTPStreamResponse stream = co_await transport.openStream(HTTPRequest(std::move(url)), std::nullopt);
  *first = co_await stream.chunks->next();
  // By now the first chunk is stored through the pointer, so the caller can still check it when
  // this read fails. The stream lives in this frame until then, which keeps the connection in use
  // during the wait.
  co_return co_await stream.chunks->next();
}

// Everything a stream hands out, one chunk per read or in batches, and how it ended.
struct Reading {
  std::vector<std::string> pieces;
  std::string failure;  // empty for a clean end
};

// Records a failure as text instead of throwing, unlike readAll, so the pieces that came before it
// are kept and two readings of the same body can be compared in both content and ending.
Task<Reading> readPieces(HTTPStreamResponse stream, bool batched) {
  Reading reading;
  try {
    while (true) {
      std::optional<std::string> piece;
      if (batched) {
        piece = co_await stream.chunks->nextBatch();
      } else {
        piece = co_await stream.chunks->next();
      }
      if (!piece) break;
      reading.pieces.push_back(std::move(*piece));
    }
  } catch (const ProviderFailure& failure) {
    // The kind's number is part of the text, so two provider failures of different kinds do not
    // compare equal.
    reading.failure = "provider failure " + std::to_string(static_cast<int>(failure.kind()));
  } catch (const std::exception& failure) {
    reading.failure = failure.what();
  }
  stream.cancel();
  co_return reading;
}

class CurlTranslationTransportTest : public ::testing::Test {
 protected:
  // Trusts the loopback server's authority and no system authority, so a successful exchange can't
  // be owed to the certificates installed on the machine. Tests change a copy of this to lower a
  // bound or a time-out.
  CurlTranslationTransport::Options options() const {
    CurlTranslationTransport::Options options;
    options.extraCACertificateFile = server.caFile();
    options.trustsSystemAuthorities = false;
    return options;
  }

  template <typename T>
  T run(Task<T> task) {
    // Drives the task on the fixture's executor until it ends. A failure of the task comes out
    // here as an exception, which the EXPECT_THROW checks and failureOf rely on.
    return testing::runToEnd(executor, std::move(task));
  }

  // Comes back once the head has arrived, so a failure before the body is thrown from here and a
  // later one from a chunk read.
  HTTPStreamResponse open(CurlTranslationTransport& transport, const std::string& path,
                          std::optional<std::int64_t> byteLimit = std::nullopt) {
    return run(transport.openStream(HTTPRequest(server.url(path)), byteLimit));
  }

  std::vector<std::string> chunksOf(const std::string& path,
                                    std::optional<std::int64_t> byteLimit = std::nullopt) {
    CurlTranslationTransport transport(options());
    return run(readAll(open(transport, path, byteLimit)));
  }

  // Returns a copy of the expected error so that its code or kind can be checked. When something
  // else or nothing is thrown there is no Error to return, so it records a test failure and leaves
  // by an exception, which ends the calling test.
  template <typename Error>
  Error failureOf(auto&& action) {
    try {
      action();
    } catch (const Error& error) {
      return error;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "unexpected error: " << other.what();
      throw;
    }
    ADD_FAILURE() << "no error";
    // Thrown outside the try block, so the handlers above can't take it for an error of the
    // action.
    throw std::logic_error("no error");
  }

  // What `action` fails with, for tables of cases that must all run: the transport error's text,
  // another error's, or "no error".
  static std::string transportFailureOf(auto&& action) {
    try {
      action();
    } catch (const HTTPTransportError& error) {
      return error.what();
    } catch (const std::exception& other) {
      // The prefix keeps another error with the same wording from passing as a transport error in
      // a comparison.
      return std::string("not a transport error: ") + other.what();
    }
    return "no error";
  }

  // The transports are locals of the test bodies and of chunksOf, so they are destroyed before the
  // executor and the server they work with.
  LoopbackHttpsServer server;
  ManualExecutor executor;
};

TEST_F(CurlTranslationTransportTest, SendsTheRequestAsBuiltAndReturnsAnyStatusWithItsBody) {
  server.on("POST", "/v1/things",
            ScriptedResponse::text(500, R"({"error":"boom"})", "application/json",
                                   {{"x-request-id", "req_1"}, {"Set-Cookie", "a=b"}}));
  CurlTranslationTransport transport(options());
  HTTPRequest request(server.url("/v1/things?x=1"));
  request.method = "POST";
  request.body = R"({"model":"m"})";
  request.setValue("Bearer key", "Authorization");
  request.setValue("application/json", "Content-Type");
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value needs a form of its own to reach the server.
  request.setValue("", "X-Empty");

  HTTPDataResponse result = run(transport.data(request));
  // An error status is an answer, not a failure: the call returns normally and leaves the
  // judgement to the caller.
  EXPECT_EQ(result.response.statusCode, 500);
  EXPECT_EQ(result.body, R"({"error":"boom"})");
  // The server sent the name in lower case; the lookup ignores case.
  EXPECT_EQ(result.response.value("X-REQUEST-ID"), "req_1");
  EXPECT_EQ(result.response.expectedContentLength, 16);
  EXPECT_EQ(result.response.url, server.url("/v1/things?x=1"));

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest received = server.requests()[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.path, "/v1/things");
  EXPECT_EQ(received.query, "x=1");
  EXPECT_EQ(received.body, R"({"model":"m"})");
  EXPECT_EQ(received.header("authorization"), "Bearer key");
  EXPECT_EQ(received.header("content-type"), "application/json");
  EXPECT_EQ(received.header("x-empty"), "");
  // libcurl can add "Expect: 100-continue" to a POST by itself, which would make the exchange wait
  // for an interim answer.
  EXPECT_EQ(received.headerCount("Expect"), 0u);

  // No cookie is kept for a later request.
  run(transport.data(request));
  ASSERT_EQ(server.requests().size(), 2u);
  // The first answer set the cookie a=b, so a transport with a cookie store would send it back
  // here.
  EXPECT_EQ(server.requests()[1].headerCount("Cookie"), 0u);
}

// Services offer HTTP/2 by ALPN. The transport answers in HTTP/1.1 all the same, since nghttp2 would
// keep the request's key and body in buffers it frees unwiped. A plain libcurl client shows that the
// server really offers h2 and answers over it.
TEST(CurlTranslationTransportProtocolTest, SpeaksHttp1WithAServerThatOffersHttp2) {
  LoopbackHttpsServer server({.offerHttp2 = true});
  server.on("POST", "/v1/things", ScriptedResponse::text(200, R"({"ok":true})"));

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, server.url("/v1/things").c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, server.caFile().c_str());
  // Setting a body also makes the request a POST, which the route needs. libcurl keeps only the
  // pointer to this body, which a literal outlives, whereas it copies the URL and the file path
  // above.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  std::string plainBody;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &plainBody);
  // The unary plus turns the lambda into a plain function pointer; the option goes through a
  // variadic call, which can't convert a closure.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* body) {
        static_cast<std::string*>(body)->append(data, size * count);
        // Any count other than the one handed in would make libcurl abort the transfer with a
        // write error.
        return size * count;
      });
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long version = 0;
  // Must be read before the cleanup, which destroys the handle together with its transfer details.
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(curl);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(plainBody, R"({"ok":true})");

  ManualExecutor executor;
  CurlTranslationTransport transport(
      {.extraCACertificateFile = server.caFile(), .trustsSystemAuthorities = false});
  HTTPRequest request(server.url("/v1/things"));
  request.method = "POST";
  request.body = R"({"refresh_token":"r"})";
  request.setValue("Bearer key", "Authorization");
  HTTPDataResponse result = testing::runToEnd(executor, transport.data(request));
  EXPECT_EQ(result.response.statusCode, 200);
  EXPECT_EQ(result.body, R"({"ok":true})");

  ASSERT_EQ(server.requests().size(), 2u);
  // The requests are recorded in order: the plain client's is first, the transport's second.
  EXPECT_EQ(server.requests()[0].protocol, "HTTP/2");
  EXPECT_EQ(server.requests()[1].protocol, "HTTP/1.1");
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer key");
}

// The redirect itself comes back as the answer, with its Location for the caller to see. The
// request count shows that the target was not contacted, so no header of the request could travel
// there.
TEST_F(CurlTranslationTransportTest, RefusesRedirects) {
  server.on("GET", "/start", ScriptedResponse::redirect(302, server.url("/target")));
  server.on("GET", "/target", ScriptedResponse::text(200, "followed"));
  CurlTranslationTransport transport(options());

  HTTPDataResponse result = run(transport.data(HTTPRequest(server.url("/start"))));
  EXPECT_EQ(result.response.statusCode, 302);
  EXPECT_EQ(result.response.value("Location"), server.url("/target"));
  EXPECT_EQ(result.response.url, server.url("/start"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTranslationTransportTest, BoundsWholeBodies) {
  // A lowered bound: the application's 8 MiB behaves the same, only slower to reach.
  constexpr std::int64_t kBound = 200'000;
  // Chunked framing: no length is announced, so only the reading bound can catch the extra byte.
  auto body = [](std::size_t size) {
    ScriptedResponse response;
    response.framing = ScriptedResponse::Framing::chunked;
    // Cuts the body into fragments of 30,000 bytes and a remainder: 200,000 gives six full ones
    // and one of 20,000, and 200,001 ends with 20,001.
    for (std::size_t sent = 0; sent < size; sent += 30'000) {
      response.fragments.push_back({std::string(std::min<std::size_t>(30'000, size - sent), 'a'), {}});
    }
    return response;
  };
  server.on("GET", "/exact", body(kBound));
  server.on("GET", "/over", body(kBound + 1));
  ScriptedResponse announced;
  // One byte over the bound, announced in the head: the answer must be refused on the length
  // alone, because no body byte follows that could trip the reading bound.
  announced.announcedLength = kBound + 1;
  announced.ending = ScriptedResponse::Ending::stall;  // nothing after the head: must fail up front
  server.on("GET", "/announced", announced);
  CurlTranslationTransport::Options bounded = options();
  bounded.maximumResponseBytes = kBound;
  CurlTranslationTransport transport(bounded);

  // The bound is inclusive: a body of exactly 200,000 bytes passes whole.
  EXPECT_EQ(run(transport.data(HTTPRequest(server.url("/exact")))).body.size(),
            static_cast<std::size_t>(kBound));
  for (const char* path : {"/over", "/announced"}) {
    auto failure = failureOf<ProviderFailure>([&] { run(transport.data(HTTPRequest(server.url(path)))); });
    EXPECT_EQ(failure, ProviderFailure::plain(ProviderFailure::Kind::invalidResponse)) << path;
  }
}

TEST_F(CurlTranslationTransportTest, StreamsBodiesInLineChunks) {
  ScriptedResponse lines;
  // The CR and the LF of one line end sit in different fragments. The CR ends a chunk by itself
  // and is not held back to see whether an LF follows, so the LF comes out as a chunk of its own.
  lines.fragments = {{"a\r", 0ms}, {"\nb", 20ms}, {"\n", 0ms}};
  lines.framing = ScriptedResponse::Framing::closeDelimited;
  server.on("GET", "/lines", lines);
  server.on("GET", "/long", ScriptedResponse::text(200, std::string(10'000, 'x'), "text/plain"));

  EXPECT_THAT(chunksOf("/lines"), ElementsAre("a\r", "\n", "b\n"));
  std::vector<std::size_t> sizes;
  for (const auto& chunk : chunksOf("/long")) sizes.push_back(chunk.size());
  // Text without a line end is cut every 4096 bytes, and the end of the body releases the rest:
  // 4096 + 4096 + 1808 = 10,000.
  EXPECT_THAT(sizes, ElementsAre(4096u, 4096u, 1808u));

  // A stream with a budget: the exact size passes, one byte more fails and ends the stream.
  EXPECT_THAT(chunksOf("/lines", 5), ElementsAre("a\r", "\n", "b\n"));
  CurlTranslationTransport transport(options());
  // The body has 5 bytes. The first two chunks use 3 of the 4 allowed; "b\n" would make 5, so that
  // read fails and the "b" that still fitted is not handed out.
  HTTPStreamResponse stream = open(transport, "/lines", 4);
  EXPECT_EQ(run(nextChunk(stream.chunks)), "a\r");
  EXPECT_EQ(run(nextChunk(stream.chunks)), "\n");
  EXPECT_THROW(run(nextChunk(stream.chunks)), ProviderFailure);
  // The budget failure also cancelled the stream, so a further read reports the cancellation and
  // doesn't repeat the first failure.
  EXPECT_THROW(run(nextChunk(stream.chunks)), CancelledError);
}

// A clean end is lasting and is not an error: reads after it return nothing again, whereas reads
// after a failure or a cancel throw CancelledError.
TEST_F(CurlTranslationTransportTest, AfterTheEndEveryReadReturnsNothing) {
  server.on("GET", "/short", ScriptedResponse::text(200, "one\n", "text/plain"));
  CurlTranslationTransport transport(options());
  HTTPStreamResponse stream = open(transport, "/short");
  EXPECT_EQ(run(nextChunk(stream.chunks)), "one\n");
  EXPECT_EQ(run(nextChunk(stream.chunks)), std::nullopt);
  EXPECT_EQ(run(nextChunk(stream.chunks)), std::nullopt);
  stream.cancel();
  stream.cancel();  // harmless
}

TEST_F(CurlTranslationTransportTest, ACutStreamFailsAfterItsCompleteLines) {
  ScriptedResponse cut;
  // Only 13 of the 100 announced bytes arrive. The two complete lines are handed out first; the
  // unfinished "da" is dropped in favour of the failure, so a caller can't mistake it for a whole
  // line.
  cut.fragments = {{"data: one\n\nda", 0ms}};
  cut.announcedLength = 100;
  cut.ending = ScriptedResponse::Ending::cut;
  server.on("GET", "/cut", cut);
  CurlTranslationTransport transport(options());
  HTTPStreamResponse stream = open(transport, "/cut");

  EXPECT_EQ(run(nextChunk(stream.chunks)), "data: one\n");
  EXPECT_EQ(run(nextChunk(stream.chunks)), "\n");
  auto failure = failureOf<HTTPTransportError>([&] { run(nextChunk(stream.chunks)); });
  EXPECT_EQ(failure.code(), HTTPTransportError::Code::networkConnectionLost);
  // The failure cancelled the stream.
  EXPECT_THROW(run(nextChunk(stream.chunks)), CancelledError);
}

TEST_F(CurlTranslationTransportTest, AHeadCutBeforeItsBlankLineIsALostConnection) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Request-Id: req_1\r\nConnection: "
      "close\r\n\r\n";
  // Every cut leaves the head without its blank line: nothing at all, inside the status line, after
  // it, inside a field, after a whole field and just before the final line feed.
  const std::size_t cuts[] = {0, 5, 12, 17, 30, 50, head.size() - 2, head.size() - 1};
  CurlTranslationTransport transport(options());
  for (bool reset : {false, true}) {
    for (std::size_t cut : cuts) {
      // Replaces the route for each round. The handler captures by value because it runs later,
      // when the server takes the request, and serves both the streamed and the whole request
      // below.
      server.on("GET", "/cut", [head, cut, reset](const RecordedRequest&, ResponseWriter& writer) {
        writer.write(std::string_view(head).substr(0, cut));
        if (reset) writer.abort();  // else the handler ends and the server closes in order
      });
      std::string label = std::to_string(cut) + (reset ? " bytes, then a reset" : " bytes, then a close");
      // Compared as text so that a wrong result is reported with its label and the remaining cuts
      // still run: 8 cuts, 2 endings and 2 ways of asking make 32 checks.
      EXPECT_EQ(transportFailureOf([&] { open(transport, "/cut"); }), "network connection lost") << label;
      EXPECT_EQ(transportFailureOf([&] { run(transport.data(HTTPRequest(server.url("/cut")))); }),
                "network connection lost")
          << label;
    }
  }
  // The whole head followed by a close is a complete answer with an empty body.
  server.on("GET", "/whole", [head](const RecordedRequest&, ResponseWriter& writer) { writer.write(head); });
  // This head announces no length, so the close is what marks the end of the body, here after zero
  // bytes.
  HTTPDataResponse answer = run(transport.data(HTTPRequest(server.url("/whole"))));
  EXPECT_EQ(answer.response.statusCode, 200);
  EXPECT_EQ(answer.response.value("x-request-id"), "req_1");
  EXPECT_EQ(answer.body, "");
}

TEST_F(CurlTranslationTransportTest, AStalledServerTimesOut) {
  server.on("GET", "/stall-head",
            [](const RecordedRequest&, ResponseWriter& writer) { writer.waitForClientClose(); });
  ScriptedResponse stallBody = ScriptedResponse::eventStream({"data: first\n"});
  stallBody.ending = ScriptedResponse::Ending::stall;
  server.on("GET", "/stall-body", stallBody);
  CurlTranslationTransport::Options settings = options();
  settings.idleTimeout = 5s;  // room for a TLS handshake on a busy machine in a sanitizer build
  CurlTranslationTransport transport(settings);
  // A first exchange builds the trust store, so the time-outs below only measure the server's silence.
  server.on("GET", "/ready", ScriptedResponse::text(204, ""));
  EXPECT_EQ(run(transport.data(HTTPRequest(server.url("/ready")))).response.statusCode, 204);

  // Both silences run at once, so the test waits for one time-out, not two.
  TaskHandle<HTTPStreamResponse> beforeHead =
      spawn(executor, transport.openStream(HTTPRequest(server.url("/stall-head")), std::nullopt));
  // Written by the coroutine through a pointer, so it has to stay alive until that task is done.
  std::optional<std::string> first;
  TaskHandle<std::optional<std::string>> inBody =
      spawn(executor, secondChunk(transport, server.url("/stall-body"), &first));
  ASSERT_TRUE(executor.runUntil([&] { return beforeHead.isDone() && inBody.isDone(); }));

  EXPECT_EQ(failureOf<HTTPTransportError>([&] { beforeHead.get(); }).code(),
            HTTPTransportError::Code::timedOut);
  // Shows that the second task timed out while waiting inside the body and not before the head.
  EXPECT_EQ(first, "data: first\n");
  EXPECT_EQ(failureOf<HTTPTransportError>([&] { inBody.get(); }).code(), HTTPTransportError::Code::timedOut);
  // Both connections were closed by the client.
  EXPECT_TRUE(server.waitForClientDisconnects(2));
}

TEST_F(CurlTranslationTransportTest, CancellingTheTaskClosesTheConnection) {
  ScriptedResponse stalled = ScriptedResponse::eventStream({"data: first\n"});
  stalled.ending = ScriptedResponse::Ending::stall;
  server.on("GET", "/events", stalled);
  CurlTranslationTransport transport(options());
  HTTPStreamResponse stream = open(transport, "/events");
  EXPECT_EQ(run(nextChunk(stream.chunks)), "data: first\n");

  TaskHandle<std::optional<std::string>> reading = spawn(executor, nextChunk(stream.chunks));
  // Lets the read start and suspend on the silent server, so the cancel below meets a pending read
  // and not a task that has yet to begin.
  executor.runUntilIdle();
  reading.cancel();
  ASSERT_TRUE(executor.runUntil([&] { return reading.isDone(); }));
  EXPECT_THROW(reading.get(), CancelledError);
  EXPECT_TRUE(server.waitForClientDisconnects(1));
  // Cancelling the reading task ended the stream as well; it can't be picked up again with a new
  // read.
  EXPECT_THROW(run(nextChunk(stream.chunks)), CancelledError);
}

TEST_F(CurlTranslationTransportTest, CancellingTheStreamFromAnotherThreadEndsAPendingRead) {
  ScriptedResponse stalled = ScriptedResponse::eventStream({});
  stalled.ending = ScriptedResponse::Ending::stall;
  server.on("GET", "/events", stalled);
  CurlTranslationTransport transport(options());
  HTTPStreamResponse stream = open(transport, "/events");

  TaskHandle<std::optional<std::string>> reading = spawn(executor, nextChunk(stream.chunks));
  executor.runUntilIdle();
  // A second read while the first waits is refused rather than sharing the body.
  EXPECT_THROW(run(nextChunk(stream.chunks)), TranslationError);
  // The thread gets its own copy of the cancel function. The join means the cancel has returned
  // before the executor runs again and resumes the waiting read.
  std::thread([cancel = stream.cancel] { cancel(); }).join();
  ASSERT_TRUE(executor.runUntil([&] { return reading.isDone(); }));
  // The first read ends by the cancel, so the refused second read neither finished it nor took its
  // place.
  EXPECT_THROW(reading.get(), CancelledError);
  EXPECT_TRUE(server.waitForClientDisconnects(1));
}

TEST_F(CurlTranslationTransportTest, DroppingAnUnreadStreamClosesTheConnection) {
  ScriptedResponse stalled = ScriptedResponse::eventStream({"data: unread\n"});
  stalled.ending = ScriptedResponse::Ending::stall;
  server.on("GET", "/events", stalled);
  // Outlives the block below, so the disconnect comes from dropping the stream and not from
  // destroying the transport.
  CurlTranslationTransport transport(options());
  { HTTPStreamResponse stream = open(transport, "/events"); }
  EXPECT_TRUE(server.waitForClientDisconnects(1));
}

TEST_F(CurlTranslationTransportTest, RefusesRequestsThatCouldInjectHeaders) {
  CurlTranslationTransport transport(options());
  struct Case {
    const char* description;
    std::string name;
    std::string value;
  };
  // The NUL case passes its length, 10, because a string built from the bare literal would stop at
  // the NUL and hold a harmless "Bearer a".
  const Case cases[] = {
      {"CR LF in a value", "Authorization", "Bearer a\r\nX-Injected: 1"},
      {"a lone LF", "Authorization", "Bearer a\nb"},
      {"a NUL byte", "Authorization", std::string("Bearer a\0b", 10)},
      {"DEL", "Authorization", "Bearer a\x7F"},
      {"a space in the name", "X Key", "v"},
      {"a colon in the name", "X-Key:", "v"},
      {"an empty name", "", "v"},
  };
  for (const auto& c : cases) {
    HTTPRequest request(server.url("/anything"));
    request.headers.add(c.name, c.value);
    auto failure = failureOf<HTTPTransportError>([&] { run(transport.data(request)); });
    EXPECT_EQ(failure.code(), HTTPTransportError::Code::invalidRequest) << c.description;
  }
  HTTPRequest badMethod(server.url("/anything"));
  badMethod.method = "GET /x HTTP/1.1\r\n";
  EXPECT_THROW(run(transport.data(badMethod)), HTTPTransportError);
  // Schemes other than the server's and URLs with a raw space or line break share one error code.
  // A line break let through here could end the request line early and start a header.
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1/",
                                                         server.url("/a b"), server.url("/a\r\nb")}) {
    auto failure = failureOf<HTTPTransportError>([&] { run(transport.data(HTTPRequest(url))); });
    EXPECT_EQ(failure.code(), HTTPTransportError::Code::unsupportedURL) << url;
  }
  // A tab and bytes of 128 and more are allowed in values.
  server.on("GET", "/anything", ScriptedResponse::text(204, ""));
  HTTPRequest allowed(server.url("/anything"));
  allowed.setValue("a\tb \xC3\xA9", "X-Value");
  EXPECT_EQ(run(transport.data(allowed)).response.statusCode, 204);
  // Only the allowed request was recorded, so the refused ones were stopped before anything of
  // them was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTranslationTransportTest, VerifiesTheServerCertificate) {
  // Has freshly generated certificates, so its authority is not the one that options() trusts.
  LoopbackHttpsServer stranger({.certificates = testing::TlsTestCertificates::generate()});
  stranger.on("GET", "/", ScriptedResponse::text(200, "secret"));
  CurlTranslationTransport transport(options());  // trusts the shared test authority only
  auto failure = failureOf<HTTPTransportError>([&] { run(transport.data(HTTPRequest(stranger.url("/")))); });
  EXPECT_EQ(failure.code(), HTTPTransportError::Code::serverCertificateUntrusted);
  // The handshake failed before any request was sent, so headers such as a key would not have
  // reached the stranger.
  EXPECT_TRUE(stranger.requests().empty());

  // Without the extra authority even the usual test server is refused.
  CurlTranslationTransport plain;
  server.on("GET", "/", ScriptedResponse::text(200, "secret"));
  EXPECT_THROW(run(plain.data(HTTPRequest(server.url("/")))), HTTPTransportError);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlTranslationTransportTest, ReportsAServerThatIsNotThere) {
  // Taken while the server still runs; after the stop nothing listens at this address and the
  // connection is refused.
  std::string url = server.url("/");
  server.stop();
  CurlTranslationTransport transport(options());
  auto failure = failureOf<HTTPTransportError>([&] { run(transport.data(HTTPRequest(url))); });
  EXPECT_EQ(failure.code(), HTTPTransportError::Code::cannotConnectToHost);
}

// Reads each body twice, chunk by chunk and in batches, and holds the two readings against each
// other. The single reading is the reference, so the cases need no expected text of their own.
TEST_F(CurlTranslationTransportTest, BatchesJoinWholeChunksAndEndAsSingleChunksEnd) {
  std::string many;
  for (int i = 0; i < 20'000; ++i) many += "data: " + std::to_string(i % 10'000) + "\n";
  ScriptedResponse lines;
  lines.fragments = {{"a\r", 0ms}, {"\nb", 20ms}, {"\n", 0ms}};
  lines.framing = ScriptedResponse::Framing::closeDelimited;
  ScriptedResponse cut;
  // The cut falls inside a line: 50,000 bytes end four bytes into one, and "da" follows. Both ways
  // of reading must leave out that tail and then fail.
  cut.fragments = {{many.substr(0, 50'000) + "da", 0ms}};
  cut.announcedLength = 100'000;
  cut.ending = ScriptedResponse::Ending::cut;
  server.on("GET", "/many", ScriptedResponse::text(200, many, "text/event-stream"));
  server.on("GET", "/lines", lines);
  server.on("GET", "/long", ScriptedResponse::text(200, std::string(10'000, 'x') + "\nend", "text/plain"));
  server.on("GET", "/cut", cut);

  struct Case {
    const char* path;
    std::optional<std::int64_t> byteLimit;
  };
  const auto size = static_cast<std::int64_t>(many.size());
  // The limits cover no budget, the exact size, one byte short, which cuts off just the last line
  // feed, and 100,003, which ends one byte into a line. "/long" adds pieces cut at 4096 bytes and
  // a last line without a line end.
  for (const Case& c :
       {Case{"/many", std::nullopt}, Case{"/many", size}, Case{"/many", size - 1}, Case{"/many", 100'003},
        Case{"/lines", 4}, Case{"/long", std::nullopt}, Case{"/cut", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.path) + " limit " + (c.byteLimit ? std::to_string(*c.byteLimit) : "none"));
    CurlTranslationTransport transport(options());
    Reading single = run(readPieces(open(transport, c.path, c.byteLimit), false));
    Reading batched = run(readPieces(open(transport, c.path, c.byteLimit), true));
    // The same bytes and the same end: a failure comes only after every chunk before it.
    EXPECT_EQ(batched.failure, single.failure);
    std::string all;
    for (const std::string& chunk : single.pieces) all += chunk;
    std::string joined;
    for (const std::string& batch : batched.pieces) joined += batch;
    EXPECT_EQ(joined, all);
    // Each batch is whole chunks: it ends where a chunk ends.
    std::vector<std::size_t> chunkEnds;
    std::size_t end = 0;
    // Stores the running total after each chunk: "a\r" and "\n" give 2 and 3. The totals only
    // grow, which the binary search below needs.
    for (const std::string& piece : single.pieces) chunkEnds.push_back(end += piece.size());
    end = 0;
    for (const std::string& batch : batched.pieces) {
      end += batch.size();
      EXPECT_TRUE(std::binary_search(chunkEnds.begin(), chunkEnds.end(), end))
          << "a batch ends inside a chunk at " << end;
    }
  }
  // A body that arrives at once goes out in a few batches, not a read per line.
  CurlTranslationTransport transport(options());
  Reading batched = run(readPieces(open(transport, "/many"), true));
  // Allows at most 2,000 batches for the 20,000 lines, an average of ten lines or more in each.
  // The exact number depends on how the bytes arrive, so it is not fixed.
  EXPECT_LE(batched.pieces.size() * 10, 20'000u);
}

}  // namespace
}  // namespace glossweave
