#pragma once

#include <string>

#include "core/domain/localized_error.h"

namespace glossweave {

// The application's own connection error: a typed API key that cannot be a key (empty after trimming,
// too long, or holding characters no key has). Set on the connection before anything is sent.
class AppConnectionError : public LocalizedError {
 public:
  enum class Code { invalidKey };

  explicit AppConnectionError(Code code = Code::invalidKey) : code_(code) {}
  static AppConnectionError invalidKey() { return AppConnectionError(Code::invalidKey); }

  Code code() const { return code_; }
  // "connection.invalid_key" in the table "Localizable".
  std::string localizedDescription() const override;
  const char* what() const noexcept override { return "connection.invalid_key"; }

  friend bool operator==(const AppConnectionError& a, const AppConnectionError& b) {
    return a.code_ == b.code_;
  }

 private:
  Code code_;
};

}  // namespace glossweave
