/*
 * Checks the discovery side of the models: domain normalization, undoing DNS-SD escapes in service
 * names, and the value types for found hosts and endpoints. The escape table carries most of the
 * detail, since escaped bytes may be UTF-8 or Latin-1 and the decoder has to tell them apart. The
 * remaining tests fix what counts as equal and how a host's id is put together.
 */
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/bonjour.h"
#include "models/host_endpoint.h"

namespace tessaran {
namespace {

TEST(TessaranBonjour, Constants) {
  EXPECT_EQ(TessaranBonjour::serviceType, "_tessaran._tcp");
  EXPECT_EQ(TessaranBonjour::domain, "local.");
  EXPECT_EQ(TessaranBonjour::wideAreaDomain, "tessaran.internal.");
  EXPECT_EQ(TessaranBonjour::browseDomains, (std::array<std::string_view, 2>{"local.", "tessaran.internal."}));
}

TEST(TessaranBonjour, NormalizedDomain) {
  // Absent and blank domains both become "local.". Any other text is trimmed, lower-cased beyond
  // ASCII as well, and given a final dot if it has none, so spellings of one domain compare equal.
  const struct {
    const char* name;
    std::optional<std::string_view> domain;
    std::string expected;
  } cases[] = {
      {"absent", std::nullopt, "local."},
      {"blank", " \t\n\u2028", "local."},
      {"LOCAL", "LOCAL", "local."},
      {"LOCAL.", "LOCAL.", "local."},
      {"padded local", "  local.  ", "local."},
      {"wide-area in mixed case without dot", "Tessaran.Internal", "tessaran.internal."},
      {"already normal", "tessaran.internal.", "tessaran.internal."},
      {"non-ASCII capitals lower-cased", "\u00c9COLE.example", "\u00e9cole.example."},
  };
  for (const auto& c : cases) EXPECT_EQ(TessaranBonjour::normalizedDomain(c.domain), c.expected) << c.name;
}

struct UnescapeCase {
  const char* name;
  // Views carry their length, which lets the zero byte row expect three characters with a nul in
  // the middle.
  std::string_view escaped;
  std::string_view expected;
};

TEST(BonjourEscapes, Unescape) {
  // An escape is a backslash and exactly three decimal digits up to 255, so \032 is a space;
  // anything else stays as written. Adjacent escapes form a run that is judged as a whole.
  // \195\169 is C3 A9, valid UTF-8 for é. In \233\032 the bytes E9 20 are not valid, so each
  // becomes the Latin-1 character of its value: é and a space. A literal character between escapes
  // ends the run.
  const UnescapeCase cases[] = {
      {"no backslash", "Studio Mac", "Studio Mac"},
      {"space between words", R"(Studio\032Mac)", "Studio Mac"},
      {"dot", R"(a\046b)", "a.b"},
      {"lone high byte is Latin-1", R"(Caf\233)", "Caf\u00e9"},
      {"above 255 stays", R"(a\256b)", R"(a\256b)"},
      {"two digits at the end stay", R"(ab\03)", R"(ab\03)"},
      {"non-digit among the three stays", R"(a\0x2b)", R"(a\0x2b)"},
      {"backslash before a letter stays", R"(a\.b)", R"(a\.b)"},
      {"second backslash starts an escape", R"(a\\032b)", R"(a\ b)"},
      {"zero byte", std::string_view("a\\000b"), std::string_view("a\0b", 3)},
      {"escape at the very end", R"(ab\032)", "ab "},
      {"literal UTF-8 is kept", "Caf\u00e9\\032M\u00e4c", "Caf\u00e9 M\u00e4c"},
      // DNS-SD escapes a UTF-8 name byte by byte; the run is one character.
      {"UTF-8 escaped byte by byte", R"(Caf\195\169)", "Caf\u00e9"},
      {"four-byte character", R"(\240\159\145\139 hi)", "\U0001F44B hi"},
      {"UTF-8 run next to a space escape", R"(Jos\195\169\032Mac)", "Jos\u00e9 Mac"},
      // Not valid UTF-8 as a whole: every byte of the run is one Latin-1 character.
      {"truncated UTF-8 falls back", R"(\195)", "\u00c3"},
      {"invalid run falls back byte by byte", R"(\233\032x)", "\u00e9 x"},
      {"overlong form is not UTF-8", R"(\192\160)", "\u00c0\u00a0"},
      {"encoded surrogate is not UTF-8", R"(\237\160\128)", "\u00ed\u00a0\u0080"},
      {"runs split by a literal are judged apart", R"(\195\169-\233)", "\u00e9-\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BonjourEscapes::unescape(c.escaped), c.expected) << c.name;
  }
}

TEST(DiscoveredHost, IdentityFromNameTypeDomainHostAndPort) {
  DiscoveredHost first("Mac", "_tessaran._tcp", "local.", "mac.local", 4280);
  DiscoveredHost second("Mac", "_tessaran._tcp", "local.", "mac.local", 4281);
  // The parts are joined as name, a dot, type, domain, host and port, with no separator after the
  // type. "_tcp" therefore runs straight into "local.", and the port follows the host directly.
  EXPECT_EQ(first.id, "Mac._tessaran._tcplocal.mac.local4280");
  EXPECT_NE(first.id, second.id);

  DiscoveredHost unresolved("Mac", "_tessaran._tcp", "local.");
  // Without host and port the id simply stops after the domain, so resolving a service gives it a
  // different id.
  EXPECT_EQ(unresolved.id, "Mac._tessaran._tcplocal.");
}

TEST(DiscoveredHost, EqualityCoversEveryFieldAndIdStaysFixed) {
  DiscoveredHost host("Mac", "_tessaran._tcp", "local.", "mac.local", 4280, "Studio", "mac.lan", "mac.ts.net",
                      "100.64.0.1", "fd7a::1", "https", 443, true, "AB:CD", "all");
  DiscoveredHost same = host;
  EXPECT_EQ(host, same);
  same.tlsEnabled = false;
  EXPECT_NE(host, same);

  // The id is derived once; changing a field later does not recompute it.
  DiscoveredHost moved = host;
  moved.port = 1;
  EXPECT_EQ(moved.id, host.id);
}

TEST(HostDiscoveryUpdate, EqualityComparesHostsAndError) {
  DiscoveredHost a("A", "_tessaran._tcp", "local.");
  DiscoveredHost b("B", "_tessaran._tcp", "local.");
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the commas.
  EXPECT_EQ((HostDiscoveryUpdate{{a, b}, std::nullopt}), (HostDiscoveryUpdate{{a, b}, std::nullopt}));
  // The same hosts in another order make a different update.
  EXPECT_NE((HostDiscoveryUpdate{{a, b}, std::nullopt}), (HostDiscoveryUpdate{{b, a}, std::nullopt}));
  EXPECT_NE((HostDiscoveryUpdate{{a}, std::nullopt}), (HostDiscoveryUpdate{{a}, "browse failed"}));
  EXPECT_EQ((HostDiscoveryUpdate{{}, "browse failed"}), (HostDiscoveryUpdate{{}, "browse failed"}));
}

TEST(HostEndpoint, SchemeTravelsAsExactLowerCaseText) {
  EXPECT_EQ(json::encode(HostEndpoint::Scheme::https), json::Json("https"));
  EXPECT_EQ(json::decode<HostEndpoint::Scheme>(json::Json("http")), HostEndpoint::Scheme::http);
  // Raw texts are matched without case folding, so capitals are an error and not another spelling
  // of https.
  EXPECT_THROW(json::decode<HostEndpoint::Scheme>(json::Json("HTTPS")), json::DecodingError);
}

TEST(HostEndpoint, HostComparesExactly) {
  HostEndpoint lower{.host = "mac.local", .port = 4280, .scheme = HostEndpoint::Scheme::https};
  HostEndpoint upper{.host = "MAC.local", .port = 4280, .scheme = HostEndpoint::Scheme::https};
  // DNS ignores case, but this comparison does not: code that wants the two spellings to match has
  // to normalize them first.
  EXPECT_NE(lower, upper);
  EXPECT_EQ(lower, (HostEndpoint{"mac.local", 4280, HostEndpoint::Scheme::https}));
}

}  // namespace
}  // namespace tessaran
