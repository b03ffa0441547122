/*
 * Drives request routing and token checks in memory: no test here starts the server or connects to
 * it. Router tests build a request, pass it to route() and compare the status and body of the
 * finished response. Authorization tests skip the route table and ask the server's routeContext()
 * directly, using tokens of clients paired inside the test. Both fixtures build their server
 * before the test body runs, so it must recognise clients paired, revoked or restricted after it
 * was made.
 */
#include <gtest/gtest.h>

#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "net/host_http_server_error.h"
#include "net/http_response.h"
#include "host_services/support/server_fixture.h"

namespace tessaran {
namespace {

using testing::ServerTest;

std::string routingText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class Router : public ServerTest {
 protected:
  HTTPResponse route(HTTPMethod method, std::string path, std::optional<std::string> token = std::nullopt) {
    HTTPRequest request{.method = method, .path = std::move(path)};
    // Without a token the header is absent altogether, not present and empty.
    if (token) request.headers["authorization"] = "Bearer " + *token;
    return run(server->route(std::move(request)));
  }

  std::shared_ptr<HostHTTPServer> server = makeServer(settings());
};

// Rows are filled by position, so the order of these fields must match the tables that use them.
struct RouteCase {
  const char* name;
  HTTPMethod method;
  std::string path;
  bool withToken;
  int status;
  std::string body;
};

// Matching comes before authorisation: "/" without a token is a 404, while "/v1/host" without one
// is a 401. The path is compared whole and a method's routes are its own, so "/v1/host?x=1" and a
// POST to "/v1/host" are 404 even with a valid token.
TEST_F(Router, TableOrderMethodGroupsAndAuthorization) {
  const auto token = pairClient();
  using enum HTTPMethod;
  const RouteCase cases[] = {
      {"open route", get, "/v1/protocol", false, 200, R"({"route":"protocol"})"},
      {"authorised route", get, "/v1/host", true, 200, R"({"route":"host"})"},
      {"authorised route without token", get, "/v1/host", false, 401, R"({"error":"unauthorized"})"},
      {"query is part of the path", get, "/v1/host?x=1", true, 404, R"({"error":"not_found"})"},
      {"trailing slash", get, "/v1/host/", true, 404, R"({"error":"not_found"})"},
      {"case-sensitive", get, "/V1/host", true, 404, R"({"error":"not_found"})"},
      {"prefix and suffix", get, "/v1/simulators/ABC/thumbnail", true, 200, R"({"route":"thumbnail"})"},
      {"prefix and suffix refused before the handler", get, "/v1/simulators/ABC/thumbnail", false, 401,
       R"({"error":"unauthorized"})"},
      {"another method's path", post, "/v1/host", true, 404, R"({"error":"not_found"})"},
      {"GET of a POST route", get, "/v1/pair", false, 404, R"({"error":"not_found"})"},
      {"POST route", post, "/v1/pair", false, 200, R"({"route":"pair"})"},
      {"prefix-only route", delete_, "/v1/sessions/XYZ", false, 200, R"({"route":"delete"})"},
      {"nothing", get, "/", false, 404, R"({"error":"not_found"})"},
  };
  for (const auto& c : cases) {
    // Wrapping the token gives the conditional the type optional<string>, to which nullopt
    // converts.
    auto response = route(c.method, c.path, c.withToken ? std::optional(token) : std::nullopt);
    EXPECT_EQ(response.status.code, c.status) << c.name;
    EXPECT_EQ(routingText(response.body), c.body) << c.name;
  }
}

// What a handler throws is answered: a request the caller got wrong keeps its
// 400, a fault of ours is a 500 that does not blame the caller, and is logged
// once with the route and what failed.
TEST_F(Router, AThrowingHandlerIsAnsweredByWhoseFaultItIs) {
  // logLines is the whole log expected for the row, so an empty list means that nothing may be
  // logged.
  struct ThrowCase {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::vector<std::string> logLines;
  };
  const ThrowCase cases[] = {
      {"runtime error", "/v1/simulators/A/throw", 500, R"({"error":"internal"})",
       {"route POST /v1/simulators/*/throw failed: handler failed"}},
      {"body that does not decode", "/v1/simulators/decoding/throw", 400, R"({"error":"bad_request"})", {}},
      {"request the reader refuses", "/v1/simulators/request/throw", 400, R"({"error":"bad_request"})", {}},
      {"response header we built wrong", "/v1/simulators/header/throw", 500, R"({"error":"internal"})",
       {"route POST /v1/simulators/*/throw failed: " +
        std::string(HostHTTPServerError(HostHTTPServerError::Case::invalidResponseHeader).what())}},
      {"something not an exception", "/v1/simulators/value/throw", 500, R"({"error":"internal"})",
       {"route POST /v1/simulators/*/throw failed: unknown error"}},
  };
  for (const auto& c : cases) {
    // The log outlives a row: without this, the first row's line would still be there for the
    // second, which expects none.
    testing::clearHTTPLogLines();
    // Declared outside the macro, which runs its statement in a block of its own.
    HTTPResponse response;
    ASSERT_NO_THROW(response = route(HTTPMethod::post, c.path)) << c.name;
    EXPECT_EQ(response.status.code, c.status) << c.name;
    EXPECT_EQ(response.status.reason, c.status == 500 ? "Internal Server Error" : "Bad Request") << c.name;
    EXPECT_EQ(routingText(response.body), c.body) << c.name;
    // Exact equality also catches a fault logged twice.
    EXPECT_EQ(testing::httpLogLines(), c.logLines) << c.name;
  }
}

// No request carries a token or a body, so the status tells how far it got: 404 matched no route,
// 401 matched one that needs a token, 400 came from the handler itself.
TEST_F(Router, StandardTableRoutesByMethodAndWholePath) {
  // The fixture's own server keeps its test routes; this second one differs from it in the route
  // table alone.
  auto standard = makeServer([this] {
    auto s = settings();
    s.routes = HostRoutes::standardRoutes();
    return s;
  }());
  auto status = [&](HTTPMethod method, std::string path) {
    return run(standard->route(HTTPRequest{.method = method, .path = std::move(path)})).status.code;
  };
  EXPECT_EQ(status(HTTPMethod::get, "/v1/protocol"), 200);
  EXPECT_EQ(status(HTTPMethod::get, "/v1/host"), 401);  // authorised by the table, before the handler
  EXPECT_EQ(status(HTTPMethod::get, "/v1/simulators"), 401);
  EXPECT_EQ(status(HTTPMethod::get, "/v1/simulators/A/thumbnail"), 401);
  EXPECT_EQ(status(HTTPMethod::post, "/v1/pair"), 400);  // reached the handler: no body
  EXPECT_EQ(status(HTTPMethod::get, "/v1/pair"), 404);
  EXPECT_EQ(status(HTTPMethod::post, "/v1/protocol"), 404);
  EXPECT_EQ(status(HTTPMethod::get, "/v1/protocol?x=1"), 404);
  // An empty id matches neither the list, which has no trailing slash, nor the thumbnail route,
  // which needs its suffix.
  EXPECT_EQ(status(HTTPMethod::get, "/v1/simulators/"), 404);
}

class Authorization : public ServerTest {
 protected:
  std::shared_ptr<HostHTTPServer> server = makeServer(settings());
};

TEST_F(Authorization, TokensArePairedClientsOnly) {
  const auto token = pairClient();
  auto request = [](std::string header) {
    // Capitalised here but lower case in Router::route: the header must be found either way.
    return HTTPRequest{.method = HTTPMethod::get, .path = "/v1/host", .headers = {{"Authorization", header}}};
  };
  EXPECT_TRUE(run(server->routeContext().authorize(request("Bearer " + token))));
  // The scheme's case and extra spaces around the token do not matter, but the scheme itself must
  // be there, as the next check shows.
  EXPECT_TRUE(run(server->routeContext().authorize(request("bearer  " + token + "  "))));
  EXPECT_FALSE(run(server->routeContext().authorize(request(token))));
  EXPECT_FALSE(run(server->routeContext().authorize(request("Bearer " + token + "x"))));
  // As long as a real token, so its length cannot be what gets it refused.
  EXPECT_FALSE(run(server->routeContext().authorize(request("Bearer " + std::string(token.size(), 'A')))));
  EXPECT_FALSE(run(server->routeContext().authorize(HTTPRequest{.method = HTTPMethod::get, .path = "/v1/host"})));
  // The same header passed above, so a refusal now shows that an earlier success is not
  // remembered.
  run(pairing->revoke(clientID(token)));
  EXPECT_FALSE(run(server->routeContext().authorize(request("Bearer " + token))));
}

// These calls take the bare token, without "Bearer ", and ignore white space around it.
TEST_F(Authorization, StreamAndControlFollowRolesAndSimulatorSwitches) {
  const auto viewer = pairClient(HostClientRole::viewer);
  const auto controller = pairClient(HostClientRole::controller);
  EXPECT_TRUE(run(server->routeContext().authorizeStream(viewer, "SIM")));
  EXPECT_FALSE(run(server->routeContext().authorizeControl(viewer, "SIM")));
  EXPECT_TRUE(run(server->routeContext().authorizeControl(" " + controller + "\n", "SIM")));
  EXPECT_FALSE(run(server->routeContext().authorizeControl(std::nullopt, "SIM")));
  EXPECT_FALSE(run(server->routeContext().authorizeStream("not a token", "SIM")));

  // The switches belong to one simulator and override the role. The controller had control of
  // "SIM" a moment ago and still has it of "OTHER", so the refusals come from the switch, not the
  // token.
  run(pairing->setSimulatorAccess(HostSimulatorAccess{.streamAllowed = false, .controlAllowed = false}, "SIM"));
  EXPECT_FALSE(run(server->routeContext().authorizeStream(controller, "SIM")));
  EXPECT_FALSE(run(server->routeContext().authorizeControl(controller, "SIM")));
  EXPECT_TRUE(run(server->routeContext().authorizeControl(controller, "OTHER")));
}

TEST_F(Authorization, SessionsBelongToTheirOwnerAndToAdministrators) {
  const auto owner = pairClient();
  const auto other = pairClient();
  const auto admin = pairClient(HostClientRole::admin);
  // The session records its owner by client id, not by token.
  auto stream = run(registry->registerStream("SIM", "webrtc", clientID(owner)));

  // No response means access is granted; otherwise the response is the refusal, reduced here to
  // its status and body.
  auto refusal = [&](std::optional<std::string> token, std::string id) {
    auto response = run(server->routeContext().authorizeSession(std::move(token), std::move(id)));
    return response ? std::optional(std::pair(response->status.code, routingText(response->body))) : std::nullopt;
  };
  EXPECT_EQ(refusal(owner, stream.id), std::nullopt);
  EXPECT_EQ(refusal(admin, stream.id), std::nullopt);
  // This client was paired with the same default role as the owner, so ownership is all that
  // separates them.
  EXPECT_EQ(refusal(other, stream.id), std::pair(403, std::string(R"({"error":"forbidden"})")));
  EXPECT_EQ(refusal(std::nullopt, stream.id), std::pair(401, std::string(R"({"error":"unauthorized"})")));
  EXPECT_EQ(refusal("bad token!", stream.id), std::pair(401, std::string(R"({"error":"unauthorized"})")));
  // Asked as the administrator, whom ownership does not stop, so the 404 is due to the unknown id
  // alone.
  EXPECT_EQ(refusal(admin, "NO-SUCH-SESSION"), std::pair(404, std::string(R"({"error":"not_found"})")));
}

}  // namespace
}  // namespace tessaran
