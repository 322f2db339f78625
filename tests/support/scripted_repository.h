#pragma once

// A scripted back-end for tests: implements every repository interface with answers the test queues
// up in advance. Each answer is a little script: streamed text, pauses at gates the test opens,
// sleeps on the executor's virtual clock, then a result or an error.
//
//   auto repository = std::make_shared<ScriptedRepository>();
//   Gate gate;
//   repository->enqueueTranslation(ScriptedTranslation().text("Hel").pause(gate).text("lo").succeed());
//   repository->enqueueModels(ScriptedReply<ModelCatalogSnapshot>().fail(ProviderFailure::plain(...)));
//
// Calls take the next queued answer of their kind (usage answers are queued per query); when none is
// queued they use the default answer if one was set, else fail with a ProviderFailure of kind
// `unavailable` and count as unscripted. Every script ends with the cancellation error as soon as the
// calling task is cancelled (checked before every step and inside every pause or sleep), as a real
// back-end does. Safe to call from several threads; the calls and requests are recorded.

#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async_value.h"
#include "base/executor.h"
#include "base/task.h"
#include "core/domain/model_catalog_snapshot.h"
#include "core/domain/provider_descriptor.h"
#include "core/domain/provider_failure.h"
#include "core/domain/translation_result.h"
#include "core/domain/translation_selection.h"
#include "core/domain/usage_query.h"
#include "core/domain/usage_report.h"
#include "core/ports/translation_provider_repository.h"

namespace glossweave::testing {

// A point where a scripted call waits until the test opens it. Copies share one gate; once open it
// stays open.
class Gate {
 public:
  void open() { value_.complete(); }
  bool isOpen() const { return value_.isComplete(); }
  // `co_await gate.wait()`; a cancelled waiter stops with CancelledError.
  auto wait() const { return value_.wait(); }

 private:
  AsyncValue<> value_;
};

// The scripted answer to one fetch (a catalogue or a usage query): pauses and sleeps in order, then a
// value, an error, or an outcome the test decides later.
template <typename T>
class ScriptedReply {
 public:
  ScriptedReply() = default;

  ScriptedReply& pause(Gate gate) {
    waits_.emplace_back(std::move(gate));
    return *this;
  }
  ScriptedReply& sleep(Duration delay) {
    waits_.emplace_back(delay);
    return *this;
  }
  ScriptedReply& succeed(T value) {
    outcome_.template emplace<1>(std::move(value));
    return *this;
  }
  ScriptedReply& fail(std::exception_ptr error) {
    outcome_.template emplace<2>(std::move(error));
    return *this;
  }
  template <typename E>
  ScriptedReply& fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }
  // The call waits for `outcome`, which the test completes (or fails) whenever it likes.
  ScriptedReply& deferred(AsyncValue<T> outcome) {
    outcome_.template emplace<3>(std::move(outcome));
    return *this;
  }

  // Runs the script on the calling task. A script without an outcome fails with a ProviderFailure of
  // kind `unavailable`.
  Task<T> play() const;

 private:
  std::vector<std::variant<Gate, Duration>> waits_;
  std::variant<std::monostate, T, std::exception_ptr, AsyncValue<T>> outcome_;
};

// The scripted answer to one translation request.
class ScriptedTranslation {
 public:
  ScriptedTranslation() = default;

  // Appends `delta` to the text and reports the whole text so far.
  ScriptedTranslation& text(std::string delta);
  // Replaces the whole text (not an extension of the last report) and reports it.
  ScriptedTranslation& replaceText(std::string whole);
  // Appends `text` in pieces of `chunkBytes` bytes, reporting the whole text after each.
  ScriptedTranslation& stream(std::string text, std::size_t chunkBytes);
  ScriptedTranslation& pause(Gate gate);
  ScriptedTranslation& sleep(Duration delay);
  // Ends with a result whose text is the whole text reported so far (or `text` when given).
  ScriptedTranslation& succeed(std::optional<RequestUsage> usage = std::nullopt,
                               std::optional<std::string> modelID = std::nullopt,
                               std::optional<std::string> requestID = std::nullopt);
  ScriptedTranslation& succeedWith(TranslationResult result);
  ScriptedTranslation& fail(std::exception_ptr error);
  template <typename E>
  ScriptedTranslation& fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }

  // Runs the script on the calling task. A script without an ending succeeds with the text so far.
  Task<TranslationResult> play(TranslationTextHandler onText) const;

 private:
  struct Append {
    std::string delta;
  };
  struct Replace {
    std::string whole;
  };
  struct Stream {
    std::string text;
    std::size_t chunkBytes;
  };
  struct Succeed {
    TranslationResult result;
    bool useStreamedText;
  };
  using Step = std::variant<Append, Replace, Stream, Gate, Duration, Succeed, std::exception_ptr>;
  std::vector<Step> steps_;
};

class ScriptedRepository : public TranslationProviderRepository {
 public:
  // A provider "scripted" named "Scripted" with no models.
  ScriptedRepository();
  explicit ScriptedRepository(ProviderDescriptor descriptor);

  ProviderDescriptor descriptor() const override;
  void setDescriptor(ProviderDescriptor descriptor);

  void enqueueTranslation(ScriptedTranslation script);
  void enqueueModels(ScriptedReply<ModelCatalogSnapshot> reply);
  void enqueueUsage(UsageQuery query, ScriptedReply<UsageReport> reply);
  // The answers used when nothing is queued.
  void setDefaultTranslation(ScriptedTranslation script);
  void setDefaultModels(ScriptedReply<ModelCatalogSnapshot> reply);
  void setDefaultUsage(UsageQuery query, ScriptedReply<UsageReport> reply);

  Task<TranslationResult> translate(ProviderInferenceRequest request, TranslationTextHandler onText) override;
  Task<ModelCatalogSnapshot> fetchModels() override;
  Task<UsageReport> fetchUsage(UsageQuery query) override;

  // What was asked so far.
  std::vector<ProviderInferenceRequest> translationRequests() const;
  int translationCalls() const;
  int modelCalls() const;
  int usageCalls(UsageQuery query) const;
  // Calls of any kind that ended with the cancellation error.
  int cancelledCalls() const;
  // Calls that found neither a queued nor a default answer.
  int unscriptedCalls() const;
  // Calls of any kind that have started and not yet ended.
  int runningCalls() const;

 private:
  class RunningCall;

  mutable std::mutex mutex_;
  ProviderDescriptor descriptor_;
  std::deque<ScriptedTranslation> translations_;
  std::deque<ScriptedReply<ModelCatalogSnapshot>> models_;
  std::map<UsageQuery, std::deque<ScriptedReply<UsageReport>>> usage_;
  std::optional<ScriptedTranslation> defaultTranslation_;
  std::optional<ScriptedReply<ModelCatalogSnapshot>> defaultModels_;
  std::map<UsageQuery, ScriptedReply<UsageReport>> defaultUsage_;
  std::vector<ProviderInferenceRequest> requests_;
  int translationCalls_ = 0;
  int modelCalls_ = 0;
  std::map<UsageQuery, int> usageCalls_;
  int cancelledCalls_ = 0;
  int unscriptedCalls_ = 0;
  int runningCalls_ = 0;
};

// A text model with the given identifier, usable under account billing.
ModelDescriptor scriptedModel(std::string modelID, std::string providerID = "scripted");
// A selection of `model` on the connection "connection-1" with the reasoning option "automatic".
TranslationSelection scriptedSelection(ModelDescriptor model = scriptedModel("model-1"),
                                       std::uint64_t epoch = 1);

template <typename T>
Task<T> ScriptedReply<T>::play() const {
  for (const auto& wait : waits_) {
    co_await checkCancellation();
    if (const Gate* gate = std::get_if<Gate>(&wait)) {
      co_await gate->wait();
    } else {
      co_await sleepFor(std::get<Duration>(wait));
    }
  }
  co_await checkCancellation();
  switch (outcome_.index()) {
    case 1:
      co_return std::get<1>(outcome_);
    case 2:
      std::rethrow_exception(std::get<2>(outcome_));
    case 3:
      co_return co_await std::get<3>(outcome_).wait();
    default:
      throw ProviderFailure::plain(ProviderFailure::Kind::unavailable);
  }
}

}  // namespace glossweave::testing
