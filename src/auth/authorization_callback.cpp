// Reading the browser's redirect to the loopback server: which requests are refused, which complete
// the authorisation, and with what.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "auth/loopback_callback_server.h"
#include "auth/oauth_security.h"
#include "base/ascii.h"
#include "base/unicode.h"

namespace glossweave {
namespace {

constexpr std::string_view kPlaceholderClientID = "dynamic_agent_client";
constexpr std::size_t kMaximumClientIDBytes = 512;

// Returns at least one piece, even for empty text, so callers may use front(). Adjacent separators
// give empty pieces: "a&&b" splits into "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

// Characters a URL's path and query may hold as they are (RFC 3986); "%" only before two hexadecimal
// digits. Anything else means the target does not parse as a URL.
bool isWellFormedTarget(std::string_view target) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (ascii::isAlphanumeric(c) || allowed.find(c) != std::string_view::npos) continue;
    // Both digits must lie inside the target: "%2F" passes, but a target ending in "%2" is
    // refused.
    if (c == '%' && i + 2 < target.size() && ascii::isHexDigit(target[i + 1]) &&
        ascii::isHexDigit(target[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Percent-decoding of well-formed text; nothing when the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii::isHexDigit(text[i + 1]) &&
        ascii::isHexDigit(text[i + 2])) {
      // "%41" becomes 4 * 16 + 1 = 65, the letter A. Decoding is a single pass, so "%2541" gives
      // "%41" and not "A".
      decoded.push_back(static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  // Checked after the loop because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!unicode::isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool containsWhitespace(std::string_view text) {
  // There is no increment here: decodeUtf8 moves index past the character it reads.
  for (std::size_t index = 0; index < text.size();) {
    if (unicode::isWhitespaceOrNewline(unicode::decodeUtf8(text, index))) return true;
  }
  return false;
}

}  // namespace

// The order of the checks decides the outcome. Until the state matches, a bad request is only
// ignored with an HTTP status; once it matches, a problem is reported as a failure of the
// authorisation itself.
CallbackDisposition AuthorizationCallback::parse(std::string_view header, std::string_view expectedState,
                                                 std::optional<std::string_view> expectedClientID,
                                                 std::uint16_t port) {
  const auto badRequest = CallbackDisposition::ignore(400);
  std::vector<std::string_view> lines = split(header, "\r\n");

  std::vector<std::string_view> requestLine = split(lines.front(), " ");
  // Exactly three pieces are required, so a doubled space in the request line yields a fourth,
  // empty piece and is refused.
  if (requestLine.size() != 3) return badRequest;
  if (requestLine[0] != "GET") return badRequest;
  if (requestLine[2] != "HTTP/1.0" && requestLine[2] != "HTTP/1.1") return badRequest;
  std::string_view target = requestLine[1];
  // In URL syntax a target starting with "//" names a host, not a path.
  if (!target.starts_with("/") || target.starts_with("//")) return badRequest;
  // A fragment, even an empty one, is refused; so is a target that is no URL.
  if (target.find('#') != std::string_view::npos || !isWellFormedTarget(target)) return badRequest;

  std::vector<std::string_view> hosts;
  // Starts after the request line. Lines without a colon, including the empty ones that end the
  // header, are skipped.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii::equalsIgnoringCase(lines[i].substr(0, colon), "host"))
      hosts.push_back(trimSpacesAndTabs(lines[i].substr(colon + 1)));
  }
  if (hosts.size() != 1 || hosts.front() != "127.0.0.1:" + std::to_string(port)) return badRequest;

  std::size_t questionMark = target.find('?');
  // Without a question mark the position is npos, and substr takes the whole target. Decoding
  // comes before the comparison, so an escaped spelling of the path matches too.
  std::optional<std::string> path = percentDecode(target.substr(0, questionMark));
  if (!path) return badRequest;
  if (*path != LoopbackCallbackServer::callbackPath) return CallbackDisposition::ignore(404);

  std::map<std::string, std::string> items;
  if (questionMark != std::string_view::npos) {
    std::string query(target.substr(questionMark + 1));
    // A plus sign in a query means a space.
    std::string spaced;
    // Done before percent-decoding, so that an escaped plus survives: "a+b%2Bc" becomes
    // "a%20b%2Bc" and then "a b+c".
    for (char c : query) spaced += c == '+' ? std::string("%20") : std::string(1, c);
    // Splitting before decoding keeps an escaped "&" or "=" inside its name or value.
    for (std::string_view item : split(spaced, "&")) {
      std::size_t equals = item.find('=');
      std::optional<std::string> name = percentDecode(item.substr(0, equals));
      if (!name) return badRequest;
      // Other parameters are skipped before the next check, so they may repeat or lack a value,
      // though their names must still decode.
      if (*name != "state" && *name != "code" && *name != "client_id" && *name != "error") continue;
      // A repeated parameter would leave it unclear which value counts. "state" without an equals
      // sign is refused here, while "state=" gives an empty value.
      if (items.contains(*name) || equals == std::string_view::npos) return badRequest;
      std::optional<std::string> value = percentDecode(item.substr(equals + 1));
      if (!value) return badRequest;
      items.emplace(std::move(*name), std::move(*value));
    }
  }

  auto state = items.find("state");
  // Comes before error and code are looked at, so neither has any effect unless the request
  // carries the expected state.
  if (state == items.end() || !OAuthSecurity::equal(state->second, expectedState)) return badRequest;

  // An error takes precedence over a code when the request holds both.
  if (auto error = items.find("error"); error != items.end()) {
    return CallbackDisposition::fail(error->second == "access_denied"
                                         ? ChatGPTAuthError::Code::consentDeclined
                                         : ChatGPTAuthError::Code::authorizationFailed);
  }

  auto code = items.find("code");
  if (code == items.end() || code->second.empty())
    return CallbackDisposition::fail(ChatGPTAuthError::Code::invalidCallback);

  std::string clientID;
  auto suppliedClientID = items.find("client_id");
  // When the client identifier is already known, the redirect may omit it but not contradict it.
  // Otherwise the redirect has to supply it, or registration is incomplete.
  if (expectedClientID) {
    if (suppliedClientID != items.end() && suppliedClientID->second != *expectedClientID) {
      return CallbackDisposition::fail(ChatGPTAuthError::Code::invalidCallback);
    }
    clientID = std::string(*expectedClientID);
  } else {
    if (suppliedClientID == items.end())
      return CallbackDisposition::fail(ChatGPTAuthError::Code::registrationIncomplete);
    clientID = suppliedClientID->second;
  }
  // Applies to the expected identifier as well as to a supplied one. The length is in bytes: 512
  // passes and 513 fails.
  if (clientID.empty() || clientID == kPlaceholderClientID || clientID.size() > kMaximumClientIDBytes ||
      containsWhitespace(clientID)) {
    return CallbackDisposition::fail(ChatGPTAuthError::Code::registrationIncomplete);
  }

  return CallbackDisposition::complete(AuthorizationCallback{code->second, std::move(clientID)});
}

}  // namespace glossweave
