// The client's request bytes and response parser: framing by length, by
// chunks or by the end of the stream, the limits, and what is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "net/http_client_response.h"

namespace tessaran {
namespace {

using Case = HTTPResponseError::Case;

// The span only points into the string's buffer, so the string has to outlive it. A temporary such
// as the substr result in parse lasts until the end of the full expression, which covers the feed
// call.
std::span<const std::uint8_t> spanOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string bodyOf(const HTTPClientResponse& response) { return {response.body.begin(), response.body.end()}; }

// Feeds the text in pieces of `step` bytes (so every split point is tried
// across the rows), then the end of the stream when `ends` says so.
HTTPClientResponse parse(const std::string& text, std::size_t step, bool ends, HTTPResponseParser::Options options = {}) {
  HTTPResponseParser parser(options);
  // Stops at completion, so surplus bytes reach the parser only when they share a piece with the
  // end of the body. A step of 0 would never advance the offset.
  for (std::size_t offset = 0; offset < text.size() && !parser.complete(); offset += step) {
    parser.feed(spanOf(text.substr(offset, step)));
  }
  // Rows that pass false must complete from their framing alone, which the expectation below then
  // checks.
  if (ends) parser.finish();
  // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and this
  // function returns a response.
  EXPECT_TRUE(parser.complete());
  return parser.take();
}

struct Framed {
  std::string name;
  std::string wire;
  bool endsStream;
  int status;
  std::string body;
};

TEST(HTTPResponseParser, FramesBodiesAtEverySplit) {
  // In the chunked row, size 5 yields "hello", size 1 yields "!", and size 0 leads into the
  // trailer and the closing blank line, giving "hello!". The 204 row announces 9 bytes but sends
  // none, so it completes only if the status overrides the length.
  const std::vector<Framed> rows{
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"bytes after the body are ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA", false, 200, "hi"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: t\r\n\r\n", false,
       200, "hello!"},
      {"until the end of the stream", "HTTP/1.0 500 Oops\r\nX: y\r\n\r\nbroken", true, 500, "broken"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, ""},
      {"empty reason", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", false, 404, ""},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
  };
  for (const auto& row : rows) {
    // Step 1 parts each CR from its LF; 4096 exceeds every wire here and delivers the message in
    // one feed.
    for (std::size_t step : {1u, 3u, 7u, 4096u}) {
      const auto response = parse(row.wire, step, row.endsStream);
      EXPECT_EQ(response.status, row.status) << row.name << " step " << step;
      EXPECT_EQ(bodyOf(response), row.body) << row.name << " step " << step;
    }
  }
}

TEST(HTTPResponseParser, AHeadRequestsAnswerHasNoBody) {
  // No body bytes follow and the stream is not ended, so without headRequest the parser would
  // still be waiting for 40 bytes.
  const auto response = parse("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", 64, false, {.headRequest = true});
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(response.header("content-length"), "40");
}

struct Refused {
  std::string name;
  std::string wire;
  Case error;
};

TEST(HTTPResponseParser, RefusesWhatItCannotFrameSafely) {
  // Two equal lengths are refused just like conflicting ones. In the chunk row, size 1 consumes
  // "x" and "y" then stands where CR belongs. The last row announces 16 MiB plus one byte and
  // sends none, so the refusal must come from the number itself; waiting for the body would end as
  // truncated instead.
  const std::vector<Refused> rows{
      {"not HTTP", "HTTP/2 200 OK\r\n\r\n", Case::malformedResponse},
      {"status out of range", "HTTP/1.1 099 Low\r\n\r\n", Case::malformedResponse},
      {"interim answer", "HTTP/1.1 100 Continue\r\n\r\n", Case::malformedResponse},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", Case::malformedResponse},
      {"length and chunks", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", Case::malformedResponse},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", Case::malformedResponse},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", Case::malformedResponse},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", Case::malformedResponse},
      {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", Case::malformedResponse},
      {"bare LF inside a value", "HTTP/1.1 200 OK\r\nX: a\nContent-Length: 0\r\n\r\n", Case::malformedResponse},
      {"VT ending a value", "HTTP/1.1 200 OK\r\nX: a\v\r\nContent-Length: 0\r\n\r\n", Case::malformedResponse},
      {"NEL opening a value", "HTTP/1.1 200 OK\r\nX:\u0085a\r\nContent-Length: 0\r\n\r\n", Case::malformedResponse},
      {"LINE SEPARATOR inside a value", "HTTP/1.1 200 OK\r\nX: a\u2028b\r\nContent-Length: 0\r\n\r\n",
       Case::malformedResponse},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Case::malformedResponse},
      {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy", Case::malformedResponse},
      {"2xx body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", Case::bodyTooLarge},
  };
  for (const auto& row : rows) {
    HTTPResponseParser parser;
    try {
      parser.feed(spanOf(row.wire));
      // Kept inside the try with feed, so a row passes whichever of the two calls raises the
      // expected case.
      parser.finish();
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const HTTPResponseError& error) {
      EXPECT_EQ(error.errorCase(), row.error) << row.name;
    }
  }
}

TEST(HTTPResponseParser, AStreamEndingInsideAFramedBodyIsTruncated) {
  // The cuts fall after 3 of 5 body bytes, inside a header name, and after 2 of 5 chunk bytes.
  for (const std::string wire : {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "HTTP/1.1 200 OK\r\nContent",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"}) {
    HTTPResponseParser parser;
    // Outside the try on purpose: an incomplete message is no error until finish says that nothing
    // more will come.
    parser.feed(spanOf(wire));
    try {
      parser.finish();
      ADD_FAILURE() << wire;
    } catch (const HTTPResponseError& error) {
      EXPECT_EQ(error.errorCase(), Case::truncated);
    }
  }
}

TEST(HTTPResponseParser, KeepsOnlyTheStartOfAFailedAnswersBody) {
  const std::string big(70000, 'x');
  // Unlike an oversized 2xx body, this one is read to its end without an error, and only the part
  // beyond the kept limit is dropped.
  const auto response = parse("HTTP/1.1 500 Error\r\nContent-Length: 70000\r\n\r\n" + big, 4096, false);
  EXPECT_EQ(response.body.size(), HTTPResponseLimits::maxKeptErrorBody);
  EXPECT_TRUE(response.bodyTruncated);
}

TEST(HTTPResponseParser, HeadBeyond64KiBIsRefused) {
  HTTPResponseParser parser;
  // The header line is never terminated, so the limit has to apply to a head still being
  // collected, within feed.
  const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
  try {
    parser.feed(spanOf(head));
    FAIL();
  } catch (const HTTPResponseError& error) {
    EXPECT_EQ(error.errorCase(), Case::headTooLarge);
  }
}

TEST(HTTPResponseParser, RepeatedOrdinaryFieldsAreJoined) {
  // The names differ only in case, yet count as one field whose values join in arrival order.
  const auto response = parse("HTTP/1.1 200 OK\r\nVary: a\r\nvary: b\r\nContent-Length: 0\r\n\r\n", 100, false);
  EXPECT_EQ(response.header("VARY"), "a, b");
}

TEST(HTTPClientRequest, WritesFramingThenTheCallersFields) {
  HTTPClientRequest request{.method = "DELETE", .target = "/v1/sessions/S1", .host = "[::1]:4280",
                            .headers = {{"Authorization", "Bearer t"}}};
  const auto bytes = request.serialized();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "DELETE /v1/sessions/S1 HTTP/1.1\r\nHost: [::1]:4280\r\nConnection: close\r\nAuthorization: Bearer t\r\n\r\n");
  // Written as is, the CRLF would end field X and start a second header line.
  request.headers = {{"X", "a\r\nInjected: 1"}};
  EXPECT_THROW(request.serialized(), HTTPResponseError);
  // Clearing the headers leaves the target as the only possible cause of the next throw.
  request.headers = {};
  // A space would split the request line into four parts instead of three.
  request.target = "/a b";
  EXPECT_THROW(request.serialized(), HTTPResponseError);
}

}  // namespace
}  // namespace tessaran
