#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "base/task.h"
#include "core/ports/translation_provider_repository.h"
#include "core/providers/provider_catalog_store.h"
#include "core/providers/provider_usage_store.h"

namespace glossweave {

// One installed provider: its back-end, the model-catalogue and usage caches over it, and the operation
// that proves its credential works. Immutable after construction; the caches live on the main executor.
class ProviderRuntime {
 public:
  // Succeeds when the credential works; may run on any executor. The default does nothing.
  using Validation = std::function<Task<void>()>;

  static constexpr std::chrono::seconds kCatalogTimeToLive{600};
  static constexpr std::chrono::seconds kUsageMinimumInterval{60};

  // Both caches read the executor's wall clock.
  ProviderRuntime(Executor& mainExecutor, std::shared_ptr<TranslationProviderRepository> repository,
                  Validation validate = {});
  ProviderRuntime(const ProviderRuntime&) = delete;
  ProviderRuntime& operator=(const ProviderRuntime&) = delete;

  const std::shared_ptr<TranslationProviderRepository>& repository() const { return repository_; }
  ProviderCatalogStore& catalog() const { return *catalog_; }
  ProviderUsageStore& usage() const { return *usage_; }
  Task<void> validate() const;

 private:
  std::shared_ptr<TranslationProviderRepository> repository_;
  std::unique_ptr<ProviderCatalogStore> catalog_;
  std::unique_ptr<ProviderUsageStore> usage_;
  Validation validate_;
};

}  // namespace glossweave
