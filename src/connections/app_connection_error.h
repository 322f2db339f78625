#pragma once

#include <string>

#include "core/domain/localized_error.h"

namespace glossweave {

// The application's own connection errors: a typed API key that cannot be a key (empty after trimming,
// too long, or holding characters no key has, or refused by the service), and a sign-in or key-exchange
// page that the browser could not show (the attempt then ends).
class AppConnectionError : public LocalizedError {
 public:
  enum class Code { invalidKey, browserUnavailable };

  explicit AppConnectionError(Code code = Code::invalidKey) : code_(code) {}
  static AppConnectionError invalidKey() { return AppConnectionError(Code::invalidKey); }

  Code code() const { return code_; }
  // "connection.invalid_key" or "connection.browser_unavailable" in the table "Localizable".
  std::string localizedDescription() const override;
  const char* what() const noexcept override {
    return code_ == Code::invalidKey ? "connection.invalid_key" : "connection.browser_unavailable";
  }

  friend bool operator==(const AppConnectionError& a, const AppConnectionError& b) {
    return a.code_ == b.code_;
  }

 private:
  Code code_;
};

}  // namespace glossweave
