#pragma once

#include "core/domain/provider_descriptor.h"
#include "core/ports/model_catalog_repository.h"
#include "core/ports/translation_repository.h"
#include "core/ports/usage_repository.h"

namespace glossweave {

// The one interface a back-end implements. One object serves every store, catalogue fetch and usage query
// of its provider at the same time, so implementations are safe for concurrent use.
class TranslationProviderRepository : public ModelCatalogRepository,
                                      public TranslationRepository,
                                      public UsageRepository {
 public:
  ~TranslationProviderRepository() override = default;

  // The back-end's static description.
  virtual ProviderDescriptor descriptor() const = 0;
};

}  // namespace glossweave
