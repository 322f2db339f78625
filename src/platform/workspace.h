#pragma once

// Running applications, the frontmost one, activation and the system settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "platform/registration.h"

namespace glossweave {

// One run of an application. Its answers change as it runs (terminated, launch date known).
class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  virtual std::int32_t processIdentifier() const = 0;
  virtual std::optional<WallTime> launchDate() const = 0;
  virtual bool isTerminated() const = 0;
  // Stopped (by a job-control signal, or frozen with its control group): it takes no input now, and
  // a keystroke posted to it would be acted on whenever it resumes.
  virtual bool isStopped() const { return false; }
  // A terminal emulator (it holds the master side of a pseudo-terminal): a copy keystroke there
  // interrupts the user's running job.
  virtual bool isTerminalEmulator() const { return false; }
  // The name of the program it runs (its executable's file name), where the desktop can tell.
  virtual std::string programName() const { return {}; }
  // Whether it has loaded a shared library whose file name begins with `prefix` ("libQt6Gui"), where
  // the desktop can tell.
  virtual bool loadsLibrary(std::string_view /*prefix*/) const { return false; }
};
using RunningApplicationRef = std::shared_ptr<const RunningApplication>;

class Workspace {
 public:
  virtual ~Workspace() = default;

  virtual std::int32_t ownProcessIdentifier() = 0;
  virtual RunningApplicationRef frontmostApplication() = 0;
  // The running application with this process identifier, or none.
  virtual RunningApplicationRef runningApplication(std::int32_t processIdentifier) = 0;
  // Whether this application is the active one.
  virtual bool isOwnApplicationActive() = 0;
  // Lets `application` take activation from this one.
  virtual void yieldActivation(const RunningApplicationRef& application) = 0;
  // Asks the application to come to the front; the answer says whether the request was accepted.
  virtual bool activate(const RunningApplicationRef& application) = 0;

  // Called on the main executor after an application was activated (none when the desktop cannot
  // tell which).
  virtual PlatformRegistration observeActivations(std::function<void(RunningApplicationRef)> handler) = 0;
  // Called once at once, and again when the application's terminated state changes. May be called
  // on any thread; the handler only reads the state and hands the rest to its own executor.
  virtual PlatformRegistration observeTermination(const RunningApplicationRef& application,
                                                  std::function<void()> handler) = 0;

  // Opens the desktop's accessibility permission settings. Returns at once: the request goes to
  // another program, which may answer late or never, so it is made off the calling thread. `done`
  // (when given) runs on the main executor once the request was answered or given up.
  virtual void openAccessibilitySettings(std::function<void()> done) = 0;
};

}  // namespace glossweave
