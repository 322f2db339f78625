#pragma once

// Headless Chromium as the user's browser in end-to-end sign-in tests: it loads a page and follows
// its redirects, for example from a fake authorisation page to the loopback callback server.
//
//   GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
//   HeadlessBrowser browser;
//   browser.open(url);   // returns at once; the browser runs until the object goes away
//
// Each instance starts its own browser process group with a fresh profile folder and kills that group
// when destroyed.

#include <sys/types.h>
#include <string>

#include "support/test_paths.h"

namespace glossweave::testing {

class HeadlessBrowser {
 public:
  static constexpr const char* kExecutable = "/usr/bin/chromium";

  static bool available();
  static std::string unavailableReason();

  HeadlessBrowser();
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Starts the browser on `url` (only one page per instance). Throws std::runtime_error when the
  // process cannot be started.
  void open(const std::string& url);
  // Kills the browser's process group and waits for the browser process. Idempotent.
  void close();

 private:
  TemporaryDirectory profile_;
  pid_t pid_ = -1;
};

}  // namespace glossweave::testing
