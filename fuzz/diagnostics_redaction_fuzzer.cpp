// Arbitrary bytes around a secret, put through every place where the client
// keeps text for diagnostics (body preview, free text, error description,
// error line, failover record). The first byte picks one of the shapes a
// secret comes in (a credential pair, a scheme credential, Digest
// parameters, a cookie, a link, JSON whole or cut short), the second where
// the rest splits into the text before and after it; the shape stands on a
// line of its own. Besides the sanitizers' checks: the fuzzer's own marker
// never shows (unless the fuzzed bytes hold it themselves), and the
// bounded texts hold no control character.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/unicode/unicode.h"
#include "check.h"
#include "client/diagnostics_redaction.h"
#include "client/domain_error.h"
#include "client/redacted_preview.h"

namespace {

using tessaran::fuzz::check;
namespace unicode = tessaran::unicode;

constexpr std::string_view kMarker = "Zq7xK2mV9w";

// "@" stands for the marker.
constexpr std::array<std::string_view, 48> kShapes{
    "token=@",
    "password: @",
    "X-Api-Key: @",
    "error: session_id: @",
    R"("password": "@")",
    "'token': '@'",
    R"(password="@")",
    R"({"data":{"sessionToken":"@")",
    R"({"credentials":{"user":"u","password":"@"}})",
    R"({"apiKey":@})",
    R"({"message":"Authorization: Bearer @"})",
    R"({"next":"https:\/\/h\/p?code=@"})",
    "Authorization: Bearer @",
    R"(Authorization: Bearer "@")",
    "invalid bearer @",
    "retry with Basic @",
    "Authorization: Token @",
    R"(Authorization: Digest username="u", response="@", nc=1)",
    "Digest username=u, response=@",
    R"({"sent":"Digest username=\"u\", response=\"@\""})",
    "Cookie: a=1; sid=@",
    R"(Cookie: sid="@")",
    R"(Set-Cookie: sid="@"; Path=/)",
    "Set-Cookie: a=1; Path=/, sid=@",
    "Set-Cookie: @; Path=/",
    "https://h:1/p?token=@&mode=x",
    "https://user:@@h/x",
    "ftp://user:@@host/x",
    R"(https:\/\/h\/p?code=@)",
    "wss://h/p?mode=a;sig=@",
    "https://h/cb?next=https%3A%2F%2Fh%2Fp%3Fcode%3D@",
    "https://h/p?note=a b&code=@",
    "/pair?code=@",
    "JSESSIONID=@",
    "x_auth_token=@",
    "pairing_code=@",
    "pass%77ord=@",
    R"({"pairingCode":"@"})",
    R"(server said: {\"token\":\"@\"})",
    R"(body={"error":"denied","secret":"@"} and more)",
    R"(upstream: {"auth":{"token":"@"}} (retrying))",
    "client sent Token @ to the host",
    "user[password]=@&remember=1",
    "data[token]: @",
    R"(["https:\u002F\u002Fu:@@h\u002Fx")",
    R"(["{\u0022token\u0022:\u0022@\u0022}"])",
    "app.config.spring.cloud.gateway.routes.upstream.authentication.provider.oauth2.registration.client.settings."
    "rotation.identity.client.secret=@",
    "Authorization: Digest username=\"u\",\r\n response=\"@\"",
};

std::string withMarker(std::string_view shape) {
  std::string text;
  for (char c : shape) {
    if (c == '@') {
      text += kMarker;
    } else {
      text += c;
    }
  }
  return text;
}

bool hasNoControl(std::string_view text) {
  return !unicode::anyScalar(text, [](char32_t scalar) { return unicode::isControl(scalar); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view shape = kShapes[data[0] % kShapes.size()];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = rest.size() * data[1] / 255;
  const std::string text = std::string(rest.substr(0, split)) + "\n" + withMarker(shape) + "\n" + std::string(rest.substr(split));
  const bool markerGiven = rest.find(kMarker) != std::string_view::npos;

  const std::string preview =
      tessaran::responseBodyPreview(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::string free = tessaran::redactedFreeText(text);
  const std::string description = tessaran::redactedErrorDescription(text);
  const std::string line = tessaran::errorDiagnostics(tessaran::DomainError("D", 1, text));
  const std::string record = tessaran::redactedPreview(free, 240, "Unknown error");
  for (const std::string* kept : {&preview, &free, &description, &line, &record}) {
    check(markerGiven || kept->find(kMarker) == std::string::npos);
  }
  if (unicode::isValidUtf8(text)) {
    check(hasNoControl(preview));
    check(hasNoControl(description));
  }
  return 0;
}
