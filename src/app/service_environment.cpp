#include "app/service_environment.h"

#include "base/ascii.h"
#include "base/url.h"

namespace glossweave {

namespace {

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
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
  };
  const Entry entries[] = {
      {"GLOSSWEAVE_OPENROUTER_ORIGIN", &ServiceEnvironment::openRouterOrigin, false},
      {"GLOSSWEAVE_OLLAMA_ORIGIN", &ServiceEnvironment::ollamaOrigin, false},
      {"GLOSSWEAVE_CHATGPT_API_ORIGIN", &ServiceEnvironment::chatGPTAPIOrigin, false},
      {"GLOSSWEAVE_CHATGPT_WEB_ORIGIN", &ServiceEnvironment::chatGPTWebOrigin, false},
      {"GLOSSWEAVE_OPENID_ISSUER", &ServiceEnvironment::openIDIssuer, false},
      {"GLOSSWEAVE_OPENID_RESOURCE", &ServiceEnvironment::openIDResource, true},
  };
  for (const Entry& entry : entries) {
    const char* value = variable(entry.name);
    if (!value || !*value) continue;
    if (!isAcceptableServiceURL(value, entry.allowPath))
      return std::unexpected(std::string(entry.name) +
                             " must be an https origin (or http on a loopback address) without a " +
                             (entry.allowPath ? "query" : "path, query") + " or user name");
    environment.*entry.field = std::string(value);
  }
  return environment;
}

}  // namespace glossweave
