/*
 * Plays answers prepared by a test in place of a real translation provider. The builder methods
 * append steps to a list, which play() later walks in order on the calling task, reporting text
 * through the handler until a step returns a result or throws. A translate or fetch call records
 * itself and picks its answer under one mutex, then releases the lock before awaiting the script,
 * so that calls can overlap. A RunningCall spans the awaited part and keeps the running and
 * cancelled counts.
 */
#include "support/scripted_repository.h"

#include <algorithm>

#include "base/cancellation.h"

namespace glossweave::testing {

ScriptedTranslation& ScriptedTranslation::text(std::string delta) {
  steps_.emplace_back(Append{std::move(delta)});
  return *this;
}

ScriptedTranslation& ScriptedTranslation::replaceText(std::string whole) {
  steps_.emplace_back(Replace{std::move(whole)});
  return *this;
}

ScriptedTranslation& ScriptedTranslation::stream(std::string text, std::size_t chunkBytes) {
  // A chunk size of 0 is raised to 1, since play() advances by this amount and would otherwise
  // loop forever.
  steps_.emplace_back(Stream{std::move(text), std::max<std::size_t>(chunkBytes, 1)});
  return *this;
}

ScriptedTranslation& ScriptedTranslation::pause(Gate gate) {
  steps_.emplace_back(std::move(gate));
  return *this;
}

ScriptedTranslation& ScriptedTranslation::sleep(Duration delay) {
  steps_.emplace_back(delay);
  return *this;
}

ScriptedTranslation& ScriptedTranslation::succeed(std::optional<RequestUsage> usage,
                                                  std::optional<std::string> modelID,
                                                  std::optional<std::string> requestID) {
  // The result text stays empty here because it is known only once the script has run; the flag
  // tells play() to fill it in.
  steps_.emplace_back(
      Succeed{TranslationResult{"", std::move(modelID), std::move(requestID), std::move(usage)},
              /*useStreamedText=*/true});
  return *this;
}

ScriptedTranslation& ScriptedTranslation::succeedWith(TranslationResult result) {
  steps_.emplace_back(Succeed{std::move(result), /*useStreamedText=*/false});
  return *this;
}

ScriptedTranslation& ScriptedTranslation::fail(std::exception_ptr error) {
  steps_.emplace_back(std::move(error));
  return *this;
}

Task<TranslationResult> ScriptedTranslation::play(TranslationTextHandler onText) const {
  std::string text;
  for (const Step& step : steps_) {
    co_await checkCancellation();
    if (const auto* append = std::get_if<Append>(&step)) {
      // Length of the prefix already reported: after text("Hel"), text("lo") reports "Hello" with
      // 3 bytes unchanged.
      const std::size_t unchanged = text.size();
      text += append->delta;
      co_await onText(StreamedText(text, unchanged));
    } else if (const auto* replace = std::get_if<Replace>(&step)) {
      text = replace->whole;
      // Sent without an unchanged length, because the new text need not share a prefix with the
      // last report.
      co_await onText(text);
    } else if (const auto* stream = std::get_if<Stream>(&step)) {
      // With "Hello" in pieces of 2 bytes, the offsets 0, 2 and 4 report "He", "Hell" and "Hello";
      // append() shortens the last piece to what is left.
      for (std::size_t offset = 0; offset < stream->text.size(); offset += stream->chunkBytes) {
        co_await checkCancellation();
        const std::size_t unchanged = text.size();
        text.append(stream->text, offset, stream->chunkBytes);
        co_await onText(StreamedText(text, unchanged));
      }
    } else if (const auto* gate = std::get_if<Gate>(&step)) {
      co_await gate->wait();
    } else if (const auto* delay = std::get_if<Duration>(&step)) {
      co_await sleepFor(*delay);
    } else if (const auto* succeed = std::get_if<Succeed>(&step)) {
      // Copied rather than moved, because play() is const and must leave the script's steps
      // intact.
      TranslationResult result = succeed->result;
      if (succeed->useStreamedText) result.text = std::move(text);
      co_return result;
    } else {
      // An error is the only alternative left in the variant. Throwing it ends the script, so
      // steps queued after it do not run, just as after a success.
      std::rethrow_exception(std::get<std::exception_ptr>(step));
    }
  }
  // Reached when no step ended the script, as with an empty one. A cancellation that arrived
  // during the last step still ends in an error instead of a result.
  co_await checkCancellation();
  co_return TranslationResult{std::move(text), std::nullopt, std::nullopt, std::nullopt};
}

// Counts one call as running for its lifetime and records how it ended.
class ScriptedRepository::RunningCall {
 public:
  // Constructor and destructor both lock the repository's mutex, which is not recursive, so a
  // RunningCall must be created and destroyed while its thread does not hold that lock.
  explicit RunningCall(ScriptedRepository& repository) : repository_(repository) {
    std::lock_guard lock(repository_.mutex_);
    ++repository_.runningCalls_;
  }
  ~RunningCall() {
    // Both counters change under one lock, so a reader that sees the cancelled call gone from the
    // running count also finds it among the cancelled ones.
    std::lock_guard lock(repository_.mutex_);
    --repository_.runningCalls_;
    if (cancelled_) ++repository_.cancelledCalls_;
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

  // Only stores the verdict; the destructor counts it when the rethrown error unwinds the call.
  void noteError(const std::exception_ptr& error) { cancelled_ = isCancellation(error); }

 private:
  ScriptedRepository& repository_;
  bool cancelled_ = false;
};

namespace {

// Moves the oldest queued answer out, or copies the fallback, which therefore serves any number of
// calls. With A queued and D as the default, three calls get A, D and D. The caller must hold the
// repository's mutex, as the queue is shared.
template <typename T>
std::optional<T> takeNext(std::deque<T>& queue, const std::optional<T>& fallback) {
  if (!queue.empty()) {
    T next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  return fallback;
}

}  // namespace

ScriptedRepository::ScriptedRepository()
    : ScriptedRepository(
          ProviderDescriptor{ProviderID{"scripted"}, "Scripted", std::nullopt, {}, std::nullopt, false}) {}

ScriptedRepository::ScriptedRepository(ProviderDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

ProviderDescriptor ScriptedRepository::descriptor() const {
  std::lock_guard lock(mutex_);
  return descriptor_;
}

void ScriptedRepository::setDescriptor(ProviderDescriptor descriptor) {
  std::lock_guard lock(mutex_);
  descriptor_ = std::move(descriptor);
}

void ScriptedRepository::enqueueTranslation(ScriptedTranslation script) {
  std::lock_guard lock(mutex_);
  translations_.push_back(std::move(script));
}

void ScriptedRepository::enqueueModels(ScriptedReply<ModelCatalogSnapshot> reply) {
  std::lock_guard lock(mutex_);
  models_.push_back(std::move(reply));
}

void ScriptedRepository::enqueueUsage(UsageQuery query, ScriptedReply<UsageReport> reply) {
  std::lock_guard lock(mutex_);
  usage_[query].push_back(std::move(reply));
}

void ScriptedRepository::setDefaultTranslation(ScriptedTranslation script) {
  std::lock_guard lock(mutex_);
  defaultTranslation_ = std::move(script);
}

void ScriptedRepository::setDefaultModels(ScriptedReply<ModelCatalogSnapshot> reply) {
  std::lock_guard lock(mutex_);
  defaultModels_ = std::move(reply);
}

void ScriptedRepository::setDefaultUsage(UsageQuery query, ScriptedReply<UsageReport> reply) {
  std::lock_guard lock(mutex_);
  defaultUsage_.insert_or_assign(query, std::move(reply));
}

Task<TranslationResult> ScriptedRepository::translate(ProviderInferenceRequest request,
                                                      TranslationTextHandler onText) {
  // Kept in the coroutine's own frame, because play() works on this object across suspensions
  // while the shared queue may change.
  std::optional<ScriptedTranslation> script;
  {
    // The lock ends with this block: holding it across co_await would block other calls and the
    // accessors, and RunningCall needs to take it itself.
    std::lock_guard lock(mutex_);
    ++translationCalls_;
    requests_.push_back(std::move(request));
    script = takeNext(translations_, defaultTranslation_);
    if (!script) ++unscriptedCalls_;
  }
  // Thrown before the RunningCall exists, so an unscripted call shows up in the call count but
  // never as running or cancelled.
  if (!script) throw ProviderFailure::plain(ProviderFailure::Kind::unavailable);
  RunningCall call(*this);
  try {
    co_return co_await script->play(std::move(onText));
  } catch (...) {
    // Must happen before the rethrow, since unwinding destroys the RunningCall that does the
    // counting.
    call.noteError(std::current_exception());
    throw;
  }
}

Task<ModelCatalogSnapshot> ScriptedRepository::fetchModels() {
  std::optional<ScriptedReply<ModelCatalogSnapshot>> reply;
  {
    std::lock_guard lock(mutex_);
    ++modelCalls_;
    reply = takeNext(models_, defaultModels_);
    if (!reply) ++unscriptedCalls_;
  }
  if (!reply) throw ProviderFailure::plain(ProviderFailure::Kind::unavailable);
  RunningCall call(*this);
  try {
    co_return co_await reply->play();
  } catch (...) {
    call.noteError(std::current_exception());
    throw;
  }
}

Task<UsageReport> ScriptedRepository::fetchUsage(UsageQuery query) {
  std::optional<ScriptedReply<UsageReport>> reply;
  {
    std::lock_guard lock(mutex_);
    ++usageCalls_[query];
    // Defaults for usage live in a map by query, so the matching one is copied into the optional
    // that takeNext() expects; it stays empty when that query has no default.
    std::optional<ScriptedReply<UsageReport>> fallback;
    if (auto found = defaultUsage_.find(query); found != defaultUsage_.end()) fallback = found->second;
    reply = takeNext(usage_[query], fallback);
    if (!reply) ++unscriptedCalls_;
  }
  if (!reply) throw ProviderFailure::plain(ProviderFailure::Kind::unavailable);
  RunningCall call(*this);
  try {
    co_return co_await reply->play();
  } catch (...) {
    call.noteError(std::current_exception());
    throw;
  }
}

std::vector<ProviderInferenceRequest> ScriptedRepository::translationRequests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, which the caller can read while further calls are being
  // recorded.
  return requests_;
}

int ScriptedRepository::translationCalls() const {
  std::lock_guard lock(mutex_);
  return translationCalls_;
}

int ScriptedRepository::modelCalls() const {
  std::lock_guard lock(mutex_);
  return modelCalls_;
}

int ScriptedRepository::usageCalls(UsageQuery query) const {
  std::lock_guard lock(mutex_);
  auto found = usageCalls_.find(query);
  // Looked up with find() because operator[] would insert an entry and is not available on a const
  // map; a query never asked for counts as 0.
  return found == usageCalls_.end() ? 0 : found->second;
}

int ScriptedRepository::cancelledCalls() const {
  std::lock_guard lock(mutex_);
  return cancelledCalls_;
}

int ScriptedRepository::unscriptedCalls() const {
  std::lock_guard lock(mutex_);
  return unscriptedCalls_;
}

int ScriptedRepository::runningCalls() const {
  std::lock_guard lock(mutex_);
  return runningCalls_;
}

ModelDescriptor scriptedModel(std::string modelID, std::string providerID) {
  ModelDescriptor model;
  // The identifier is copied here and moved into the name below; swapping the two would leave the
  // reference with a moved-from string.
  model.reference = ModelReference{ProviderID{std::move(providerID)}, modelID};
  model.name = std::move(modelID);
  model.defaultReasoningOptionID = "automatic";
  model.charge = ModelCharge::credits;
  model.freeAccess = FreeModelAccess::unknown;
  model.supportsText = true;
  return model;
}

TranslationSelection scriptedSelection(ModelDescriptor model, std::uint64_t epoch) {
  return TranslationSelection{ConnectionID{"connection-1"}, epoch, std::move(model), "automatic",
                              SpendingPolicy::accountBilling};
}

}  // namespace glossweave::testing
