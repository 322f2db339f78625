// A server that sends a long answer in one burst: the transport must hand out the first line as soon
// as it has it, not after it has drained the socket, and must still deliver every byte in order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "providers/transport/curl_transfer.h"
#include "support/loopback_https_server.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::ResponseWriter;

// About 4 MiB of event-stream lines, numbered so that a lost, doubled or reordered line shows.
std::string burstBody() {
  std::string body;
  for (int i = 0; body.size() < 4 * 1024 * 1024; ++i) {
    body += "data: {\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(80, 'x') + "\"}\n";
    if (i % 7 == 0) body += "\r\n";  // CR LF line ends on part of the stream
  }
  return body;
}

TEST(BurstReadingTest, TheFirstLineComesOutBeforeTheBurstIsDrainedAndEveryByteFollows) {
  const std::string body = burstBody();
  LoopbackHttpsServer server;
  server.on("GET", "/burst", [&body](const RecordedRequest&, ResponseWriter& writer) {
    writer.sendHead(200,
                    {{"Content-Type", "text/event-stream"}, {"Content-Length", std::to_string(body.size())}});
    writer.write(body);  // one write: the whole burst as fast as the client takes it
    writer.waitForClientClose();
  });

  CurlTransferSettings settings{30s, 120s, TrustStore::only(server.caFile()), std::nullopt};
  std::shared_ptr<CurlTransfer> transfer = CurlTransfer::start(HTTPRequest(server.url("/burst")), settings);
  EXPECT_EQ(transfer->waitForHead().statusCode, 200);

  std::optional<std::string> first = transfer->readChunk(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, body.substr(0, first->size()));
  EXPECT_EQ(first->back(), '\n');
  // At most the network read that carried the first line (and the head) is held, never the burst.
  EXPECT_LE(transfer->bufferedBytes(), 64u * 1024) << "read ahead before the first line was handed out";

  std::string received = *first;
  while (std::optional<std::string> chunk = transfer->readChunk(std::nullopt)) {
    ASSERT_FALSE(chunk->empty());
    // Inside a burst the transport reads further ahead, but never more than about a mebibyte.
    EXPECT_LE(transfer->bufferedBytes(), 1280u * 1024);
    received += *chunk;
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body) << "the body arrived changed";
}

}  // namespace
}  // namespace glossweave
