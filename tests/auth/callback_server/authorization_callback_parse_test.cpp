#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/loopback_callback_server.h"

namespace glossweave {
namespace {

using Code = ChatGPTAuthError::Code;

constexpr std::uint16_t kPort = 48123;
constexpr const char* kState = "expected-state";

std::string request(const std::string& target, const std::string& extraLines = "Host: 127.0.0.1:48123\r\n",
                    const std::string& requestLine = "") {
  std::string head = requestLine.empty() ? "GET " + target + " HTTP/1.1" : requestLine;
  head += "\r\n" + extraLines + "User-Agent: test";
  return head;
}

CallbackDisposition parse(const std::string& head, std::optional<std::string_view> clientID = "client-1") {
  return AuthorizationCallback::parse(head, kState, clientID, kPort);
}

struct ParseCase {
  const char* name;
  std::string head;
  std::optional<std::string> clientID;
  CallbackDisposition expected;
};

class AuthorizationCallbackParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AuthorizationCallbackParseTest, Disposition) {
  const ParseCase& test = GetParam();
  EXPECT_EQ(parse(test.head, test.clientID ? std::optional<std::string_view>(*test.clientID) : std::nullopt),
            test.expected);
}

const std::string kGood = "/auth/callback?state=expected-state&code=C";

INSTANTIATE_TEST_SUITE_P(
    Requests, AuthorizationCallbackParseTest,
    ::testing::Values(
        ParseCase{"Success", request(kGood), "client-1", CallbackDisposition::complete({"C", "client-1"})},
        ParseCase{"WrongState", request("/auth/callback?state=other&code=C"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"MissingState", request("/auth/callback?code=C"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"Post", request(kGood, "Host: 127.0.0.1:48123\r\n", "POST " + kGood + " HTTP/1.1"),
                  "client-1", CallbackDisposition::ignore(400)},
        ParseCase{"Http2", request(kGood, "Host: 127.0.0.1:48123\r\n", "GET " + kGood + " HTTP/2.0"),
                  "client-1", CallbackDisposition::ignore(400)},
        ParseCase{"Http10", request(kGood, "Host: 127.0.0.1:48123\r\n", "GET " + kGood + " HTTP/1.0"),
                  "client-1", CallbackDisposition::complete({"C", "client-1"})},
        ParseCase{"LowerCaseMethod",
                  request(kGood, "Host: 127.0.0.1:48123\r\n", "get " + kGood + " HTTP/1.1"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"TwoSpaces", request(kGood, "Host: 127.0.0.1:48123\r\n", "GET  " + kGood + " HTTP/1.1"),
                  "client-1", CallbackDisposition::ignore(400)},
        ParseCase{"AbsoluteForm", request("http://127.0.0.1:48123" + kGood), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"DoubleSlash", request("//auth/callback?state=expected-state&code=C"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"Fragment", request(kGood + "#"), "client-1", CallbackDisposition::ignore(400)},
        ParseCase{"SpaceInTarget", request("/auth/callback?state=expected-state&code=a\"b"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"HostLocalhost", request(kGood, "Host: localhost:48123\r\n"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"HostWithoutPort", request(kGood, "Host: 127.0.0.1\r\n"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"HostOtherPort", request(kGood, "Host: 127.0.0.1:1\r\n"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"TwoHosts", request(kGood, "Host: 127.0.0.1:48123\r\nHost: 127.0.0.1:48123\r\n"),
                  "client-1", CallbackDisposition::ignore(400)},
        ParseCase{"NoHost", request(kGood, ""), "client-1", CallbackDisposition::ignore(400)},
        ParseCase{"HostInCapitals", request(kGood, "HOST:\t127.0.0.1:48123 \r\n"), "client-1",
                  CallbackDisposition::complete({"C", "client-1"})},
        ParseCase{"SpaceBeforeColon", request(kGood, "Host : 127.0.0.1:48123\r\n"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"TrailingSlash", request("/auth/callback/?state=expected-state&code=C"), "client-1",
                  CallbackDisposition::ignore(404)},
        ParseCase{"Root", request("/"), "client-1", CallbackDisposition::ignore(404)},
        ParseCase{"AccessDenied", request("/auth/callback?state=expected-state&error=access_denied"),
                  "client-1", CallbackDisposition::fail(Code::consentDeclined)},
        ParseCase{"OtherError", request("/auth/callback?state=expected-state&error=server_error&code=C"),
                  "client-1", CallbackDisposition::fail(Code::authorizationFailed)},
        ParseCase{"ErrorWithWrongState", request("/auth/callback?state=x&error=access_denied"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"NoCode", request("/auth/callback?state=expected-state"), "client-1",
                  CallbackDisposition::fail(Code::invalidCallback)},
        ParseCase{"EmptyCode", request("/auth/callback?state=expected-state&code="), "client-1",
                  CallbackDisposition::fail(Code::invalidCallback)},
        ParseCase{"SuppliedClient", request(kGood + "&client_id=issued-9"), std::nullopt,
                  CallbackDisposition::complete({"C", "issued-9"})},
        ParseCase{"MissingClient", request(kGood), std::nullopt,
                  CallbackDisposition::fail(Code::registrationIncomplete)},
        ParseCase{"PlaceholderClient", request(kGood + "&client_id=dynamic_agent_client"), std::nullopt,
                  CallbackDisposition::fail(Code::registrationIncomplete)},
        ParseCase{"ClientWithPlus", request(kGood + "&client_id=a+b"), std::nullopt,
                  CallbackDisposition::fail(Code::registrationIncomplete)},
        ParseCase{"ClientWithEncodedSpace", request(kGood + "&client_id=a%20b"), std::nullopt,
                  CallbackDisposition::fail(Code::registrationIncomplete)},
        ParseCase{"ClientWithLineBreak", request(kGood + "&client_id=a%0Ab"), std::nullopt,
                  CallbackDisposition::fail(Code::registrationIncomplete)},
        ParseCase{"LongClient", request(kGood + "&client_id=" + std::string(513, 'c')), std::nullopt,
                  CallbackDisposition::fail(Code::registrationIncomplete)},
        ParseCase{"LongestClient", request(kGood + "&client_id=" + std::string(512, 'c')), std::nullopt,
                  CallbackDisposition::complete({"C", std::string(512, 'c')})},
        ParseCase{"ForeignClient", request(kGood + "&client_id=other"), "client-1",
                  CallbackDisposition::fail(Code::invalidCallback)},
        ParseCase{"MatchingClient", request(kGood + "&client_id=client-1"), "client-1",
                  CallbackDisposition::complete({"C", "client-1"})},
        ParseCase{"PlusIsSpace", request("/auth/callback?state=expected-state&code=a+b"), "client-1",
                  CallbackDisposition::complete({"a b", "client-1"})},
        ParseCase{"EncodedPlus", request("/auth/callback?state=expected-state&code=a%2Bb"), "client-1",
                  CallbackDisposition::complete({"a+b", "client-1"})},
        ParseCase{"TwoStates", request(kGood + "&state=expected-state"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"StateWithoutEquals", request("/auth/callback?state&code=C"), "client-1",
                  CallbackDisposition::ignore(400)},
        ParseCase{"OtherItemsIgnored", request(kGood + "&scope&x=1&x=2"), "client-1",
                  CallbackDisposition::complete({"C", "client-1"})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glossweave
