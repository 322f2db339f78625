#pragma once

#include <optional>
#include <string_view>

#include "base/uuid.h"

namespace glossweave {

// The diagnostic-logging facade. This application is built with it switched off: it records nothing,
// writes nothing and never builds a message, so a held logger costs nothing. Callable from any thread.
class DiagnosticLog {
 public:
  static constexpr bool isEnabled = false;

  DiagnosticLog() = default;
  // The holder's logging subsystem and category; both are dropped.
  DiagnosticLog(std::string_view /*subsystem*/, std::string_view /*category*/) {}

  // Takes the message as a callable yielding a string; it is never called.
  template <class MessageFn>
  void record(MessageFn&& /*message*/) const {}

  // The diagnostic identifier a translation store keeps; always absent while diagnostics are off.
  static std::optional<Uuid> makeID() { return std::nullopt; }
};

}  // namespace glossweave
