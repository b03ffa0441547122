// The pure request checks (path parameters, bearer tokens, the JSON error
// answer) and the channel rows' matching.

#include "host_services/host_request_checks.h"

#include <gtest/gtest.h>

#include <map>

#include "host_services/host_http_routes.h"
#include "host_services/host_route_table.h"

namespace tessaran {
namespace {

// Runs tables of inputs through the pure checks that come before a host request is handled:
// cutting one parameter out of a path, taking a token from an authorization header, building the
// JSON error answer and matching a path to a channel row. No server or fixture takes part, so each
// result depends on its arguments alone. Refusals come back as nullopt, and the loops add the case
// name to the failure text. The channel tests read the standard rows themselves, so a change to
// that table shows up here.
std::string bodyText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct ParameterCase {
  const char* name;
  std::string path;
  std::optional<std::string> expected;
};

// Refusal is by the raw text: "%20" is not decoded first, and a query string spoils the suffix. A
// dot may stand inside a name, but "." and ".." are refused, so a parameter cannot act as a
// relative path step.
TEST(PathParameter, ExtractionAndValidation) {
  const std::string p = "/v1/simulators/";
  const std::string s = "/video";
  // Two rows sit on each side of the length limit, 128 and 129. In "overlap" the path of 20
  // characters both starts with the 15-character prefix and ends with the 6-character suffix,
  // because they share a slash; comparing only the two ends would accept it and leave a length of
  // -1.
  const ParameterCase cases[] = {
      {"udid", p + "ABC-123" + s, "ABC-123"},
      {"128 characters", p + std::string(128, 'a') + s, std::string(128, 'a')},
      {"129 characters", p + std::string(129, 'a') + s, std::nullopt},
      {"dot", p + "." + s, std::nullopt},
      {"dot dot", p + ".." + s, std::nullopt},
      {"inner dot", p + "a.b" + s, "a.b"},
      {"dash", p + "-" + s, "-"},
      {"underscore", p + "a_b" + s, "a_b"},
      {"empty", p + s, std::nullopt},
      {"overlap", "/v1/simulators/video", std::nullopt},
      {"slash inside", p + "a/b" + s, std::nullopt},
      {"percent escape", p + "a%20b" + s, std::nullopt},
      {"space", p + "a b" + s, std::nullopt},
      {"non-ASCII", p + "caf\xc3\xa9" + s, std::nullopt},
      {"control", p + "a\tb" + s, std::nullopt},
      {"wrong suffix", p + "abc/command", std::nullopt},
      {"wrong prefix", "/v1/sessions/abc/video", std::nullopt},
      {"query after suffix", p + "abc" + s + "?x=1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathParameter(c.path, p, s), c.expected) << c.name;
  }
}

struct TokenCase {
  const char* name;
  std::optional<std::string> header;
  std::optional<std::string> expected;
};

// The scheme word matches in any case and needs at least one space after it; a tab or nothing is
// refused. The limit of 256 counts the token alone, since the accepted header is 263 characters
// long.
TEST(BearerToken, ParsedFromTheAuthorizationHeader) {
  // Holds the punctuation a token may carry anywhere; "=" is left out because it is accepted only
  // at the end, as the two padding rows show.
  const std::string token = "abcDEF123-_.~+/";
  const TokenCase cases[] = {
      {"canonical", "Bearer " + token, token},
      {"lower-case word", "bearer " + token, token},
      {"capitals", "BEARER " + token, token},
      {"several spaces", "Bearer    " + token, token},
      {"surrounding white space", "  Bearer " + token + " \r\n", token},
      {"padding", "Bearer abc==", "abc=="},
      {"bare token", token, std::nullopt},
      {"word glued to token", "Bearer" + token, std::nullopt},
      {"tab instead of space", "Bearer\t" + token, std::nullopt},
      {"other scheme", "Basic " + token, std::nullopt},
      {"no token", "Bearer ", std::nullopt},
      {"space inside", "Bearer abc def", std::nullopt},
      {"padding inside", "Bearer ab=c", std::nullopt},
      {"non-ASCII", "Bearer t\xc3\xb6ken", std::nullopt},
      {"257 characters", "Bearer " + std::string(257, 'a'), std::nullopt},
      {"256 characters", "Bearer " + std::string(256, 'a'), std::string(256, 'a')},
      {"no header", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bearerToken(c.header), c.expected) << c.name;
  }
}

TEST(ErrorResponse, IsACompactJSONObjectWithOneMember) {
  auto response = errorResponse(HTTPResponse::Status::notFound, "not_found");
  EXPECT_EQ(response.status, HTTPResponse::Status::notFound);
  EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(bodyText(response.body), R"({"error":"not_found"})");
  // The serialized form adds Connection and Content-Length, which are not in the header map
  // checked above. The length is the body's: {"error":"not_found"} is 21 bytes.
  EXPECT_EQ(bodyText(response.serialized()),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 21\r\n"
            "Content-Type: application/json\r\n\r\n{\"error\":\"not_found\"}");
}

struct ChannelCase {
  const char* name;
  std::string path;
  // With nullopt no row may match, and the loop then skips the parameter and the access.
  std::optional<ChannelKind> kind;
  std::string parameter;
  // The default spares the rows that match nothing. A matching case that forgot its access would
  // fail, as no standard channel has this one.
  HostAccess access = HostAccess::paired;
};

TEST(ChannelRows, MatchByPathWithAValidParameter) {
  const auto rows = HostRoutes::standardChannels();
  const ChannelCase cases[] = {
      {"signaling", "/v1/sessions/S-1/signal", ChannelKind::signaling, "S-1", HostAccess::session},
      {"video", "/v1/simulators/SIM/video", ChannelKind::video, "SIM", HostAccess::stream},
      {"command", "/v1/simulators/SIM/command", ChannelKind::command, "SIM", HostAccess::control},
      {"invalid session id", "/v1/sessions/a%20b/signal", std::nullopt, ""},
      {"dot dot", "/v1/simulators/../video", std::nullopt, ""},
      {"no parameter", "/v1/simulators//video", std::nullopt, ""},
      {"slash inside", "/v1/simulators/a/b/video", std::nullopt, ""},
      {"query after the suffix", "/v1/simulators/SIM/video?x=1", std::nullopt, ""},
      {"trailing slash", "/v1/simulators/SIM/video/", std::nullopt, ""},
      {"case-sensitive", "/v1/simulators/SIM/Video", std::nullopt, ""},
      {"a route, not a channel", "/v1/simulators/SIM/thumbnail", std::nullopt, ""},
      {"signal under simulators", "/v1/simulators/SIM/signal", std::nullopt, ""},
      {"video under sessions", "/v1/sessions/S-1/video", std::nullopt, ""},
      {"nothing", "/", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto match = matchChannel(rows, c.path);
    // An assertion that stops the test, because the lines below dereference both optionals.
    ASSERT_EQ(match.has_value(), c.kind.has_value()) << c.name;
    if (!match) continue;
    EXPECT_EQ(match->row->kind, *c.kind) << c.name;
    EXPECT_EQ(match->parameter, c.parameter) << c.name;
    EXPECT_EQ(match->row->access, c.access) << c.name;
  }
}

TEST(ChannelRows, EveryChannelHasOneRowThatNeedsMoreThanATokenOfItsRight) {
  std::map<ChannelKind, int> rowsPerKind;
  for (const auto& row : HostRoutes::standardChannels()) {
    ++rowsPerKind[row.kind];
    // A channel's path carries a parameter between prefix and suffix, so an exact path could not
    // match it.
    EXPECT_FALSE(row.path.exact);
    EXPECT_NE(row.access, HostAccess::open);
    EXPECT_NE(row.access, HostAccess::paired);
  }
  // Comparing the whole map catches a missing kind, a second row for one kind and a kind not
  // listed here.
  EXPECT_EQ(rowsPerKind, (std::map<ChannelKind, int>{
                             {ChannelKind::signaling, 1}, {ChannelKind::video, 1}, {ChannelKind::command, 1}}));
}

}  // namespace
}  // namespace tessaran
