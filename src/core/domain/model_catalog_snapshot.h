#pragma once

#include <chrono>
#include <vector>

#include "core/domain/model_descriptor.h"

namespace glossweave {

// The answer of a catalogue fetch: the models in the back-end's order and when the back-end received them
// (the catalogue cache ages the snapshot from that time).
struct ModelCatalogSnapshot {
  std::vector<ModelDescriptor> models;
  std::chrono::system_clock::time_point observedAt;
};

}  // namespace glossweave
