/*
 * Makes the random strings and challenges of a sign-in and compares strings, leaving the
 * randomness, hashing and comparison to OpenSSL and keeping nothing between calls.
 */
#include "auth/oauth_security.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "auth/chatgpt_auth_error.h"
#include "auth/url_safe_encoding.h"

namespace glossweave {

std::string OAuthSecurity::randomURLSafeString() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw ChatGPTAuthError(ChatGPTAuthError::Code::authorizationFailed);
  }
  std::string text = encodeBase64URL(bytes);
  // Wipes the raw form of the returned string; an ordinary fill of a dying local could be
  // optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::string OAuthSecurity::challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return encodeBase64URL(digest);
}

bool OAuthSecurity::equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace glossweave
