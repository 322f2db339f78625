#pragma once

// Fixed RSA key pairs for tests that sign tokens, in place of keys made at run time.

#include <openssl/types.h>

namespace glossweave::testing {

enum class TestRsaKeyPair {
  bits2047,   // one bit short of the smallest accepted modulus
  bits2048,   // the usual signing key
  other2048,  // a second, unrelated 2048-bit key
  bits4096,
};

// A new EVP_PKEY holding the private key (the caller frees it with EVP_PKEY_free).
EVP_PKEY* loadTestRsaKey(TestRsaKeyPair pair);

}  // namespace glossweave::testing
