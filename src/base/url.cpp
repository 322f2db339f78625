/*
 * Takes absolute URLs apart through libcurl's URL handle and builds encoded text for queries.
 * Parsing first refuses spaces and control characters, lets libcurl split the rest, then copies
 * each part into a plain struct, so nothing owned by libcurl outlives the call. The struct's own
 * methods work on those copies alone. Encoding is separate from parsing and goes byte by byte.
 */
#include "base/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/ascii.h"

namespace glossweave {
namespace {

struct CurlURLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL, or nothing when the URL has no such part.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // libcurl reports a missing part as an error code, so every failure here reads as "absent".
  // Flags of 0 ask for no decoding and no default port.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // The string was allocated by libcurl and must be released with curl_free, even if the copy
  // below throws.
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<int> URLParts::effectivePort() const {
  if (port) return *port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// Only a written port appears, and user and password are left out as well.
std::string URLParts::withoutQuery() const {
  std::string text = scheme + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  return text + path;
}

bool URLParts::sameOrigin(const URLParts& other) const {
  return ascii::equalsIgnoringCase(scheme, other.scheme) && ascii::equalsIgnoringCase(host, other.host) &&
         effectivePort() == other.effectivePort();
}

std::optional<URLParts> parseURL(std::string_view text) {
  // Control characters and spaces never belong to an address; libcurl would otherwise tolerate some.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::unique_ptr<CURLU, CurlURLDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl wants a null-terminated string, which a string_view does not promise.
  const std::string owned(text);
  // The flag admits schemes libcurl cannot transfer itself. No default scheme is asked for, so
  // text without one is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  URLParts parts;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = ascii::lowercased(*scheme);
  parts.host = *host;
  parts.user = urlPart(url.get(), CURLUPART_USER);
  parts.password = urlPart(url.get(), CURLUPART_PASSWORD);
  if (auto port = urlPart(url.get(), CURLUPART_PORT)) {
    int value = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole part must be digits: a number followed by anything else rejects the URL.
    if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
    parts.port = value;
  }
  parts.path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
  parts.query = urlPart(url.get(), CURLUPART_QUERY);
  parts.fragment = urlPart(url.get(), CURLUPART_FRAGMENT);
  // libcurl drops an empty "?" or "#"; a written one still counts as present.
  const auto hash = owned.find('#');
  if (!parts.fragment && hash != std::string::npos) parts.fragment = "";
  const auto question = owned.find('?');
  // A "?" after the "#" belongs to the fragment. Without a "#", `hash` is npos, the largest value,
  // so any "?" passes.
  if (!parts.query && question != std::string::npos && question < hash) parts.query = "";
  return parts;
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (ascii::isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      // Unsigned, so the shift gives an index from 0 to 15 for bytes past 0x7F too: "é" (C3 A9)
      // becomes "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0f]);
    }
  }
  return encoded;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string query;
  for (const auto& [name, value] : items) {
    // After the first pair the text holds at least "=", so this stays right even when a name and
    // value are both empty.
    if (!query.empty()) query.push_back('&');
    query += percentEncode(name, ":/@");
    query.push_back('=');
    query += percentEncode(value, ":/@");
  }
  return query;
}

}  // namespace glossweave
