#pragma once

// The desktop services the rest of the application uses. The application shell picks the backend
// (the real desktop, or the simulated one of platform/sim) and hands these references on.
//
// Threads: Accessibility is called from the availability thread and from the accessibility
// reader's own executor, never from the main executor; Workspace lookups (running applications,
// the frontmost one) may come from any of these; EventPosting, InputState, Pasteboard and Screens
// are called on the main executor. Backends make the calls that may come from several threads safe.

#include "platform/accessibility.h"
#include "platform/event_posting.h"
#include "platform/input_state.h"
#include "platform/pasteboard.h"
#include "platform/screens.h"
#include "platform/workspace.h"

namespace glossweave {

struct Platform {
  Accessibility& accessibility;
  EventPosting& events;
  InputState& input;
  Pasteboard& pasteboard;
  Workspace& workspace;
  Screens& screens;
};

}  // namespace glossweave
