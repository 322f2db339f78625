// The account code's HTTPS connections are close-on-exec: a program started while a request is under
// way (the browser opener, anything a library spawns) does not keep the connection.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "auth/oauth_client.h"
#include "base/manual_executor.h"
#include "support/loopback_https_server.h"
#include "support/process_descriptors.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::ResponseWriter;

// The socket inodes of this process's TCP connections to `port` on the far side, from /proc/net/tcp.
std::set<std::string> connectionsTo(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column titles
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

TEST(AuthHTTPClientDescriptors, ConnectionsAreCloseOnExec) {
  LoopbackHttpsServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answering = false;
  server.on("GET", "/held", [&](const RecordedRequest&, ResponseWriter& writer) {
    answering = true;
    released.wait_for(std::chrono::seconds(10));
    writer.sendHead(200, {{"Content-Length", "2"}});
    writer.write("ok");
  });

  ManualExecutor executor;
  AuthHTTPClient client(AuthHTTPClient::Options{server.caFile()});
  AuthHTTPRequest request;
  request.url = server.url("/held");
  auto handle = spawn(executor, client.data(request));
  executor.runUntilIdle();  // hands the request to the transport's own thread
  ASSERT_TRUE(testing::waitUntil([&] { return answering.load(); }));

  const auto ours = connectionsTo(server.port());
  int checked = 0;
  for (const auto& [fd, target] : testing::openDescriptors()) {
    if (!ours.contains(target)) continue;
    ++checked;
    EXPECT_TRUE(testing::isCloseOnExec(fd)) << fd << " -> " << target;
  }
  EXPECT_EQ(checked, 1);

  release.set_value();
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get().body, "ok");
}

}  // namespace
}  // namespace glossweave
