/*
 * Builds response values, serialises them and compares the output with literal text, so the status
 * line, the field order, the added framing fields and the blank line before the body are pinned
 * together. Table-driven tests cover the named statuses, the header names and values that must
 * make serialisation throw, and the text of each error case. Each response is a local value, so
 * the tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/host_http_server_error.h"
#include "net/http_response.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using testing::bytesOf;
using testing::textOf;

TEST(HTTPResponse, EmptyResponseGetsFramingFields) {
  // With nothing set, the status defaults to 200 and the body is empty, yet both framing fields
  // are still written, the length as an explicit 0.
  HTTPResponse response;
  EXPECT_EQ(textOf(response.serialized()),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(HTTPResponse, JsonErrorResponseBytes) {
  // Content-Length is counted from the body: {"error":"not_found"} is 21 bytes. The body follows
  // the blank line directly, with no line break after it.
  HTTPResponse response{.status = HTTPResponse::Status::notFound,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = bytesOf(R"({"error":"not_found"})")};
  EXPECT_EQ(textOf(response.serialized()),
            "HTTP/1.1 404 Not Found\r\n"
            "Connection: close\r\n"
            "Content-Length: 21\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            R"({"error":"not_found"})");
}

TEST(HTTPResponse, SwitchingProtocolsKeepsItsConnectionValue) {
  // A Connection value set by the builder wins over the default "close", without which the upgrade
  // would not be announced. The length field is added to a 101 as well, and the three given fields
  // come out sorted rather than in the order written here.
  HTTPResponse response{.status = HTTPResponse::Status::switchingProtocols,
                        .headers = {{"Upgrade", "websocket"},
                                    {"Connection", "Upgrade"},
                                    {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}};
  EXPECT_EQ(textOf(response.serialized()),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Content-Length: 0\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(HTTPResponse, BuilderLengthIsReplacedInItsOwnLetterCase) {
  // The two framing fields are treated differently: the builder's connection value stays, while
  // its length of 99 gives way to the real 5 bytes of "hello". Names are matched without regard to
  // case, so no second Content-Length appears beside the lower-case one.
  HTTPResponse response{.headers = {{"content-length", "99"}, {"connection", "keep-alive"}}, .body = bytesOf("hello")};
  EXPECT_EQ(textOf(response.serialized()),
            "HTTP/1.1 200 OK\r\n"
            "connection: keep-alive\r\n"
            "content-length: 5\r\n"
            "\r\n"
            "hello");
}

TEST(HTTPResponse, FieldsAreOrderedByLowerCasedNameThenExactName) {
  // A plain byte order would put "C" before "b", since capitals sort first in ASCII; comparing
  // lower-cased names gives A, b, C. "X-A" and "X-a" tie when lower-cased, so the exact name
  // decides and the capital goes first. The added framing fields are sorted in among the others,
  // not put in front.
  HTTPResponse response{.headers = {{"b", "2"}, {"A", "1"}, {"C", "3"}, {"X-a", "low"}, {"X-A", "up"}}};
  EXPECT_EQ(textOf(response.serialized()),
            "HTTP/1.1 200 OK\r\n"
            "A: 1\r\n"
            "b: 2\r\n"
            "C: 3\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "X-A: up\r\n"
            "X-a: low\r\n"
            "\r\n");
}

TEST(HTTPResponse, StatusMadeOnTheSpotWritesItsOwnReason) {
  // The status is a plain pair of code and reason, so a code without a named constant can be sent
  // too. Just the first line is compared, as the framing fields are checked above.
  HTTPResponse response{.status = {503, "Service Unavailable"}};
  EXPECT_THAT(textOf(response.serialized()), ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
}

TEST(HTTPResponse, NamedStatuses) {
  struct Case {
    const HTTPResponse::Status& status;
    int code;
    const char* reason;
  };
  for (const auto& c : {Case{HTTPResponse::Status::switchingProtocols, 101, "Switching Protocols"},
                        Case{HTTPResponse::Status::ok, 200, "OK"},
                        Case{HTTPResponse::Status::badRequest, 400, "Bad Request"},
                        Case{HTTPResponse::Status::unauthorized, 401, "Unauthorized"},
                        Case{HTTPResponse::Status::forbidden, 403, "Forbidden"},
                        Case{HTTPResponse::Status::notFound, 404, "Not Found"},
                        Case{HTTPResponse::Status::methodNotAllowed, 405, "Method Not Allowed"},
                        Case{HTTPResponse::Status::conflict, 409, "Conflict"},
                        Case{HTTPResponse::Status::internalServerError, 500, "Internal Server Error"}}) {
    EXPECT_EQ(c.status.code, c.code);
    EXPECT_EQ(c.status.reason, c.reason);
  }
}

// A header carrying a line break could end the head early or add a field the
// builder never meant (response splitting); NUL cuts the line for many peers.
TEST(HTTPResponse, RefusesLineBreaksAndNulInHeaderNamesAndValues) {
  struct Case {
    const char* name;
    // Strings with their own length, because the NUL rows need one: std::string("a\0b", 3) keeps
    // three bytes, while the bare literal would end after the "a".
    std::string field;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"CR in value", "Location", "/a\rSet-Cookie: x=1"},
      {"LF in value", "Location", "/a\nSet-Cookie: x=1"},
      {"CRLF in value", "Location", "/a\r\n\r\n<html>"},
      {"NUL in value", "X-Name", std::string("a\0b", 3)},
      {"CR in name", "X\rY", "1"},
      {"LF in name", "X\nY", "1"},
      {"NUL in name", std::string("X\0Y", 3), "1"},
  };
  for (const auto& c : cases) {
    HTTPResponse response{.headers = {{c.field, c.value}}};
    try {
      response.serialized();
      // Reached when serialising did not throw. ADD_FAILURE records the failure without leaving
      // the loop, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": serialised";
    } catch (const HostHTTPServerError& error) {
      EXPECT_EQ(error.errorCase(), HostHTTPServerError::Case::invalidResponseHeader) << c.name;
    }
  }
  // Tab is a control character too, but it is allowed inside a value; this guards against widening
  // the refusal to every control character.
  HTTPResponse withTab{.headers = {{"X-Tab", "a\tb"}}};
  EXPECT_NO_THROW(withTab.serialized());
}

TEST(HostHTTPServerError, Descriptions) {
  using Case = HostHTTPServerError::Case;
  const std::vector<std::pair<Case, std::string>> cases = {
      {Case::listenerUnavailable, "Server listener unavailable."},
      {Case::invalidPort, "Invalid server port."},
      {Case::requestTooLarge, "Request too large."},
      {Case::bodyTooLarge, "Request body too large."},
      {Case::invalidRequest, "Invalid request."},
      {Case::unauthorized, "Unauthorized request."},
      {Case::invalidTLSIdentity, "Invalid TLS identity. Delete Tessaran TLS files and restart the host."},
      {Case::requestTimedOut, "Request timed out."},
      {Case::invalidResponseHeader, "Invalid response header."},
  };
  for (const auto& [errorCase, text] : cases) {
    HostHTTPServerError error(errorCase);
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two character pointers would compare
    // addresses.
    EXPECT_STREQ(error.what(), text.c_str());
    EXPECT_EQ(error.errorDescription(), text);
  }
}

}  // namespace
}  // namespace tessaran
