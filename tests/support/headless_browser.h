#pragma once

// Headless Chromium as the user's browser in end-to-end sign-in tests: it loads a page and follows
// its redirects, for example from a fake authorisation page to the loopback callback server.
//
//   GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
//   HeadlessBrowser browser;
//   browser.open(url);   // returns at once; the browser runs until the object goes away
//
// Each instance starts its own browser process group with a fresh profile folder and kills that group
// when destroyed. A watchdog process does the same when the test process ends without destroying it
// (killed, aborted, or ended by exit()).

#include <sys/types.h>

#include <filesystem>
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

  // The browser's process group (its first process's id) while it is open, and its profile folder.
  pid_t processGroup() const { return pid_; }
  const std::filesystem::path& profileFolder() const { return profile_.path(); }

 private:
  void startWatchdog();
  void stopWatchdog();

  TemporaryDirectory profile_;
  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  int watchdogInput_ = -1;  // the write end of the watchdog's pipe
};

}  // namespace glossweave::testing
