#pragma once

#include "base/task.h"
#include "core/domain/model_catalog_snapshot.h"

namespace glossweave {

// Fetches the model catalogue of a back-end.
class ModelCatalogRepository {
 public:
  virtual ~ModelCatalogRepository() = default;

  // The models the account may use, with the time they were observed. Throws ProviderFailure or
  // TranslationError (noModels, invalidCatalog).
  virtual Task<ModelCatalogSnapshot> fetchModels() = 0;
};

}  // namespace glossweave
