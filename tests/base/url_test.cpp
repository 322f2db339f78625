#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace glossweave {
namespace {

TEST(URLTest, TakesAbsoluteURLsApart) {
  struct Case {
    const char* text;
    std::optional<URLParts> expected;
  };
  const Case cases[] = {
      {"https://example.com", URLParts{"https", "example.com", {}, {}, {}, "/", {}, {}}},
      {"HTTPS://Example.COM:8443/a/b?x=1&y=%20#top",
       URLParts{"https", "Example.COM", {}, {}, 8443, "/a/b", "x=1&y=%20", "top"}},
      {"http://user:secret@127.0.0.1:5/auth/callback",
       URLParts{"http", "127.0.0.1", "user", "secret", 5, "/auth/callback", {}, {}}},
      {"https://example.com/?#", URLParts{"https", "example.com", {}, {}, {}, "/", "", ""}},
      {"https://example.com/#a?b", URLParts{"https", "example.com", {}, {}, {}, "/", {}, "a?b"}},
      {"x-custom://host/p", URLParts{"x-custom", "host", {}, {}, {}, "/p", {}, {}}},
      {"/relative/path", std::nullopt},
      {"https://", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/\t", std::nullopt},
      {"https://example.com:99999/", std::nullopt},
      {"", std::nullopt},
  };
  auto describe = [](const std::optional<URLParts>& parts) {
    if (!parts) return std::string("nothing");
    return parts->scheme + " | " + parts->host + " | " + parts->user.value_or("-") + " | " +
           parts->password.value_or("-") + " | " + (parts->port ? std::to_string(*parts->port) : "-") +
           " | " + parts->path + " | " + parts->query.value_or("-") + " | " + parts->fragment.value_or("-");
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parseURL(c.text)), describe(c.expected)) << c.text;
  }
  EXPECT_EQ(parseURL("https://example.com:8443/a?x#y")->withoutQuery(), "https://example.com:8443/a");
}

TEST(URLTest, OriginsCompareSchemeHostAndThePortInUse) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://example.com/b?c", true},
      {"https://example.com:443/", "https://example.com/", true},
      {"HTTPS://Example.COM/", "https://example.com/", true},
      {"https://user:secret@example.com/", "https://example.com/", true},  // user information is no part
      {"http://example.com:80/", "http://example.com/", true},
      {"http://example.com/", "http://example.com:443/", false},
      {"https://example.com:80/", "https://example.com/", false},
      {"http://example.com/", "https://example.com/", false},
      {"https://example.com:8443/", "https://example.com/", false},
      {"https://a.example.com/", "https://example.com/", false},
      {"x-custom://host/", "x-custom://host/", true},
      {"x-custom://host:1/", "x-custom://host/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseURL(c.a)->sameOrigin(*parseURL(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(parseURL(c.b)->sameOrigin(*parseURL(c.a)), c.same) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(parseURL("http://example.com/")->effectivePort(), 80);
  EXPECT_EQ(parseURL("https://example.com/")->effectivePort(), 443);
  EXPECT_EQ(parseURL("x-custom://example.com/")->effectivePort(), std::nullopt);
}

// One encoder: the form-body bytes encode everything but the unreserved characters; a query keeps
// ":", "/" and "@" readable and still encodes every byte that would change how the query splits.
TEST(URLTest, PercentEncodingKeepsEveryValueAsSent) {
  struct Case {
    const char* text;
    const char* alsoAllowed;
    const char* encoded;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b+c&d=e#f%g", "", "a%20b%2Bc%26d%3De%23f%25g"},
      {"http://127.0.0.1:5/x@y", "", "http%3A%2F%2F127.0.0.1%3A5%2Fx%40y"},
      {"http://127.0.0.1:5/x@y", ":/@", "http://127.0.0.1:5/x@y"},
      {"a b+c&d=e#f%g?", ":/@", "a%20b%2Bc%26d%3De%23f%25g%3F"},
      {"caf\xC3\xA9\n\x7F", "", "caf%C3%A9%0A%7F"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncode(c.text, c.alsoAllowed), c.encoded) << c.text;
  }
  EXPECT_EQ(encodeQuery(
                {{"login_hint", "a+b&c=d#e f@x.org"}, {"redirect_uri", "http://127.0.0.1:5/auth/callback"}}),
            "login_hint=a%2Bb%26c%3Dd%23e%20f@x.org&redirect_uri=http://127.0.0.1:5/auth/callback");
  EXPECT_EQ(encodeQuery({{"host", "urn:uuid:0a-b"}, {"pct", "100%"}}), "host=urn:uuid:0a-b&pct=100%25");
  EXPECT_EQ(encodeQuery({{"a=b", "&"}}), "a%3Db=%26");
  EXPECT_EQ(encodeQuery({}), "");
}

}  // namespace
}  // namespace glossweave
