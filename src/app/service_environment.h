#pragma once

// Where the services live, for tests and development only: a user never sets these. Each variable
// names an origin ("scheme://host[:port]", no path, query or user information); https is required,
// except plain http on a loopback host (an address in 127.0.0.0/8, ::1, or the name localhost) for the
// local test services. The program says on stderr which service each variable moved, so a changed
// origin is never silent.
//
//   GLOSSWEAVE_OPENROUTER_ORIGIN     the OpenRouter API and key-exchange origin
//   GLOSSWEAVE_OLLAMA_ORIGIN         the Ollama Cloud origin
//   GLOSSWEAVE_CHATGPT_API_ORIGIN    the ChatGPT API origin
//   GLOSSWEAVE_CHATGPT_WEB_ORIGIN    the ChatGPT web origin (usage page)
//   GLOSSWEAVE_OPENID_ISSUER         the identity provider's issuer
//   GLOSSWEAVE_OPENID_RESOURCE       the resource indicator sent to it (an https or loopback URL)

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace glossweave {

struct ServiceEnvironment {
  std::optional<std::string> openRouterOrigin;
  std::optional<std::string> ollamaOrigin;
  std::optional<std::string> chatGPTAPIOrigin;
  std::optional<std::string> chatGPTWebOrigin;
  std::optional<std::string> openIDIssuer;
  std::optional<std::string> openIDResource;
  // One line per variable that changed a service, naming the variable, the service and the new origin.
  std::vector<std::string> changes;

  // Reads the variables; an unusable value is an error naming the variable.
  static std::expected<ServiceEnvironment, std::string> read(
      const std::function<const char*(const char*)>& variable);
};

// Whether `url` is an acceptable service origin (with `allowPath`, a base URL with a path).
bool isAcceptableServiceURL(const std::string& url, bool allowPath);

}  // namespace glossweave
