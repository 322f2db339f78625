#pragma once

#include "base/task.h"
#include "core/domain/usage_query.h"
#include "core/domain/usage_report.h"

namespace glossweave {

// Fetches usage figures of a back-end.
class UsageRepository {
 public:
  virtual ~UsageRepository() = default;

  // A report for `query`: `unsupported` when the back-end has no figures for it, `externalOnly` when the
  // service shows usage only on its own page. Throws ProviderFailure.
  virtual Task<UsageReport> fetchUsage(UsageQuery query) = 0;
};

}  // namespace glossweave
