#pragma once

#include <atspi/atspi.h>

namespace glossweave {

// libatspi answers a child question from its cache without checking the index against the cached
// list, and the cache can shrink under a caller that counted first: any libatspi call that waits
// on the bus runs the event loop, and an application leaving the desktop or a widget losing a child
// arrives there. Asking for a child past the cached list would read past its end.

// The child at `index`, referenced, or null when there is none: an index past a cached list answers
// null instead of being read, an uncached list is asked over the bus.
AtspiAccessible* atspiChildAtIndex(AtspiAccessible* parent, int index, GError** error);

}  // namespace glossweave
