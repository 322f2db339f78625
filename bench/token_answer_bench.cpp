// What a token endpoint's answer costs to read: time, and the resident memory it adds at its peak
// (printed first: each answer read once in a child forked before any benchmark ran, after a warm-up
// read of a small answer, so that first-use code and data and the heap grown by earlier reads are not
// counted). Answers: a realistic one (three tokens of a few kilobytes), and one at the 64 KiB bound made
// of many small strings, read as an answer (members of no use are checked, not kept) and as a whole
// secret tree. Goal: well under 1 MB for an answer at the bound (measured: 48 KiB for either answer,
// about 1.3 MiB for the whole tree of 16,000 strings).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "auth/openid_configuration.h"
#include "base/secret_json.h"
#include "base/secret_memory.h"

namespace glossweave {
namespace {

std::string token(char fill, std::size_t length) {
  std::string text(length, fill);
  for (std::size_t i = 0; i < length; i += 7) text[i] = "abcdefghijklmnopqrstuvwxyz0123456789-_."[i % 39];
  return text;
}

std::string realisticAnswer() {
  return R"({"access_token":")" + token('A', 1400) + R"(","token_type":"Bearer","expires_in":3600,)" +
         R"("refresh_token":")" + token('r', 64) + R"(","id_token":")" + token('I', 1800) +
         R"(","scope":"openid profile email offline_access"})";
}

// The realistic answer with one more member, a list of one-letter strings filling the answer to the
// bound: the most nodes an answer within the bound can hold.
std::string answerOfSmallStringsAtTheBound() {
  const std::string answer = realisticAnswer();
  std::string list = R"(,"extra":[)";
  const std::size_t room = TokenResponse::kMaximumBytes - answer.size() - list.size() - 2;
  for (std::size_t i = 0; i + 4 <= room; i += 4) list += (i == 0 ? "\"a\"" : ",\"a\"");
  list += "]";
  std::string text = answer.substr(0, answer.size() - 1) + list + "}";
  text.append(TokenResponse::kMaximumBytes - text.size(), ' ');
  return text;
}

std::size_t statusKib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t value = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0)
      value = std::strtoull(line + std::strlen(field), nullptr, 10);
  }
  std::fclose(status);
  return value;
}

struct Peak {
  double residentKib = 0;
  double secretKib = 0;
};

using Read = std::function<std::shared_ptr<const void>()>;

// Runs `read` once in a forked child, after a read of another answer (so that the code and data the
// reader touches on first use are not counted) and a reset of the peak resident size. The secret
// pages are counted while the result is still held.
Peak measureOnce(const Read& warmUp, const Read& read) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    warmUp();
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);  // resets the peak resident size to the current one
      std::fclose(clear);
    }
    const std::size_t before = statusKib("VmRSS:");
    const std::size_t secretBefore = secretBytesMapped();
    const auto result = read();
    const std::size_t secretHeld =
        secretBytesMapped() > secretBefore ? secretBytesMapped() - secretBefore : 0;
    const Peak peak{static_cast<double>(statusKib("VmHWM:") - before),
                    static_cast<double>(secretHeld) / 1024};
    [[maybe_unused]] const auto written = ::write(pipe[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(pipe[1]);
  Peak peak;
  [[maybe_unused]] const auto got = ::read(pipe[0], &peak, sizeof peak);
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return peak;
}

void report(benchmark::State& state, const std::string& answer) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_DecodeRealisticAnswer(benchmark::State& state) {
  const std::string answer = realisticAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(TokenResponse::decode(answer));
  report(state, answer);
}
BENCHMARK(BM_DecodeRealisticAnswer);

void BM_DecodeAnswerOfSmallStringsAtTheBound(benchmark::State& state) {
  const std::string answer = answerOfSmallStringsAtTheBound();
  for (auto _ : state) benchmark::DoNotOptimize(TokenResponse::decode(answer));
  report(state, answer);
}
BENCHMARK(BM_DecodeAnswerOfSmallStringsAtTheBound);

// The same answer read whole into a secret tree: every string and node in secret pages.
void BM_ParseWholeTreeOfSmallStringsAtTheBound(benchmark::State& state) {
  const std::string answer = answerOfSmallStringsAtTheBound();
  for (auto _ : state) benchmark::DoNotOptimize(parseSecretJSON(answer));
  report(state, answer);
}
BENCHMARK(BM_ParseWholeTreeOfSmallStringsAtTheBound);

void printPeaks() {
  const std::string realistic = realisticAnswer();
  const std::string atTheBound = answerOfSmallStringsAtTheBound();
  const std::string small = R"({"access_token":"abc","token_type":"bearer","expires_in":60,"extra":["a"]})";
  const auto decode = [](const std::string& answer) -> Read {
    return [&answer] { return std::make_shared<const TokenResponse>(TokenResponse::decode(answer)); };
  };
  const Read warmUp = [&small] {
    auto tree = std::make_shared<const SecretJSON>(parseSecretJSON(small));
    return std::make_shared<const TokenResponse>(TokenResponse::decode(small));
  };
  const struct {
    const char* name;
    Read read;
  } reads[] = {
      {"realistic answer, decoded", decode(realistic)},
      {"64 KiB answer of small strings, decoded", decode(atTheBound)},
      {"64 KiB answer of small strings, whole secret tree",
       [&] { return std::make_shared<const SecretJSON>(parseSecretJSON(atTheBound)); }},
  };
  for (const auto& read : reads) {
    const Peak peak = measureOnce(warmUp, read.read);
    std::printf("peak resident memory added: %6.0f KiB (secret pages held %5.0f KiB)  %s\n", peak.residentKib,
                peak.secretKib, read.name);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace glossweave

int main(int argc, char** argv) {
  glossweave::printPeaks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
