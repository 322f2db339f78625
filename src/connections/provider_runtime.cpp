/*
 * Builds both caches over one shared repository and runs the credential check when there is one.
 */
#include "connections/provider_runtime.h"

namespace glossweave {

namespace {
Task<void> succeed() {
  co_return;
}
}  // namespace

// The caches read the member repository_, since the parameter is moved from; repository_ must stay
// declared before them.
ProviderRuntime::ProviderRuntime(Executor& mainExecutor,
                                 std::shared_ptr<TranslationProviderRepository> repository,
                                 Validation validate)
    : repository_(std::move(repository)),
      catalog_(std::make_unique<ProviderCatalogStore>(mainExecutor, repository_, kCatalogTimeToLive)),
      usage_(std::make_unique<ProviderUsageStore>(mainExecutor, repository_, kUsageMinimumInterval)),
      validate_(std::move(validate)) {}

Task<void> ProviderRuntime::validate() const {
  if (!validate_) return succeed();
  return validate_();
}

}  // namespace glossweave
