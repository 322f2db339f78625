/*
 * Collects service addresses from environment variables and refuses those that could expose
 * traffic. ServiceEnvironment::read walks a table tying each variable to a field and passes each
 * set value through isAcceptableServiceURL, which lets plain http through only if isLoopbackHost
 * agrees. The first refused value ends the read, so a caller gets a fully checked set or an error.
 */
#include "app/service_environment.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/ascii.h"
#include "base/url.h"

namespace glossweave {

namespace {

// Only the loopback addresses themselves (127.0.0.0/8 as a dotted quad, ::1) and the name "localhost":
// a name that merely starts with "127." is anyone's host, and plain http would hand it the key.
bool isLoopbackHost(std::string host) {
  // Brackets mark an IPv6 literal, and inet_pton does not take them: "[::1]" becomes "::1".
  // Comparing bytes instead of text also accepts longer spellings such as "[0:0:0:0:0:0:0:1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
           std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
  }
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host == "localhost";
}

}  // namespace

bool isAcceptableServiceURL(const std::string& url, bool allowPath) {
  auto parts = parseURL(url);
  if (!parts || parts->user || parts->password || parts->query || parts->fragment) return false;
  if (!allowPath && parts->path != "/") return false;
  if (!allowPath && url.ends_with('/')) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && isLoopbackHost(parts->host);
}

std::expected<ServiceEnvironment, std::string> ServiceEnvironment::read(
    const std::function<const char*(const char*)>& variable) {
  ServiceEnvironment environment;
  struct Entry {
    const char* name;
    std::optional<std::string> ServiceEnvironment::*field;
    bool allowPath;
    const char* service;
  };
  const Entry entries[] = {
      {"GLOSSWEAVE_OPENROUTER_ORIGIN", &ServiceEnvironment::openRouterOrigin, false, "OpenRouter service"},
      {"GLOSSWEAVE_OLLAMA_ORIGIN", &ServiceEnvironment::ollamaOrigin, false, "Ollama Cloud service"},
      {"GLOSSWEAVE_CHATGPT_API_ORIGIN", &ServiceEnvironment::chatGPTAPIOrigin, false, "ChatGPT API"},
      {"GLOSSWEAVE_CHATGPT_WEB_ORIGIN", &ServiceEnvironment::chatGPTWebOrigin, false, "ChatGPT web origin"},
      {"GLOSSWEAVE_OPENID_ISSUER", &ServiceEnvironment::openIDIssuer, false, "sign-in issuer"},
      {"GLOSSWEAVE_OPENID_RESOURCE", &ServiceEnvironment::openIDResource, true, "sign-in resource"},
  };
  for (const Entry& entry : entries) {
    const char* value = variable(entry.name);
    // A variable set to nothing counts as unset.
    if (!value || !*value) continue;
    if (!isAcceptableServiceURL(value, entry.allowPath))
      return std::unexpected(std::string(entry.name) +
                             " must be an https origin (or http on a loopback address) without a " +
                             (entry.allowPath ? "query" : "path, query") + " or user name");
    environment.*entry.field = std::string(value);
    environment.changes.push_back(std::string(entry.name) + " sets the " + entry.service + " to " + value);
  }
  return environment;
}

}  // namespace glossweave
