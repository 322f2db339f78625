// The system's certificate authorities are parsed once per process, on a thread of their own started
// when a transport is made. These tests run each program in a child forked from a process that has not
// touched OpenSSL yet, so that the child starts as a fresh program does: its transport is the first
// user of OpenSSL, and the child ends through exit() as a program returning from main does (static
// destructors and exit handlers, OpenSSL's own cleanup among them).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "providers/transport/curl_translation_transport.h"
#include "providers/transport/http_transport_error.h"
#include "support/loopback_https_server.h"
#include "support/required_part.h"
#include "support/run_task.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpsServer;
using testing::ScriptedResponse;
using testing::TemporaryDirectory;
using testing::TlsTestCertificates;

// How a child program ended, and what it wrote.
struct ChildEnd {
  bool ended = false;  // false: still running at the deadline (it was killed)
  int status = 0;      // as waitpid gives it
  std::string output;  // its standard output and error

  bool endedCleanly() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string describe() const {
    std::string how = !ended                ? "did not end within the deadline"
                      : WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                            : "exited with " + std::to_string(WEXITSTATUS(status));
    return how + "; it wrote:\n" + output;
  }
};

// Runs `program` in a forked child that then ends through std::exit with the code it returns.
ChildEnd runInChild(const std::function<int()>& program, std::chrono::seconds limit = 60s) {
  TemporaryDirectory folder;
  const std::filesystem::path outputFile = folder.path() / "output";
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (child == 0) {
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) _exit(120);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    int code = 121;
    try {
      code = program();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the program threw: %s\n", error.what());
    }
    std::fflush(nullptr);
    std::exit(code);
  }
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const pid_t ended = ::waitpid(child, &end.status, WNOHANG);
    if (ended == child) {
      end.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &end.status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream written(outputFile);
  end.output.assign(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>());
  return end;
}

// The system's bundle of authorities as text (the parent process must not use OpenSSL before it forks).
std::string systemBundle() {
  const char* named = std::getenv("SSL_CERT_FILE");
  std::ifstream bundle(named != nullptr ? named : "/etc/ssl/certs/ca-certificates.crt");
  return std::string(std::istreambuf_iterator<char>(bundle), {});
}

// The first certificate of the system's bundle, or nothing when there is no bundle.
std::string firstSystemCertificatePem() {
  const std::string text = systemBundle();
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  const std::size_t end = text.find(kEnd, begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return text.substr(begin, end + kEnd.size() - begin) + "\n";
}

TEST(SystemAuthoritiesTest, AProgramThatEndsRightAfterMakingATransportEndsCleanly) {
  const std::string certificate = firstSystemCertificatePem();
  GLOSSWEAVE_REQUIRE_PART(!certificate.empty(), "ca-certificates", "no certificate in the system's bundle");
  TemporaryDirectory folder;
  const std::filesystem::path extraFile = folder.path() / "extra.pem";
  std::ofstream(extraFile) << certificate;

  struct Case {
    const char* name;
    bool withExtraFile;
  };
  // The program ends at once, while the parse has barely begun, in the middle of it, and after it.
  const std::vector<std::chrono::milliseconds> lifetimes = {0ms,  0ms,  0ms,   1ms,  3ms,
                                                            10ms, 30ms, 100ms, 300ms};
  for (const Case& c : {Case{"the system's authorities", false}, Case{"the system's and a file's", true}}) {
    for (const std::chrono::milliseconds lifetime : lifetimes) {
      const ChildEnd end = runInChild([&] {
        CurlTranslationTransport::Options options;
        if (c.withExtraFile) options.extraCACertificateFile = extraFile;
        CurlTranslationTransport transport(options);
        std::this_thread::sleep_for(lifetime);
        return 0;
      });
      EXPECT_TRUE(end.endedCleanly()) << "trusting " << c.name << ", ending " << lifetime.count()
                                      << " ms after making the transport: the program " << end.describe();
    }
  }
}

// What a request to `server` through a transport trusting `options` gives: "ok" or the transport error.
std::string outcomeOf(const CurlTranslationTransport::Options& options, const LoopbackHttpsServer& server) {
  CurlTranslationTransport transport(options);
  ManualExecutor executor;
  try {
    const HTTPDataResponse response =
        testing::runToEnd(executor, transport.data(HTTPRequest(server.url("/ok"))));
    return response.response.statusCode == 200 ? "ok"
                                               : "status " + std::to_string(response.response.statusCode);
  } catch (const HTTPTransportError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("not a transport error: ") + error.what();
  }
}

TEST(SystemAuthoritiesTest, TheFirstRequestTrustsTheSystemAuthoritiesWhileTheyAreStillBeingParsed) {
  const ChildEnd end = runInChild([] {
    // The system's authorities of this program: the distribution's bundle with the shared loopback
    // authority last, so that the parse is still going on when the first handshake needs it (set
    // before any other thread runs).
    TemporaryDirectory folder;
    const std::filesystem::path bundle = folder.path() / "bundle.pem";
    std::ofstream(bundle) << systemBundle() << TlsTestCertificates::shared().caCertificatePem();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    std::filesystem::create_directory(folder.path() / "empty");
    ::setenv("SSL_CERT_DIR", (folder.path() / "empty").c_str(), 1);
    LoopbackHttpsServer trusted;
    LoopbackHttpsServer::Options untrustedOptions;
    untrustedOptions.certificates = TlsTestCertificates::generate();
    LoopbackHttpsServer other(untrustedOptions);
    for (LoopbackHttpsServer* server : {&trusted, &other})
      server->on("GET", "/ok", ScriptedResponse::text(200, "{}"));

    CurlTranslationTransport::Options system;
    CurlTranslationTransport::Options systemAndOther;
    systemAndOther.extraCACertificateFile = other.caFile();
    CurlTranslationTransport::Options otherOnly = systemAndOther;
    otherOnly.trustsSystemAuthorities = false;
    const HTTPTransportError untrusted(HTTPTransportError::Code::serverCertificateUntrusted);

    struct Case {
      const char* name;
      const CurlTranslationTransport::Options& options;
      const LoopbackHttpsServer& server;
      std::string expected;
    };
    // The first row is the process's first request, sent the moment its transport is made.
    const Case cases[] = {
        {"system, system's server (first request)", system, trusted, "ok"},
        {"system, another authority's server", system, other, untrusted.what()},
        {"system and a file, system's server", systemAndOther, trusted, "ok"},
        {"system and a file, the file's server", systemAndOther, other, "ok"},
        {"a file only, the system's server", otherOnly, trusted, untrusted.what()},
        {"a file only, the file's server", otherOnly, other, "ok"},
    };
    int failures = 0;
    for (const Case& c : cases) {
      const std::string outcome = outcomeOf(c.options, c.server);
      if (outcome != c.expected) {
        std::printf("%s: %s, expected %s\n", c.name, outcome.c_str(), c.expected.c_str());
        ++failures;
      }
    }
    return failures == 0 ? 0 : 1;
  });
  EXPECT_TRUE(end.endedCleanly()) << "the program " << end.describe();
}

}  // namespace
}  // namespace glossweave
