#pragma once

// SIGTERM and SIGINT end the program in order: the handler only writes the signal's number to a pipe,
// and the main loop reads it and runs `onSignal` (which quits the loop; the shut-down runs after it).

#include <functional>
#include <memory>

class QSocketNotifier;

namespace glossweave {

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
