/*
 * Builds the issuer's OpenID discovery address on first use and keeps it.
 */
#include "auth/account_values.h"

namespace glossweave {

const std::string& OAuthConstants::discoveryURL() {
  static const std::string url = std::string(issuer) + "/.well-known/openid-configuration";
  return url;
}

}  // namespace glossweave
