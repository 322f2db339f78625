#pragma once

// SIGTERM and SIGINT end the program in order: the handler only writes the signal's number to a pipe,
// and the main loop reads it and runs `onSignal` (which ends the loop with `endMainLoop`; the shut-down
// runs after it).

#include <functional>
#include <memory>

class QSocketNotifier;

namespace glossweave {

// Ends the main loop at once with status 0, whatever window is open. QCoreApplication::quit() first
// asks every window to close and gives up when one refuses, and the popup refuses (it hides instead),
// so a quit asked while the popup shows would only hide the popup.
void endMainLoop();

class SignalRelay {
 public:
  explicit SignalRelay(std::function<void(int)> onSignal);
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  std::function<void(int)> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace glossweave
