#pragma once

// The small security operations of the browser sign-ins: random URL-safe strings (OAuth state, OpenID
// Connect nonce, PKCE code verifier), the PKCE "S256" challenge (RFC 7636) and a string comparison
// whose running time does not depend on where the strings differ.

#include <string>
#include <string_view>

namespace glossweave {

struct OAuthSecurity {
  OAuthSecurity() = delete;

  // 32 bytes from the system's secure generator as unpadded base64url: always 43 characters.
  // Fails with ChatGPTAuthError::authorizationFailed when no secure random bytes are available.
  static std::string randomURLSafeString();

  // base64url(SHA-256(UTF-8 of the verifier)), unpadded: always 43 characters.
  static std::string challenge(std::string_view verifier);

  // Byte-wise equality. Different lengths are unequal at once; equal lengths are compared over their
  // whole length with no early exit.
  static bool equal(std::string_view a, std::string_view b);
};

}  // namespace glossweave
