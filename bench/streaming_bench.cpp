// What a user waits for while a long answer streams in, beside the stack most LLM clients use (node 20:
// fetch, eventsource-parser, JSON.parse and string concatenation, reading the very same bytes).
//
// The workload: a 2 MiB answer in 4-byte deltas, sent as chat-completions events shaped like a recorded
// OpenRouter stream (about 280 wire bytes per delta, 150 MB in all). It runs
//   - in memory: events → text → translation store, the transport cutting lines as the real one does;
//   - end to end over HTTPS loopback: the real libcurl transport and a local TLS server;
//   - through the transport alone, beside libcurl's own reading of the same body;
// and, first of all, the time from asking to the first streamed text of the process's first request
// (the trust store included), sent 200 ms after its transport is made and, in a process of its own, at
// once. After the Google Benchmark runs, the program runs the node script (bench/node/stream_bench.mjs)
// on the same bytes and prints the ratios. `scripts/bench.sh` installs eventsource-parser outside the
// repository; GLOSSWEAVE_BENCH_NODE_MODULES names the folder.
//
// `streaming_bench --peak-memory` measures instead the peak resident memory of one streamed answer over
// HTTPS, the body served from another process, beside node's on the same stream.
//
// Goals: in memory at least 3x node's speed and under 1 s; over HTTPS at least 2x node; the first
// event of the first request under 15 ms; the transport within 2x of libcurl's own reading.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/manual_executor.h"
#include "core/translation/translation_store.h"
#include "providers/openrouter/openrouter_provider_repository.h"
#include "providers/transport/curl_translation_transport.h"
#include "providers/transport/http_chunk_reader.h"
#include "support/loopback_https_server.h"

namespace glossweave {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::ResponseWriter;

constexpr std::size_t kDeltaBytes = 4;

// 2 MiB; GLOSSWEAVE_BENCH_ANSWER_BYTES sets a smaller answer for instruction counts under callgrind
// (the first-event measurement and node are then left out).
const std::size_t kAnswerBytes = [] {
  const char* bytes = std::getenv("GLOSSWEAVE_BENCH_ANSWER_BYTES");
  std::size_t value = bytes != nullptr ? std::strtoull(bytes, nullptr, 10) / kDeltaBytes * kDeltaBytes : 0;
  return value > 0 ? value : std::size_t{2 * 1024 * 1024};
}();
const bool kFullRun = std::getenv("GLOSSWEAVE_BENCH_ANSWER_BYTES") == nullptr;

// The event stream of the whole answer, as a service sends it.
const std::string& answerBody() {
  static const std::string body = [] {
    std::string result;
    result.reserve(160 * 1024 * 1024);
    // Every delta is 4 UTF-8 bytes: "d é" and "번 " hold two- and three-byte characters.
    const char* words[] = {"The ", "tran", "slat", "ion ", "stre", "ams ", "by w", "ord,", "d é", "번 "};
    std::size_t sent = 0;
    for (std::size_t i = 0; sent < kAnswerBytes; ++i) {
      std::string delta = words[i % std::size(words)];
      sent += delta.size();
      result += "data: {\"id\":\"gen-1765700000-Ab3dE5fG7hI9jK1lM3nO\",\"provider\":\"Example\",";
      result += "\"model\":\"vendor/model-large-2025-06\",\"object\":\"chat.completion.chunk\",";
      result +=
          "\"created\":1765700000,\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"";
      result += delta;
      result += "\"},\"finish_reason\":null,\"native_finish_reason\":null,\"logprobs\":null}]}\n\n";
      if (i % 500 == 0) result += ": OPENROUTER PROCESSING\n\n";
    }
    result +=
        "data: "
        "{\"id\":\"gen-1\",\"model\":\"vendor/model-large-2025-06\",\"choices\":[{\"index\":0,\"delta\":{},"
        "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":524288,\"cost\":0."
        "0021}}"
        "\n\ndata: [DONE]\n\n";
    return result;
  }();
  return body;
}

// Hands out the body as the real transport does when the bytes are all there: the chunks it makes
// (each ends after a CR or LF, or at 4096 bytes), one string per chunk, or joined into batches of about
// 64 KiB (nextBatch, what the readers ask for).
class MemoryChunks final : public HTTPChunkSequence {
 public:
  explicit MemoryChunks(const std::string& body) : rest_(body) {}
  Task<std::optional<std::string>> next() override { return take(1); }
  Task<std::optional<std::string>> nextBatch() override { return take(kChunkBatchBytes); }

 private:
  Task<std::optional<std::string>> take(std::size_t batchBytes) {
    // The whole body is there: every chunk is whole (CurlTransfer::takeChunks does the same).
    const std::size_t length = findBatchLength(rest_, true, std::nullopt, batchBytes);
    if (length == 0) co_return std::nullopt;
    std::string chunk(rest_.substr(0, length));
    rest_.remove_prefix(length);
    co_return chunk;
  }

  std::string_view rest_;
};

class MemoryTransport final : public TranslationHTTPTransport {
 public:
  Task<HTTPDataResponse> data(HTTPRequest) override { co_return HTTPDataResponse{}; }
  Task<HTTPStreamResponse> openStream(HTTPRequest request, std::optional<std::int64_t>) override {
    HTTPStreamResponse stream;
    stream.response.statusCode = 200;
    stream.response.url = request.url;
    stream.response.headers.set("Content-Type", "text/event-stream");
    stream.chunks = std::make_shared<MemoryChunks>(answerBody());
    stream.cancel = [] {};
    co_return stream;
  }
};

ModelDescriptor benchModel() {
  ModelDescriptor model;
  model.reference = ModelReference{ProviderID{"openrouter"}, "vendor/model-large-2025-06"};
  model.name = "Vendor Model";
  model.reasoningOptions = {ReasoningOption::automatic()};
  model.defaultReasoningOptionID = "automatic";
  model.charge = ModelCharge::credits;
  model.supportsText = true;
  return model;
}

// One translation through the store; returns the time to the first streamed text and to the end.
struct TranslationTimes {
  double firstTextSeconds = 0;
  double totalSeconds = 0;
  bool ok = false;
};

TranslationTimes translateOnce(std::shared_ptr<TranslationProviderRepository> repository,
                               Clock::time_point start) {
  TranslationSelection selection{ConnectionID{"bench"}, 1, benchModel(), "automatic",
                                 SpendingPolicy::accountBilling};
  ManualExecutor executor;
  int finished = 0;
  int failed = 0;
  TranslationStore store(
      executor, std::move(repository), [selection] { return selection; },
      [](const TranslationSelection&) { return true; }, [&](const TranslationSelection&) { ++finished; },
      [&](const TranslationSelection&, const ProviderFailure&) { ++failed; });
  store.receiveSelection("Bonjour", std::string("English"), true);
  TranslationTimes times;
  executor.runUntil([&] { return !store.translatedText().empty() || finished > 0 || failed > 0; },
                    std::chrono::seconds(60));
  times.firstTextSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  executor.runUntil([&] { return finished > 0 || failed > 0; }, std::chrono::seconds(120));
  times.totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  times.ok = finished == 1 && store.translatedText().size() == kAnswerBytes;
  return times;
}

// The loopback service: the chat-completions route streams the body; "/body" serves it for readers.
LoopbackHttpsServer& service() {
  static LoopbackHttpsServer* server = [] {
    auto* s = new LoopbackHttpsServer();
    auto stream = [](const RecordedRequest&, ResponseWriter& writer) {
      const std::string& body = answerBody();
      writer.sendHead(200, {{"Content-Type", "text/event-stream"}, {"x-request-id", "req-bench"}});
      // Written as a service writes: a piece at a time (close-delimited, as the fakes do).
      for (std::size_t offset = 0; offset < body.size(); offset += 64 * 1024) {
        if (!writer.write(std::string_view(body).substr(offset, 64 * 1024))) return;
      }
    };
    s->on("POST", "/api/v1/chat/completions", stream);
    s->on("GET", "/body", stream);
    return s;
  }();
  return *server;
}

std::shared_ptr<CurlTranslationTransport> loopbackTransport(bool trustsSystemAuthorities) {
  CurlTranslationTransport::Options options;
  options.extraCACertificateFile = service().caFile();
  options.trustsSystemAuthorities = trustsSystemAuthorities;
  return std::make_shared<CurlTranslationTransport>(options);
}

std::shared_ptr<TranslationProviderRepository> repositoryOver(
    std::shared_ptr<TranslationHTTPTransport> transport, std::string origin) {
  return std::make_shared<OpenRouterProviderRepository>(
      []() -> Task<std::string> { co_return "sk-or-bench"; }, std::move(transport), std::move(origin));
}

void BM_InMemory(benchmark::State& state) {
  auto repository = repositoryOver(std::make_shared<MemoryTransport>(), "https://openrouter.example");
  for (auto _ : state) {
    if (!translateOnce(repository, Clock::now()).ok) state.SkipWithError("translation did not finish");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerBody().size()));
  state.counters["deltas"] = static_cast<double>(kAnswerBytes / kDeltaBytes);
}
BENCHMARK(BM_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverHttps(benchmark::State& state) {
  auto repository = repositoryOver(loopbackTransport(true), service().origin());
  for (auto _ : state) {
    if (!translateOnce(repository, Clock::now()).ok) state.SkipWithError("translation did not finish");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerBody().size()));
}
BENCHMARK(BM_OverHttps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the body in batches (as the readers do) or one chunk per await.
Task<std::size_t> readBody(std::shared_ptr<TranslationHTTPTransport> transport, std::string url,
                           bool batched) {
  HTTPStreamResponse stream = co_await transport->openStream(HTTPRequest(std::move(url)), std::nullopt);
  std::size_t bytes = 0;
  while (true) {
    std::optional<std::string> chunk;
    if (batched) {
      chunk = co_await stream.chunks->nextBatch();
    } else {
      chunk = co_await stream.chunks->next();
    }
    if (!chunk) break;
    bytes += chunk->size();
  }
  stream.cancel();
  co_return bytes;
}

void readThroughTransport(benchmark::State& state, bool batched) {
  std::shared_ptr<TranslationHTTPTransport> transport = loopbackTransport(true);
  for (auto _ : state) {
    ManualExecutor executor;
    TaskHandle<std::size_t> handle = spawn(executor, readBody(transport, service().url("/body"), batched));
    executor.runUntil([&] { return handle.isDone(); }, std::chrono::seconds(120));
    if (!handle.isDone() || handle.get() != answerBody().size()) state.SkipWithError("body incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerBody().size()));
}

void BM_TransportAlone(benchmark::State& state) {
  readThroughTransport(state, true);
}
BENCHMARK(BM_TransportAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportOneChunkPerAwait(benchmark::State& state) {
  readThroughTransport(state, false);
}
BENCHMARK(BM_TransportOneChunkPerAwait)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl's own reading of the same HTTPS body, bytes counted and dropped.
void BM_LibcurlAlone(benchmark::State& state) {
  const std::string url = service().url("/body");
  const std::string caFile = service().caFile().string();
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    std::size_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* user) {
          *static_cast<std::size_t*>(user) += size * count;
          return size * count;
        });
    CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (result != CURLE_OK || bytes != answerBody().size()) state.SkipWithError("body incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerBody().size()));
}
BENCHMARK(BM_LibcurlAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's mean wall time per iteration for the comparison table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// The node script's best time in seconds for `mode`, or nothing when node or its package is missing.
std::optional<double> nodeSeconds(const std::string& mode, const std::string& argument,
                                  const std::string& env) {
  const char* modules = std::getenv("GLOSSWEAVE_BENCH_NODE_MODULES");
  std::string folder = modules != nullptr ? modules
                                          : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") +
                                                "/.cache/glossweave-bench/node";
  std::string command = env + " GLOSSWEAVE_BENCH_NODE_MODULES='" + folder + "' node '" GLOSSWEAVE_SOURCE_DIR +
                        std::string("/bench/node/stream_bench.mjs' ") + mode + " '" + argument + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  int status = pclose(pipe);
  double milliseconds = 0;
  if (status != 0 || std::sscanf(output.c_str(), "ms %lf", &milliseconds) != 1) {
    std::printf("node %s: not run (%s)\n", mode.c_str(), output.substr(0, 300).c_str());
    return std::nullopt;
  }
  return milliseconds / 1000;
}

// Runs the process's first request and a second one, and reports when their first text arrived. The
// application makes its transports at start-up and a translation comes later; `atOnce` sends the first
// request the moment its transport is made instead (the trust store may then still be parsing).
void measureFirstEvent(bool atOnce) {
  answerBody();
  service();
  auto transport = loopbackTransport(true);
  if (!atOnce) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TranslationTimes first = translateOnce(repositoryOver(transport, service().origin()), Clock::now());
  std::printf("first event of the process's first request (%s): %.1f ms\n",
              atOnce ? "sent as the transport is made" : "transport made 200 ms before",
              first.firstTextSeconds * 1000);
  if (atOnce) return;
  TranslationTimes second = translateOnce(repositoryOver(transport, service().origin()), Clock::now());
  std::printf("first event of the second request: %.1f ms\n", second.firstTextSeconds * 1000);
}

// The first request sent at once needs a process of its own (the trust store is parsed once per process).
void measureFirstEventAtOnceInAnotherProcess() {
  std::fflush(stdout);
  std::string program = "/proc/self/exe";
  std::string mode = "--first-event-at-once";
  char* arguments[] = {program.data(), mode.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ) != 0) return;
  int status = 0;
  waitpid(child, &status, 0);
}

// A figure of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024;
  }
  return 0;
}

// The peak resident memory of the streaming path, without the bench's own copy of the body: a child
// process (forked before any thread exists) makes the body and serves it over HTTPS; this process only
// streams one answer from it, through the transport, OpenRouter's reader and the store. Then node reads
// the same stream once, and its peak comes from wait4.
int measurePeakMemory() {
  int ready[2];
  int stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return 1;
  const pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(ready[0]);
    close(stop[1]);
    answerBody();
    const std::string where = service().origin() + "\n" + service().caFile().string() + "\n";
    if (write(ready[1], where.data(), where.size()) != static_cast<ssize_t>(where.size())) _exit(1);
    char byte = 0;
    while (read(stop[0], &byte, 1) > 0) {
    }
    _exit(0);  // the server's threads and files go with the process (its folder is left in /tmp)
  }
  close(ready[1]);
  close(stop[0]);
  std::string where;
  char buffer[512];
  while (where.find('\n') == where.rfind('\n') || where.empty()) {
    ssize_t count = read(ready[0], buffer, sizeof buffer);
    if (count <= 0) return 1;
    where.append(buffer, static_cast<std::size_t>(count));
  }
  const std::string origin = where.substr(0, where.find('\n'));
  const std::string caFile = where.substr(origin.size() + 1, where.size() - origin.size() - 2);

  std::printf("this process before the request: VmRSS %.1f MiB, VmHWM %.1f MiB\n", statusMiB("VmRSS"),
              statusMiB("VmHWM"));
  {
    CurlTranslationTransport::Options options;
    options.extraCACertificateFile = caFile;
    options.trustsSystemAuthorities = true;
    auto transport = std::make_shared<CurlTranslationTransport>(options);
    TranslationTimes times = translateOnce(repositoryOver(transport, origin), Clock::now());
    if (!times.ok) std::printf("the translation did not finish\n");
    std::printf("streamed %zu bytes of text in %.3f s\n", kAnswerBytes, times.totalSeconds);
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("ours: peak resident memory (VmHWM) %.1f MiB, ru_maxrss %.1f MiB\n", statusMiB("VmHWM"),
              static_cast<double>(self.ru_maxrss) / 1024);

  // node, once, on the same stream from the same server.
  const char* modules = std::getenv("GLOSSWEAVE_BENCH_NODE_MODULES");
  const std::string folder =
      modules != nullptr
          ? modules
          : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache/glossweave-bench/node";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    // Ours replace any inherited value (the first of two equal names wins).
    if (!variable.starts_with("NODE_EXTRA_CA_CERTS=") &&
        !variable.starts_with("GLOSSWEAVE_BENCH_NODE_MODULES="))
      environment.emplace_back(variable);
  }
  environment.push_back("NODE_EXTRA_CA_CERTS=" + caFile);
  environment.push_back("GLOSSWEAVE_BENCH_NODE_MODULES=" + folder);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string script = std::string(GLOSSWEAVE_SOURCE_DIR) + "/bench/node/stream_bench.mjs";
  std::string mode = "https";
  std::string url = origin + "/body";
  std::string runs = "1";
  std::string program = "node";
  char* arguments[] = {program.data(), script.data(), mode.data(), url.data(), runs.data(), nullptr};
  pid_t node = 0;
  posix_spawn_file_actions_t quiet;  // its own timing line is not wanted here
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&node, "node", &quiet, nullptr, arguments, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned == 0) {
    int status = 0;
    rusage usage{};
    wait4(node, &status, 0, &usage);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::printf("node: peak resident memory (ru_maxrss) %.1f MiB\n",
                  static_cast<double>(usage.ru_maxrss) / 1024);
    } else {
      std::printf("node: not run (status %d)\n", status);
    }
  } else {
    std::printf("node: not found\n");
  }
  close(stop[1]);
  waitpid(server, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace glossweave

int main(int argc, char** argv) {
  using namespace glossweave;
  if (argc > 1 && std::string_view(argv[1]) == "--peak-memory") return measurePeakMemory();
  if (argc > 1 && std::string_view(argv[1]) == "--first-event-at-once") {
    measureFirstEvent(true);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  std::printf("answer: %zu bytes of text in %zu-byte deltas, %zu bytes of events\n", kAnswerBytes,
              kDeltaBytes, answerBody().size());
  if (kFullRun) {
    measureFirstEventAtOnceInAnotherProcess();
    measureFirstEvent(false);
  }

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (!kFullRun) return 0;
  // The node side reads the same bytes: from a file into memory, and over HTTPS from the same server.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "glossweave-stream-bench.txt";
  {
    std::ofstream out(file, std::ios::binary);
    out << answerBody();
  }
  std::optional<double> nodeMemory = nodeSeconds("memory", file.string(), "");
  std::optional<double> nodeHttps = nodeSeconds("https", service().url("/body"),
                                                "NODE_EXTRA_CA_CERTS='" + service().caFile().string() + "'");
  std::filesystem::remove(file);

  auto row = [&](const char* name, const char* ours, std::optional<double> node) {
    auto found = reporter.seconds.find(ours);
    if (found == reporter.seconds.end()) return;
    double mine = found->second;
    std::printf("%-34s %9.3f s %8.1f MB/s", name, mine,
                static_cast<double>(answerBody().size()) / mine / 1e6);
    if (node) std::printf("   node %7.3f s   ratio %.2fx", *node, *node / mine);
    std::printf("\n");
  };
  std::printf("\n== comparison (same %zu bytes; ratio = node time / our time)\n", answerBody().size());
  row("in memory: events -> text -> store", "BM_InMemory", nodeMemory);
  row("over HTTPS loopback, end to end", "BM_OverHttps", nodeHttps);
  row("transport alone over HTTPS (batches)", "BM_TransportAlone", std::nullopt);
  row("transport, one chunk per await", "BM_TransportOneChunkPerAwait", std::nullopt);
  row("libcurl's own reading over HTTPS", "BM_LibcurlAlone", std::nullopt);
  return 0;
}
