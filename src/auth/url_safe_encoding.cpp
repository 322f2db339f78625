/*
 * Turns bytes into unpadded base64url with OpenSSL's block encoder and decodes such text strictly
 * through a bit buffer of its own.
 */
#include "auth/url_safe_encoding.h"

#include <openssl/evp.h>

namespace glossweave {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64URL(std::span<const std::uint8_t> bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends but does not count: 5 bytes need 8
  // characters, so 9 are allocated.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                               static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

std::string encodeBase64URL(std::string_view bytes) {
  return encodeBase64URL(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decodeBase64URL(std::string_view text) {
  // One character beyond full groups of four carries 6 bits, too few for a byte.
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = sextet(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // "QQ" gives 16 and 16, so buffer is 1040 with 12 bits: 1040 >> 4 yields 65, and the 4 bits
    // left are zero. "QR" leaves 1 and is refused.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero: otherwise the text is not the canonical encoding of these bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace glossweave
