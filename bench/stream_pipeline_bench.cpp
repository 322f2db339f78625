// How long a long answer takes from the wire to the popup's text: a 2 MiB chat-completions answer
// arrives in small deltas and runs through the event parser, the chat-completions accumulator and the
// translation store. The transport is in memory (chunks cut at line ends, as the real one cuts them),
// so the figure is the application's own cost, not the network's.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/manual_executor.h"
#include "core/translation/translation_store.h"
#include "providers/openrouter/openrouter_provider_repository.h"

namespace glossweave {
namespace {

constexpr std::size_t kAnswerBytes = 2 * 1024 * 1024;

// Hands out a prepared event-stream body in line-sized chunks of at most 4096 bytes.
class MemoryChunks final : public HTTPChunkSequence {
 public:
  explicit MemoryChunks(std::shared_ptr<const std::string> body) : body_(std::move(body)) {}
  Task<std::optional<std::string>> next() override {
    if (position_ >= body_->size()) co_return std::nullopt;
    std::size_t end = body_->find_first_of("\r\n", position_);
    end = end == std::string::npos ? body_->size() : end + 1;
    end = std::min(end, position_ + 4096);
    std::string chunk = body_->substr(position_, end - position_);
    position_ = end;
    co_return chunk;
  }

 private:
  std::shared_ptr<const std::string> body_;
  std::size_t position_ = 0;
};

class MemoryTransport final : public TranslationHTTPTransport {
 public:
  explicit MemoryTransport(std::shared_ptr<const std::string> body) : body_(std::move(body)) {}
  Task<HTTPDataResponse> data(HTTPRequest) override { co_return HTTPDataResponse{}; }
  Task<HTTPStreamResponse> openStream(HTTPRequest request, std::optional<std::int64_t>) override {
    HTTPStreamResponse stream;
    stream.response.statusCode = 200;
    stream.response.url = request.url;
    stream.response.headers.set("Content-Type", "text/event-stream");
    stream.chunks = std::make_shared<MemoryChunks>(body_);
    stream.cancel = [] {};
    co_return stream;
  }

 private:
  std::shared_ptr<const std::string> body_;
};

// A chat-completions body whose deltas add up to 2 MiB of text.
std::shared_ptr<const std::string> answerBody(std::size_t deltaBytes) {
  std::string delta(deltaBytes, 'a');
  for (std::size_t i = 0; i < deltaBytes; i += 10) delta[i] = ' ';
  std::string event =
      R"(data: {"id":"gen-1","model":"vendor/model","choices":[{"index":0,"delta":{"content":")" + delta +
      "\"},\"finish_reason\":null}]}\n\n";
  auto body = std::make_shared<std::string>();
  body->reserve((kAnswerBytes / deltaBytes + 2) * event.size());
  for (std::size_t sent = 0; sent < kAnswerBytes; sent += deltaBytes) *body += event;
  *body +=
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":9}})";
  *body += "\n\ndata: [DONE]\n\n";
  return body;
}

ModelDescriptor benchModel() {
  ModelDescriptor model;
  model.reference = ModelReference{ProviderID{"openrouter"}, "vendor/model"};
  model.name = "Vendor Model";
  model.reasoningOptions = {ReasoningOption::automatic()};
  model.defaultReasoningOptionID = "automatic";
  model.charge = ModelCharge::credits;
  model.supportsText = true;
  return model;
}

void BM_StreamPipeline(benchmark::State& state) {
  const auto deltaBytes = static_cast<std::size_t>(state.range(0));
  auto body = answerBody(deltaBytes);
  auto repository = std::make_shared<OpenRouterProviderRepository>(
      []() -> Task<std::string> { co_return "sk-or-bench"; }, std::make_shared<MemoryTransport>(body),
      "https://openrouter.example");
  TranslationSelection selection{ConnectionID{"bench"}, 1, benchModel(), "automatic",
                                 SpendingPolicy::accountBilling};
  for (auto _ : state) {
    ManualExecutor executor;
    int finished = 0;
    TranslationStore store(
        executor, repository, [selection] { return selection; },
        [](const TranslationSelection&) { return true; }, [&](const TranslationSelection&) { ++finished; },
        [](const TranslationSelection&, const ProviderFailure&) {});
    store.receiveSelection("Bonjour", std::string("English"), true);
    executor.runUntilIdle();
    if (finished != 1 || store.translatedText().size() < kAnswerBytes)
      state.SkipWithError("translation did not finish");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAnswerBytes));
  state.counters["deltas"] = static_cast<double>(kAnswerBytes / deltaBytes);
}
BENCHMARK(BM_StreamPipeline)->Arg(4)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
