#include "platform/linux/atspi_children.h"

namespace glossweave {

AtspiAccessible* atspiChildAtIndex(AtspiAccessible* parent, int index, GError** error) {
  if (parent == nullptr || index < 0) return nullptr;
  // Checked right before the call, with no bus wait in between, so the cache cannot change again.
  if ((parent->cached_properties & ATSPI_CACHE_CHILDREN) != 0 &&
      (parent->children == nullptr || static_cast<guint>(index) >= parent->children->len))
    return nullptr;
  return atspi_accessible_get_child_at_index(parent, index, error);
}

}  // namespace glossweave
