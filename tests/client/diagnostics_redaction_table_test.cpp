// One table of texts a host, a proxy or the network may hand the client,
// each put through every place that keeps text for diagnostics: the body
// preview, free text, the error description, the error line and the
// failover record. A secret shape must lose its secret ("abc123" in every
// row) and keep everything around it; an ordinary text must come out as it
// went in. The test prints its counts: leaks (a row whose secret shows
// anywhere) and damage (an ordinary row changed anywhere).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>

#include "client/diagnostics_redaction.h"
#include "client/domain_error.h"
#include "client/endpoint_failover.h"
#include "support/endpoint_test_support.h"

namespace tessaran {
namespace {

constexpr std::string_view kSecret = "abc123";

enum class Shape { promised, beyond, ordinary };

struct Row {
  Shape shape;
  std::string text;
  // What free text, error descriptions, error lines and failover records
  // show (with line breaks as "?" where the text is neutralised).
  std::string shown;
  // The body preview, where it differs: whole JSON comes back compact, with
  // sorted keys and "\/".
  std::optional<std::string> preview = std::nullopt;
};

Row promised(std::string text, std::string shown, std::optional<std::string> preview = std::nullopt) {
  return {Shape::promised, std::move(text), std::move(shown), std::move(preview)};
}
Row beyond(std::string text, std::string shown, std::optional<std::string> preview = std::nullopt) {
  return {Shape::beyond, std::move(text), std::move(shown), std::move(preview)};
}
Row ordinary(std::string text, std::optional<std::string> preview = std::nullopt) {
  std::string shown = text;
  return {Shape::ordinary, std::move(text), std::move(shown), std::move(preview)};
}

// A dotted name of 139 bytes, judged by its last words.
const std::string kLongName =
    "app.config.spring.cloud.gateway.routes.upstream.authentication.provider.oauth2.registration.client.settings."
    "rotation.identity.client.secret";

const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      // Credential pairs.
      promised("retry with token=abc123&mode=fast", "retry with token=<redacted>&mode=fast"),
      promised("password=abc123", "password=<redacted>"),
      promised("secret=abc123 then", "secret=<redacted> then"),
      promised("access_token=abc123", "access_token=<redacted>"),
      promised("refresh_token=abc123", "refresh_token=<redacted>"),
      promised("id_token=abc123", "id_token=<redacted>"),
      promised("client_secret=abc123", "client_secret=<redacted>"),
      promised("api_key=abc123", "api_key=<redacted>"),
      promised("apikey=abc123", "apikey=<redacted>"),
      promised("auth=abc123", "auth=<redacted>"),
      promised("credential=abc123", "credential=<redacted>"),
      promised("device_token=abc123", "device_token=<redacted>"),
      promised("sessionid=abc123", "sessionid=<redacted>"),
      promised("jwt=abc123", "jwt=<redacted>"),
      promised("key=abc123", "key=<redacted>"),
      promised("sig=abc123", "sig=<redacted>"),
      promised("signature=abc123", "signature=<redacted>"),
      promised("pass=abc123", "pass=<redacted>"),
      promised("code=abc123", "code=<redacted>"),
      promised("authorization=abc123", "authorization=<redacted>"),
      promised("password: abc123", "password: <redacted>"),
      promised("error: token: abc123", "error: token: <redacted>"),
      promised("X-Api-Key: abc123", "X-Api-Key: <redacted>"),
      promised("session_id: abc123", "session_id: <redacted>"),
      promised("secret:abc123", "secret:<redacted>"),
      promised("token = abc123", "token = <redacted>"),
      promised(R"(error "password": "abc123", more)", R"(error "password": "<redacted>", more)"),
      promised("'token': 'abc123'", "'token': '<redacted>'"),
      promised(R"(password="abc123")", R"(password="<redacted>")"),
      promised(R"({"apiKey":abc123})", R"({"apiKey":"<redacted>"})"),
      promised("user[password]=abc123&remember=1", "user[password]=<redacted>&remember=1"),
      promised("data[token]=abc123", "data[token]=<redacted>"),
      promised("user[password]: abc123", "user[password]: <redacted>"),
      // A value that a ":" follows names a value of its own.
      promised(R"("token": "password": "abc123")", R"("token": "<redacted>": "<redacted>")"),
      promised("{\"itemsToken \":\n\"password\": \"abc123\"", "{\"itemsToken \":\n\"<redacted>\": \"<redacted>\""),
      promised(kLongName + "=abc123", kLongName + "=<redacted>"),
      // Whole JSON.
      promised(R"({"error":"denied","token":"abc123"})", R"({"error":"denied","token":"<redacted>"})"),
      promised(R"({"data":{"sessionToken":"abc123"}})", R"({"data":{"sessionToken":"<redacted>"}})"),
      promised(R"([{"apiKey":"abc123"}])", R"([{"apiKey":"<redacted>"}])"),
      promised(R"({"credentials":{"user":"u","password":"abc123"}})", R"({"credentials":"<redacted>"})"),
      promised(R"({"list":["ok",{"deep":{"deeper":{"refresh_token":"abc123"}}}]})",
               R"({"list":["ok",{"deep":{"deeper":{"refresh_token":"<redacted>"}}}]})"),
      promised(R"({"secret":["abc123"]})", R"({"secret":"<redacted>"})"),
      promised(R"({"message":"retry with token=abc123&x=1"})", R"({"message":"retry with token=<redacted>&x=1"})"),
      promised(R"({"message":"Authorization: Bearer abc123"})", R"({"message":"Authorization: Bearer <redacted>"})"),
      promised(R"({"next":"https://h:1/p?code=abc123&n=1"})", R"({"next":"https://h:1/p?code=<redacted>&n=1"})",
               R"({"next":"https:\/\/h:1\/p?code=<redacted>&n=1"})"),
      promised(R"({"error":"denied","detail":"see https://u:abc123@h/x"})", R"({"error":"denied","detail":"see https://h/x"})",
               R"({"detail":"see https:\/\/h\/x","error":"denied"})"),
      promised(R"({"Authorization":"Bearer abc123"})", R"({"Authorization":"<redacted>"})"),
      promised(R"({"headers":{"Cookie":"sid=abc123"}})", R"({"headers":{"Cookie":"<redacted>"}})"),
      promised(R"({"client_secret":"abc123","client_id":"app"})", R"({"client_secret":"<redacted>","client_id":"app"})",
               R"({"client_id":"app","client_secret":"<redacted>"})"),
      promised(R"({ "token" : "abc123" })", R"({ "token" : "<redacted>" })", R"({"token":"<redacted>"})"),
      promised(R"({"X-Api-Key":"abc123"})", R"({"X-Api-Key":"<redacted>"})"),
      promised(R"({"jwt":"abc123"})", R"({"jwt":"<redacted>"})"),
      promised(R"({"access_token":"abc123","token_type":"Bearer"})", R"({"access_token":"<redacted>","token_type":"Bearer"})"),
      // JSON cut short.
      promised(R"({"data":{"sessionToken":"abc123")", R"({"data":{"sessionToken":"<redacted>")"),
      promised(R"({"token":"abc123","n":)", R"({"token":"<redacted>","n":)"),
      promised(R"({"a":{"b":[{"password":"abc123"},{"n":)", R"({"a":{"b":[{"password":"<redacted>"},{"n":)"),
      promised(R"({"message":"retry with token=abc123)", R"({"message":"retry with token=<redacted>)"),
      promised(R"({"next":"https://h:1/p?sig=abc123","n":)", R"({"next":"https://h:1/p?sig=<redacted>","n":)"),
      promised(R"({"credentials":{"password":"abc123","user":"u")", R"({"credentials":"<redacted>")"),
      promised(R"([{"deviceToken":"abc123"},{"n":)", R"([{"deviceToken":"<redacted>"},{"n":)"),
      // JSON arrays, whole, cut short or inside other text: their strings decoded.
      promised(R"(["https:\u002F\u002Fu:abc123@h\u002Fx")", R"(["https://h/x")"),
      promised(R"(["{\u0022token\u0022:\u0022abc123\u0022}"])", R"(["{\"token\":\"<redacted>\"}"])"),
      promised(R"(rejected ["{\u0022token\u0022:\u0022abc123\u0022}"] twice)",
               R"(rejected ["{\"token\":\"<redacted>\"}"] twice)"),
      // JSON inside other text.
      promised(R"(server said {"token":"abc123"} and closed)", R"(server said {"token":"<redacted>"} and closed)"),
      promised(R"(403 Forbidden: {"data":{"sessionToken":"abc123"}})", R"(403 Forbidden: {"data":{"sessionToken":"<redacted>"}})"),
      promised(R"(body={"error":"denied","secret":"abc123"})", R"(body={"error":"denied","secret":"<redacted>"})"),
      promised(R"(upstream: {"auth":{"token":"abc123"}} (retrying))", R"(upstream: {"auth":"<redacted>"} (retrying))"),
      // Scheme credentials.
      promised("Authorization: Bearer abc123", "Authorization: Bearer <redacted>"),
      promised("authorization: bearer abc123", "authorization: bearer <redacted>"),
      promised("Proxy-Authorization: Basic abc123", "Proxy-Authorization: Basic <redacted>"),
      promised("invalid bearer abc123", "invalid bearer <redacted>"),
      promised("retry with Basic abc123", "retry with Basic <redacted>"),
      promised("Authorization: Token abc123", "Authorization: Token <redacted>"),
      promised("proxy said: Authorization: Bearer abc123", "proxy said: Authorization: Bearer <redacted>"),
      promised("sent Bearer abc123 twice", "sent Bearer <redacted> twice"),
      promised("client sent Token abc123 to the host", "client sent Token <redacted> to the host"),
      promised("Authorization: Bearer abc123\r\nHost: h", "Authorization: Bearer <redacted>\r\nHost: h"),
      // Digest parameters.
      promised(R"(Authorization: Digest username="u", response="abc123", nc=1 then)", "Authorization: Digest <redacted> then"),
      promised(R"(Digest username="u", realm="r", response="abc123")", "Digest <redacted>"),
      promised(R"({"sent":"Digest username=\"u\", response=\"abc123\""})", R"({"sent":"Digest <redacted>"})"),
      promised("challenge failed: Digest response=abc123, nonce=n", "challenge failed: Digest <redacted>"),
      promised("Authorization: Digest username=\"u\",\r\n response=\"abc123\"", "Authorization: Digest <redacted>"),
      promised("sent Digest username=\"u\",\n\tresponse=\"abc123\", nc=1\nHost: h", "sent Digest <redacted>\nHost: h"),
      // Cookie values.
      promised("Cookie: sid=abc123", "Cookie: sid=<redacted>"),
      promised("Cookie: a=1; sid=abc123", "Cookie: a=<redacted>; sid=<redacted>"),
      promised(R"(Cookie: sid="abc123")", R"(Cookie: sid="<redacted>")"),
      promised("Set-Cookie: sid=abc123; Path=/; HttpOnly", "Set-Cookie: sid=<redacted>; Path=/; HttpOnly"),
      promised(R"(Set-Cookie: sid="abc123"; Path=/)", R"(Set-Cookie: sid="<redacted>"; Path=/)"),
      promised("Set-Cookie: a=1; Path=/, sid=abc123", "Set-Cookie: a=<redacted>; Path=/, sid=<redacted>"),
      promised("Set-Cookie: sid=abc123; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Secure",
               "Set-Cookie: sid=<redacted>; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Secure"),
      promised("echo Cookie: a=abc123; b=2", "echo Cookie: a=<redacted>; b=<redacted>"),
      promised(R"({"Set-Cookie":"sid=abc123; Path=/"})", R"({"Set-Cookie":"<redacted>"})"),
      promised(R"({"log":"Cookie: sid=abc123"})", R"({"log":"Cookie: sid=<redacted>"})"),
      // Query values of sensitive names, in every link.
      promised("see https://h:1/p?token=abc123&mode=x now", "see https://h:1/p?token=<redacted>&mode=x now"),
      promised("at http://192.168.1.2:4280/pair?code=abc123&name=Mac", "at http://192.168.1.2:4280/pair?code=<redacted>&name=Mac"),
      promised("wss://h:1/v1/sessions/S/signal?sig=abc123", "wss://h:1/v1/sessions/S/signal?sig=<redacted>"),
      promised("https://user:abc123@h:1/x", "https://h:1/x"),
      promised("https://h/p?X-Amz-Signature=abc123", "https://h/p?X-Amz-Signature=<redacted>"),
      promised("https://h/p?mode=a;token=abc123", "https://h/p?mode=a&token=<redacted>"),
      promised("tessaran://pair?code=abc123", "tessaran://pair/?code=<redacted>"),
      promised(R"(link: https:\/\/h\/p?code=abc123)", "link: https://h/p?code=<redacted>"),
      promised(R"({"next":"https:\/\/h\/p?code=abc123"})", R"({"next":"https:\/\/h\/p?code=<redacted>"})"),
      promised(R"({"next":"https:\/\/h\/p?code=abc123","n":)", R"({"next":"https:\/\/h\/p?code=<redacted>","n":)"),
      promised("https://h/cb?next=https%3A%2F%2Fh%2Fp%3Fcode%3Dabc123", "https://h/cb?next=https://h/p?code=<redacted>"),
      promised("https://h/p?access_token=abc123#frag", "https://h/p?access_token=<redacted>"),
      promised("(see https://h/x?key=abc123).", "(see https://h/x?key=<redacted>)."),
      promised("retry /p?mode=a;token=abc123;n=1", "retry /p?mode=a;token=<redacted>;n=1"),
      promised("/pair?code=abc123", "/pair?code=<redacted>"),
      promised("Last tried https://127.0.0.1:21733: token=abc123", "Last tried https://127.0.0.1:21733/: token=<redacted>"),
      // Beyond the list: names whose sensitive word ends them, other
      // schemes, quoted and nameless credentials, a broken or encoded query.
      beyond("JSESSIONID=abc123", "JSESSIONID=<redacted>"),
      beyond("x_auth_token=abc123", "x_auth_token=<redacted>"),
      beyond("session_token=abc123", "session_token=<redacted>"),
      beyond("new_password=abc123", "new_password=<redacted>"),
      beyond(R"({"pairingCode":"abc123","deviceName":"Pad"})", R"({"pairingCode":"<redacted>","deviceName":"Pad"})",
             R"({"deviceName":"Pad","pairingCode":"<redacted>"})"),
      beyond("pairing_code=abc123", "pairing_code=<redacted>"),
      beyond("ftp://user:abc123@host/x", "ftp://host/x"),
      beyond(R"(Authorization: Bearer "abc123")", R"(Authorization: Bearer "<redacted>")"),
      beyond("Set-Cookie: abc123; Path=/", "Set-Cookie: <redacted>; Path=/"),
      beyond("https://h/p?note=a b&code=abc123", "https://h/p?note=a b&code=<redacted>"),
      beyond("pass%77ord=abc123", "pass%77ord=<redacted>"),
      // Ordinary texts.
      ordinary("Basic information about the host"),
      ordinary("Basic mode is on"),
      ordinary("The bearer of this message may pair"),
      ordinary("Bearer tokens are issued at pairing"),
      ordinary("Invalid token: mismatch"),
      ordinary(R"({"tokenCount":5})"),
      ordinary(R"({"secretary":"Ann"})"),
      ordinary(R"({"passwordPolicy":{"minLength":8}})"),
      ordinary("Digest authentication failed"),
      ordinary("Missing cookie: sign in again"),
      ordinary("All 2 host endpoint attempts failed for http. Last tried https://127.0.0.1:21733/: Connection refused"),
      ordinary(R"({"error":"pairing_required"})"),
      ordinary("The key is in the lock"),
      ordinary("Session expired, pair again"),
      ordinary("auth_mode=pin"),
      ordinary("codec=h264&fps=30"),
      ordinary("https://h:4280/v1/host?mode=fast&name=Mac"),
      ordinary("Use the token from Settings"),
      ordinary(R"({"error":"denied","mode":"fast"})"),
      ordinary(R"({"errorCode":"E42","statusCode":403})"),
      ordinary("Secret Service unavailable: org.freedesktop.secrets is not running"),
      ordinary("process failed with code: 137"),
      ordinary(R"({"code":404,"message":"Not found"})"),
      ordinary("password: must be at least 8 characters"),
      ordinary("key=value pairs"),
      ordinary("expected digest sha256=9f86d081 for the image"),
      ordinary(R"({"key":"settings.theme"})"),
  };
  return table;
}

std::string withBreaksShown(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = '?';
  }
  return text;
}

struct EntryPoint {
  std::string name;
  std::function<std::string(const std::string&)> keep;
  std::function<std::string(const Row&)> expected;
};

std::vector<EntryPoint> entryPoints() {
  const auto shown = [](const Row& row) { return withBreaksShown(row.shown); };
  return {
      {"responseBodyPreview", [](const std::string& text) { return responseBodyPreview(testing::bytesOf(text)); },
       [](const Row& row) { return withBreaksShown(row.preview.value_or(row.shown)); }},
      {"redactedFreeText", [](const std::string& text) { return redactedFreeText(text); },
       [](const Row& row) { return row.shown; }},
      {"redactedErrorDescription", [](const std::string& text) { return redactedErrorDescription(text); }, shown},
      {"errorDiagnostics", [](const std::string& text) { return errorDiagnostics(DomainError("D", 1, text)); },
       [](const Row& row) { return "error domain=D code=1 desc=" + withBreaksShown(row.shown); }},
      {"failover record",
       [](const std::string& text) {
         return detail::attemptFailure(testing::candidate("10.0.0.1"), "http", DomainError("D", 1, text), false, 0)
             .errorDescription;
       },
       shown},
  };
}

TEST(DiagnosticsRedactionTable, EveryEntryPointHidesEverySecretAndKeepsEveryOrdinaryText) {
  const auto points = entryPoints();
  std::map<Shape, int> total, leaking, damaged;
  std::vector<int> leaksAt(points.size()), damageAt(points.size());
  for (const auto& row : rows()) {
    const bool ordinaryText = row.shape == Shape::ordinary;
    ++total[row.shape];
    bool leaked = false, changed = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string kept = points[i].keep(row.text);
      EXPECT_EQ(kept, points[i].expected(row)) << points[i].name << " of: " << row.text;
      if (kept.find(kSecret) != std::string::npos) {
        leaked = true;
        ++leaksAt[i];
      }
      if (ordinaryText && kept != points[i].expected(row)) {
        changed = true;
        ++damageAt[i];
      }
    }
    leaking[row.shape] += leaked ? 1 : 0;
    damaged[row.shape] += changed ? 1 : 0;
  }
  std::cout << "redaction table: " << rows().size() << " rows; leaks: " << leaking[Shape::promised] << " of "
            << total[Shape::promised] << " promised shapes, " << leaking[Shape::beyond] << " of " << total[Shape::beyond]
            << " beyond them; damaged: " << damaged[Shape::ordinary] << " of " << total[Shape::ordinary]
            << " ordinary texts\n";
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::cout << "  " << points[i].name << ": " << leaksAt[i] << " leaks, " << damageAt[i] << " damaged\n";
  }
  EXPECT_EQ(total[Shape::promised], 109);
  EXPECT_EQ(total[Shape::beyond], 11);
  EXPECT_EQ(total[Shape::ordinary], 27);
  EXPECT_EQ(leaking[Shape::promised] + leaking[Shape::beyond], 0);
  EXPECT_EQ(damaged[Shape::ordinary], 0);
}

// The failover record and the error line redact texts that were redacted
// once already (an attempt's description inside the run's error).
TEST(DiagnosticsRedactionTable, RedactingTwiceChangesNothing) {
  for (const auto& row : rows()) EXPECT_EQ(redactedFreeText(row.shown), row.shown) << row.text;
}

}  // namespace
}  // namespace tessaran
