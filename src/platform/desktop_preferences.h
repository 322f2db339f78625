#pragma once

// What the user chose for the whole desktop and every program reads: whether animations are wanted,
// and whether assistive technologies are switched on.

#include <string>
#include <vector>

namespace glossweave {

class DesktopPreferences {
 public:
  virtual ~DesktopPreferences() = default;

  // Whether the user switched animations off. Reads the desktop's setting again at each call; it is
  // a small local file, so the interface thread may ask.
  virtual bool reducedMotion() = 0;
  // The files and folders whose change may change reducedMotion(), in the order they are best
  // watched (a folder before what it holds). Some may not exist yet; a watcher watches those that
  // do and asks again after each change, since editors replace a file by another.
  virtual std::vector<std::string> watchedPaths() = 0;
  // Whether assistive technologies are switched on for this session (on Linux: AT-SPI's switch on
  // the accessibility bus launcher). False when the session does not answer within half a second:
  // it may block that long, so never ask it on the interface thread.
  virtual bool assistiveTechnologiesEnabled() = 0;
};

}  // namespace glossweave
