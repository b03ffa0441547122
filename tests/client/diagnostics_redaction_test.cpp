// What the client keeps of answers, URLs and errors: bounded, neutral, and
// without the credentials they carried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "client/diagnostics_redaction.h"
#include "client/domain_error.h"
#include "support/endpoint_test_support.h"

namespace tessaran {
namespace {

using testing::bytesOf;

struct PreviewRow {
  std::string name;
  std::string body;
  std::string preview;
};

TEST(ResponseBodyPreview, RedactsBeforeItCuts) {
  const std::string longFiller(1100, 'x');
  const std::vector<PreviewRow> rows{
      {"empty", "", ""},
      {"JSON sorted, sensitive values of any type", R"({"z":1,"error":"denied","token":{"a":1},"list":[{"apiKey":5}]})",
       R"({"error":"denied","list":[{"apiKey":"<redacted>"}],"token":"<redacted>","z":1})"},
      {"JSON string under an ordinary key", R"({"message":"retry with token=abc123&x=1"})",
       R"({"message":"retry with token=<redacted>&x=1"})"},
      {"header line keeps only the scheme", "Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"scheme alone", "invalid bearer abc.def-ghi", "invalid bearer <redacted>"},
      {"query style pair", "token=abc&mode=fast", "token=<redacted>&mode=fast"},
      {"quoted pair keeps its quotes", R"(error "password": "hunter2", more)", R"(error "password": "<redacted>", more)"},
      {"long JSON past the old cut",
       R"({"filler":")" + longFiller + R"(","authToken":"s3cr3t"})",
       std::string(R"({"authToken":"<redacted>","filler":")") + std::string(256 - 36, 'x') + "..."},
      {"JSON cut short still hides quoted keys", R"({"deviceToken":"s3cr3t","n":)", R"({"deviceToken":"<redacted>","n":)"},
      {"JSON cut short, a key only the key test knows", R"({"sessionToken":"abc123","error":"denied")",
       R"({"sessionToken":"<redacted>","error":"denied")"},
      {"a whole character at the end stays", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"controls neutralised", "bad\x01line\n", "bad?line?"},
      {"a credential in a key, as in free text", R"({"Authorization: Bearer abc123":"denied"})",
       R"({"Authorization: Bearer <redacted>":"<redacted>"})"},
      {"a credential in an ordinary key", R"({"retry with Basic dXNlcjpwdw==":{"n":1}})",
       R"({"retry with Basic <redacted>":{"n":1}})"},
      {"a cut four-byte sequence at the end is dropped", "ok \xF0\x9F\x98", "ok "},
      {"a link in a JSON string keeps no query secret",
       R"({"error":"denied","link":"https://127.0.0.1:24280/pair?code=abc123&name=x"})",
       R"({"error":"denied","link":"https:\/\/127.0.0.1:24280\/pair?code=<redacted>&name=x"})"},
      {"a signature in a link", R"({"next":"https://h:1/p?X-Amz-Signature=abc123"})",
       R"({"next":"https:\/\/h:1\/p?X-Amz-Signature=<redacted>"})"},
      {"a link in free text", "see https://u:pw@h:1/p?code=abc123&mode=x#f now",
       "see https://h:1/p?code=<redacted>&mode=x now"},
      {"a link in JSON cut short", R"({"next":"https://h:1/p?sig=abc123","n":)",
       R"({"next":"https://h:1/p?sig=<redacted>","n":)"},
      {"a cookie line loses every value", "Cookie: session=abc123; token=xyz\nnext",
       "Cookie: session=<redacted>; token=<redacted>?next"},
      {"a set-cookie line keeps its attributes", "Set-Cookie: sessionid=abc123; Path=/; HttpOnly",
       "Set-Cookie: sessionid=<redacted>; Path=/; HttpOnly"},
      {"an echoed cookie header in JSON", R"({"headers":{"Cookie":"session=abc123","Accept":"*/*"}})",
       R"({"headers":{"Accept":"*\/*","Cookie":"<redacted>"}})"},
      {"a digest credential loses its parameters", R"(Authorization: Digest username="u", response="abc123", nc=1 then)",
       "Authorization: Digest <redacted> then"},
      {"session ids and JWTs", "sessionid=abc123 session_id: abc123 jwt=eyJ.abc", "sessionid=<redacted> session_id: <redacted> jwt=<redacted>"},
      {"a query separated by semicolons", "retry /p?mode=a;token=abc123;n=1", "retry /p?mode=a;token=<redacted>;n=1"},
  };
  for (const auto& row : rows) EXPECT_EQ(responseBodyPreview(bytesOf(row.body)), row.preview) << row.name;
}

// Keys come from the network as much as values do.
TEST(RedactJSON, KeysGetTheFreeTextRulesAndValuesTheKeyRules) {
  struct Row {
    std::string name;
    std::string text;
    std::optional<std::string> redacted;
  };
  const std::vector<Row> rows{
      {"ordinary keys and values stay", R"({"b":[1,"x"],"a":{"mode":"fast"}})", R"({"a":{"mode":"fast"},"b":[1,"x"]})"},
      {"sensitive key, value of any type", R"({"deviceToken":{"a":1},"secret":[1]})",
       R"({"deviceToken":"<redacted>","secret":"<redacted>"})"},
      {"scheme credential in a key", R"({"Authorization: Bearer abc123":"denied"})",
       R"({"Authorization: Bearer <redacted>":"<redacted>"})"},
      {"key nested in an array", R"([{"invalid bearer abc.def":1}])", R"([{"invalid bearer <redacted>":1}])"},
      {"quoted pair in a key", R"({"x \"password\": \"hunter2\"":0})", R"({"x \"password\": \"<redacted>\"":"<redacted>"})"},
      {"keys alike once redacted keep the first", R"({"token=b":2,"token=a":1})", R"({"token=<redacted>":"<redacted>"})"},
      {"not an object or array", R"("token=abc")", std::nullopt},
      {"not JSON", "token=abc", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(redactJSONText(row.text), row.redacted) << row.name;
    if (!row.redacted) continue;
    EXPECT_EQ(json::serialize(redactJSONValue(json::Json::parse(row.text))), *row.redacted) << row.name;
  }
}

TEST(ResponseBodyPreview, NonUTF8NamesTheWholeSize) {
  std::vector<std::uint8_t> body(2048, 0xFF);
  EXPECT_EQ(responseBodyPreview(body), "<non-utf8 2048B>");
}

// The preview neutralises a long body chunk by chunk: a chunk that ended
// inside a sequence would leave a C1 control (U+0085, two bytes) split in
// two and shown raw. One character of 2,048 scalars puts the control right
// on the first chunk's edge.
TEST(ResponseBodyPreview, AControlAcrossTheChunkEdgeIsStillNeutralised) {
  std::string marks;
  for (int i = 0; i < 2047; ++i) marks += "\u0301";
  EXPECT_EQ(responseBodyPreview(bytesOf("a" + marks + "\xC2\x85" "b")), "a" + marks + "?b");
}

TEST(ResponseBodyPreview, LongPreviewEndsAfterExactly256Characters) {
  const auto preview = responseBodyPreview(bytesOf(std::string(300, 'a')));
  EXPECT_EQ(preview, std::string(256, 'a') + "...");
}

// One judgement for JSON keys, query names, headers and names in text: by
// the name's last word, or the whole name of a session cookie.
TEST(SensitiveNames, JudgedByTheirWords) {
  for (const auto* name : {"deviceToken", "X-Api-Key", "client-secret", "credentials", "authToken", "sessionid",
                           "session_id", "session-id", "jwt", "Set-Cookie", "token", "sig", "X-Amz-Signature", "key",
                           "signature", "credential", "turnCredential", "code", "cookie", "x_auth_token", "pairingCode",
                           "pairing_code", "JSESSIONID", "PHPSESSID", "new_password", "APIKey", "token2", "pass%77ord"}) {
    EXPECT_TRUE(isSensitiveName(name)) << name;
  }
  for (const auto* name : {"auth_mode", "mode", "name", "fp", "codec", "tokenCount", "passwordPolicy", "secretary",
                           "token_type", "errorCode", "statusCode", "keyCode", "publicKey", "keyboard", "2"}) {
    EXPECT_FALSE(isSensitiveName(name)) << name;
  }
}

TEST(RedactedURL, ShowsNeitherCredentialsNorSecretsOfTheQuery) {
  struct Row {
    std::string url;
    std::string shown;
  };
  std::string many = "https://h/p?";
  for (int i = 0; i < 25; ++i) many += (i ? "&" : "") + std::string("a") + std::to_string(i) + "=1";
  const std::vector<Row> rows{
      {"https://user:pw@mac.local:4280/v1/host#frag", "https://mac.local:4280/v1/host"},
      {"https://[fe80::1]:4280", "https://[fe80::1]:4280/"},
      {"https://h/p?token=abc&mode=m&sig=s", "https://h/p?token=<redacted>&mode=m&sig=<redacted>"},
      {"http://192.168.1.2:4280/pair?code=123456&name=Mac&fp=ab", "http://192.168.1.2:4280/pair?code=<redacted>&name=Mac&fp=ab"},
      {"https://h/p?flag", "https://h/p?flag"},
      {"https://h/p?", "https://h/p?<redacted>"},
      {"https://h/p?mode=a;token=abc&jwt=j;n=1", "https://h/p?mode=a&token=<redacted>&jwt=<redacted>&n=1"},
      {"https://h/cb?next=https%3A%2F%2Fh%2Fp%3Fcode%3Dabc%26x%3D1&m=token%3Dabc",
       "https://h/cb?next=https://h/p?code=<redacted>&x=1&m=token=<redacted>"},
  };
  for (const auto& row : rows) EXPECT_EQ(redactedURL(URL::parse(row.url)), row.shown) << row.url;
  const auto shown = redactedURL(URL::parse(many));
  EXPECT_TRUE(shown.ends_with("&a19=1&...")) << shown;
  EXPECT_EQ(redactedURL(std::nullopt), "-");
}

TEST(ErrorDiagnostics, RedactsLinksAndNamesTheUnderlyingError) {
  DomainError error("NSURLErrorDomain", -1004, "failed at https://h:1/x?token=abc now",
                    std::make_shared<DomainError>(posixError(ECONNREFUSED)));
  EXPECT_EQ(errorDiagnostics(error, URL::parse("https://h:1/v1/host?key=k")),
            "error domain=NSURLErrorDomain code=-1004 desc=failed at https://h:1/x?token=<redacted> now underlying=NSPOSIXErrorDomain:" +
                std::to_string(ECONNREFUSED) + " url=https://h:1/v1/host?key=<redacted>");
  DomainError plain("D", 1, "plain");
  EXPECT_EQ(errorDiagnostics(plain), "error domain=D code=1 desc=plain");
  const DomainError attempts("TessaranClient", 1, "All 2 host endpoint attempts failed for http. Last tried https://127.0.0.1:21733: Connection refused");
  EXPECT_EQ(errorDiagnostics(attempts),
            "error domain=TessaranClient code=1 desc=All 2 host endpoint attempts failed for http. Last tried "
            "https://127.0.0.1:21733/: Connection refused");
  const DomainError said("D", 2, "All 2 host endpoint attempts failed for http. Last tried https://127.0.0.1:21733: token=abc123");
  EXPECT_EQ(errorDiagnostics(said),
            "error domain=D code=2 desc=All 2 host endpoint attempts failed for http. Last tried "
            "https://127.0.0.1:21733/: token=<redacted>");
}

// What the text's structure says beyond the shapes of the table: JSON in a
// JSON string or quoted once more in a message, escapes written again only
// where a string changed, a string that a ":" follows read as a key
// anywhere, a header's parameters that are no credential, names in prose
// judged with the word before them.
TEST(RedactedFreeText, ReadsTheTextsStructure) {
  struct Row {
    std::string text;
    std::string shown;
  };
  const std::vector<Row> rows{
      {R"({"body":"{\"token\":\"abc123\"}"})", R"({"body":"{\"token\":\"<redacted>\"}"})"},
      {R"({"a":"\ud83d\ude00 token=abc123","b":"\u00e9"})", "{\"a\":\"\xF0\x9F\x98\x80 token=<redacted>\",\"b\":\"\\u00e9\"}"},
      {R"({"a":"x" "password": "abc123"})", R"({"a":"x" "password": "<redacted>"})"},
      {R"(server said: {\"token\":\"abc123\"})", R"(server said: {\"token\":\"<redacted>\"})"},
      {R"({"token":Bearer abc123, "n":1})", R"({"token":"<redacted>"})"},
      {R"(WWW-Authenticate: Bearer realm="api", error="invalid_token")",
       R"(WWW-Authenticate: Bearer realm="api", error="invalid_token")"},
      {"Set-Cookie: id=a3fWa; Max-Age=2592000, theme=dark; Path=/",
       "Set-Cookie: id=<redacted>; Max-Age=2592000, theme=<redacted>; Path=/"},
      {"HTTP status code: 503", "HTTP status code: 503"},
      {"Request failed: error code=-1004", "Request failed: error code=-1004"},
      {"session id: abc123", "session id: <redacted>"},
      {"Bad refresh token: abc123", "Bad refresh token: <redacted>"},
      // A code is a status only while it is shorter than a pairing code.
      {"code: 123456", "code: <redacted>"},
      {"pin code: 1234, verificationCode=48213", "pin code: <redacted>, verificationCode=<redacted>"},
      {R"({"pairingCode":"123456","code":-1004})", R"({"pairingCode":"<redacted>","code":-1004})"},
      {"retried token 2 of 3", "retried token 2 of 3"},
      // A key alone stays when it names something, not when it looks like a credential.
      {"key=abc123 beside key=value", "key=<redacted> beside key=value"},
      {R"({"key":"settings.theme","apiKey":"settings"})", R"({"key":"settings.theme","apiKey":"<redacted>"})"},
      // A header's value is prose only when more words follow it.
      {"password: hunter\npassword: too short", "password: <redacted>\npassword: too short"},
  };
  for (const auto& row : rows) EXPECT_EQ(redactedFreeText(row.text), row.shown) << row.text;
}

// A long description is read as far as the client keeps a failed body (64
// KiB), as a text cut short: a value the cut runs through is hidden even
// when what is left of it reads as a word, and the description says it was
// cut. Here a hidden value collapses the first 64 KiB, so the cut shows.
TEST(RedactedErrorDescription, ReadsALongDescriptionAsATextCutShort) {
  struct Row {
    std::string tail;
    std::size_t kept;  // bytes of the tail before the cut
    std::string shown;
  };
  const std::vector<Row> rows{
      {"Bearer Ab9XqLongCredential", 9, "Bearer <redacted>..."},
      {"token: mismatch", 9, "token: <redacted>..."},
      {"see https://u:1234@h/x", 16, "see <redacted>..."},
      {"said hello world", 10, "said hello..."},
  };
  for (const auto& row : rows) {
    const std::size_t filler = 65536 - row.kept - std::string_view(R"({"secret":""} )").size();
    const std::string description = R"({"secret":")" + std::string(filler, 'x') + R"("} )" + row.tail;
    EXPECT_EQ(redactedErrorDescription(description), R"({"secret":"<redacted>"} )" + row.shown) << row.tail;
  }
}

// A link's query value is shown cut to 80 characters: a credential the cut
// runs through is hidden, though what is left of it reads as a word.
TEST(RedactedURL, HidesACredentialTheCutRunsThrough) {
  const std::string note = std::string(62, 'x') + "%20Bearer%20AbcdefgHij9Xq";  // cut after "Abcdefg"
  EXPECT_EQ(redactedURL(URL::parse("https://h/p?note=" + note)),
            "https://h/p?note=" + std::string(62, 'x') + " Bearer <redacted>...");
}

// A sensitive key's value goes whole however deep it nests (a comma deep
// inside ended the old guess at it), and depth costs the tokenizer no
// stack: a key under thousands of objects is still read, whole or cut short.
TEST(RedactedFreeText, HidesASensitiveValueWholeAtAnyDepth) {
  const std::string deepList = std::string(5000, '[') + R"("x","abc123")" + std::string(5000, ']');
  const std::string whole = R"({"credentials":)" + deepList + "}";
  EXPECT_EQ(redactedFreeText(whole), R"({"credentials":"<redacted>"})");
  EXPECT_EQ(redactedFreeText(whole.substr(0, whole.size() - 2600)), R"({"credentials":"<redacted>")");
  EXPECT_EQ(responseBodyPreview(bytesOf(whole)), R"({"credentials":"<redacted>"})");
  std::string open, close;
  for (int i = 0; i < 5000; ++i) {
    open += R"({"a":)";
    close += "}";
  }
  const std::string nested = open + R"({"token":"abc123"})" + close;
  EXPECT_NE(redactedFreeText(nested).find(R"({"token":"<redacted>"})"), std::string::npos);
  EXPECT_EQ(responseBodyPreview(bytesOf(nested)).find("abc123"), std::string::npos);
}

// Punctuation after a link belongs to the sentence; the link keeps what
// holds no secret.
TEST(RedactedErrorDescription, ShowsEachLinkWithoutItsSecrets) {
  struct Row {
    std::string description;
    std::string shown;
  };
  const std::vector<Row> rows{
      {"Last tried https://127.0.0.1:21733: refused", "Last tried https://127.0.0.1:21733/: refused"},
      {"Last tried https://u:pw@[fe80::1]:4280/v1/host?token=abc&mode=m#f: refused",
       "Last tried https://[fe80::1]:4280/v1/host?token=<redacted>&mode=m: refused"},
      {"(see wss://h:1/v1/sessions/S/signal?sig=s).", "(see wss://h:1/v1/sessions/S/signal?sig=<redacted>)."},
      {"at https://h/wiki/A_(b), then http://h:80/x?key=k;", "at https://h/wiki/A_(b), then http://h:80/x?key=<redacted>;"},
      {"Is it https://h:1/x?", "Is it https://h:1/x?"},
      {"at https://h:1/x?token=%zz now", "at <redacted> now"},
      {"server said: Authorization: Bearer abc123", "server said: Authorization: Bearer <redacted>"},
      {"Last tried https://127.0.0.1:21733: token=abc123", "Last tried https://127.0.0.1:21733/: token=<redacted>"},
      {"echo Cookie: a=abc123; b=2\x01", "echo Cookie: a=<redacted>; b=<redacted>"},
  };
  for (const auto& row : rows) EXPECT_EQ(redactedErrorDescription(row.description), row.shown) << row.description;
}

}  // namespace
}  // namespace tessaran
