#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "net/host_http_server_error.h"
#include "net/http_io.h"
#include "net/memory_stream.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::ManualSleeper;
using testing::runToCompletion;
using testing::settle;
using testing::spawn;
using testing::textOf;
using ErrorCase = HostHTTPServerError::Case;

// A server-side connection fed by a test acting as the client, on a manual clock.
class RequestReading : public ::testing::Test {
 protected:
  void sendFromClient(std::string_view bytes, bool end = false) {
    runToCompletion(io, pipe.client.send(bytesOf(bytes), end));
  }
  // On the reading task's own deadline, on the manual clock.
  std::shared_ptr<testing::Task<HTTPRequest>> startReading() {
    deadline.emplace(io.get_executor(), clock.function());
    return spawn(io, readRequest(pipe.server, {.deadline = &*deadline}), deadline->slot());
  }
  HTTPRequest read(std::string_view bytes, bool end = false) {
    auto task = startReading();
    sendFromClient(bytes, end);
    settle(io);
    return task->get();
  }
  // The error the reader ends with once the client sent `bytes` (and ended its stream, when asked).
  std::optional<ErrorCase> failure(std::string_view bytes, bool end = false) {
    auto task = startReading();
    if (!bytes.empty() || end) sendFromClient(bytes, end);
    settle(io);
    if (!task->done()) {
      ADD_FAILURE() << "still reading";
      return std::nullopt;
    }
    try {
      task->get();
    } catch (const HostHTTPServerError& error) {
      return error.errorCase();
    }
    return std::nullopt;
  }

  asio::io_context io;
  ManualSleeper clock;
  std::optional<TaskDeadline> deadline;
  MemoryStreamPair pipe = makeMemoryStreamPair(io.get_executor());
};

const HTTPRequest kProtocolRequest{HTTPMethod::get, "/v1/protocol", {{"Host", "a"}}, {}};

TEST_F(RequestReading, WholeRequestAtOnce) {
  EXPECT_EQ(read("GET /v1/protocol HTTP/1.1\r\nHost: a\r\n\r\n"), kProtocolRequest);
}

TEST_F(RequestReading, OneBytePerReceive) {
  pipe.serverEndpoint->setReceiveChunkLimit(1);
  EXPECT_EQ(read("GET /v1/protocol HTTP/1.1\r\nHost: a\r\n\r\n"), kProtocolRequest);
}

// The head ends at its first empty line, whether its lines end in CR LF or
// a bare LF; the body starts right after that line.
TEST_F(RequestReading, AHeadEndsAtItsFirstEmptyLineHoweverItsLinesEnd) {
  struct Row {
    const char* lineEnd;
    const char* blankLine;
  };
  for (const Row& row : {Row{"\r\n", "\r\n"}, Row{"\n", "\n"}, Row{"\r\n", "\n"}, Row{"\n", "\r\n"}}) {
    for (const std::size_t chunk : {std::size_t{65536}, std::size_t{1}}) {
      pipe = makeMemoryStreamPair(io.get_executor());
      pipe.serverEndpoint->setReceiveChunkLimit(chunk);
      const auto request = read(std::string("POST /v1/pair HTTP/1.1") + row.lineEnd + "Host: a" + row.lineEnd +
                                "Content-Length: 5" + row.lineEnd + row.blankLine + "hello");
      const auto name = ::testing::PrintToString(std::string(row.lineEnd) + row.blankLine);
      EXPECT_EQ(request.path, "/v1/pair") << name;
      EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"Host", "a"}, {"Content-Length", "5"}})) << name;
      EXPECT_EQ(textOf(request.body), "hello") << name << " in receives of " << chunk;
    }
  }
}

TEST_F(RequestReading, BodyByContentLength) {
  auto request = read("POST /v1/pair HTTP/1.1\r\nContent-Length: 0005\r\n\r\nhello");
  EXPECT_EQ(request.method, HTTPMethod::post);
  EXPECT_EQ(textOf(request.body), "hello");
}

TEST_F(RequestReading, FetchesExactlyTheMissingBodyBytes) {
  auto task = startReading();
  sendFromClient("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
  EXPECT_FALSE(task->done());
  sendFromClient("456789NEXT");
  settle(io);
  EXPECT_EQ(textOf(task->get().body), "0123456789");
  EXPECT_EQ(pipe.serverEndpoint->receiveRequests().back(), (std::pair<std::size_t, std::size_t>{1, 6}));
  EXPECT_EQ(pipe.serverEndpoint->unreadByteCount(), 4u);  // "NEXT" stays in the connection
}

TEST_F(RequestReading, LargestBodyIsAccepted) {
  const std::string body(HTTPRequestLimits::maxBodyLength, 'b');
  auto request = read("POST /a HTTP/1.1\r\nContent-Length: 262144\r\n\r\n" + body);
  EXPECT_EQ(request.body.size(), 262144u);
}

TEST_F(RequestReading, Failures) {
  struct Row {
    const char* name;
    std::string bytes;
    bool end;
    ErrorCase expected;
  };
  const std::vector<Row> rows = {
      {"peer closes without sending", "", true, ErrorCase::invalidRequest},
      {"a CR alone is no line end", "GET / HTTP/1.1\r\rHost: a\r\r", true, ErrorCase::invalidRequest},
      {"stream ends inside the head", "GET / HTTP/1.1\r\nHost: a\r\n", true, ErrorCase::invalidRequest},
      {"malformed head", "GET / HTTP/2\r\n\r\n", false, ErrorCase::invalidRequest},
      {"body without Content-Length", "POST / HTTP/1.1\r\n\r\nbody", false, ErrorCase::invalidRequest},
      {"more bytes than Content-Length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n012345678901", false,
       ErrorCase::invalidRequest},
      {"pipelined second request", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, ErrorCase::invalidRequest},
      {"stream ends inside the body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", true,
       ErrorCase::invalidRequest},
      {"Content-Length above the limit, no body sent", "POST / HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", false,
       ErrorCase::bodyTooLarge},
      {"oversized length is judged before surplus bytes",
       "POST / HTTP/1.1\r\nContent-Length: 262145\r\n\r\n" + std::string(300000, 'x'), false, ErrorCase::bodyTooLarge},
      {"unusable Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, ErrorCase::invalidRequest},
      // A head that can never be valid is refused at once, the stream still
      // open and no line end in sight: waiting would only hold the connection.
      {"64 KiB of NUL bytes", std::string(65536, '\0'), false, ErrorCase::invalidRequest},
      {"one NUL byte", std::string(1, '\0'), false, ErrorCase::invalidRequest},
      {"a control character in an unfinished line", "GET / HTTP/1.1\r\nX: a\x1b", false, ErrorCase::invalidRequest},
      {"DEL in an unfinished request line", "GET /\x7f", false, ErrorCase::invalidRequest},
      {"a byte never in UTF-8", "GET /\xff", false, ErrorCase::invalidRequest},
      {"a CR before anything but a LF", "GET / HTTP/1.1\rX", false, ErrorCase::invalidRequest},
  };
  for (const auto& row : rows) {
    pipe = makeMemoryStreamPair(io.get_executor());
    EXPECT_EQ(failure(row.bytes, row.end), row.expected) << row.name;
  }
}

// Bytes after the head's end are the body's: they may be anything, whether
// they arrive with the head or after it.
TEST_F(RequestReading, ABodyMayHoldAnyByte) {
  const std::string body("\0\x1b\xff\r", 4);
  for (const bool split : {false, true}) {
    pipe = makeMemoryStreamPair(io.get_executor());
    auto task = startReading();
    sendFromClient(split ? "POST / HTTP/1.1\r\nContent-Length: 4\r\n" : "");
    sendFromClient((split ? "\r\n" : "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n") + body);
    settle(io);
    EXPECT_EQ(textOf(task->get().body), body) << (split ? "head split" : "one receive");
  }
}

// A head within the limit is accepted however its end arrives: with the
// head, or its last bytes in a later receive, with the bytes of a blank line
// that has begun held meanwhile; one byte more is too large either way.
TEST_F(RequestReading, AHeadAtTheLimitIsAcceptedHoweverItsEndArrives) {
  struct Row {
    std::size_t headLength;
    const char* lineEnd;  // the head's own lines end so
    const char* end;      // the last line's end and the blank line
  };
  const std::vector<Row> rows = {
      {65536, "\r\n", "\r\n\r\n"}, {65535, "\r\n", "\r\n\r\n"}, {65534, "\r\n", "\r\n\r\n"},
      {65536, "\n", "\n\n"},          {65536, "\r\n", "\r\n\n"},    {65536, "\n", "\n\r\n"},
      {65537, "\r\n", "\r\n\r\n"}, {65537, "\n", "\n\n"},
  };
  for (const Row& row : rows) {
    const std::string start = std::string("GET / HTTP/1.1") + row.lineEnd + "X: ";
    const std::string head = start + std::string(row.headLength - start.size(), 'v');
    const std::string end = row.end;
    const bool fits = row.headLength <= HTTPRequestLimits::maxHeadLength;
    // The head and the first `held` bytes of its end, then the rest later.
    for (std::size_t held = 0; held <= end.size(); ++held) {
      const auto name = std::to_string(row.headLength) + " bytes, " + ::testing::PrintToString(end) + ", " +
                        std::to_string(held) + " end bytes with the head";
      pipe = makeMemoryStreamPair(io.get_executor());
      auto task = startReading();
      sendFromClient(head + end.substr(0, held));
      settle(io);
      // A head within the limit waits for the rest of its end; one over it
      // may be refused before.
      if (fits) {
        ASSERT_EQ(task->done(), held == end.size()) << name;
      }
      if (!task->done()) {
        sendFromClient(end.substr(held));
        settle(io);
      }
      ASSERT_TRUE(task->done()) << name;
      try {
        EXPECT_EQ(task->get().headers.at("X").size(), row.headLength - start.size()) << name;
        EXPECT_TRUE(fits) << name;
      } catch (const HostHTTPServerError& error) {
        EXPECT_FALSE(fits) << name;
        EXPECT_EQ(error.errorCase(), ErrorCase::requestTooLarge) << name;
      }
    }
  }
}

TEST_F(RequestReading, HeadOfExactlyTheLimitIsAccepted) {
  // "GET / HTTP/1.1\r\nX: " is 19 bytes; the value fills the head to 65,536.
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(65536 - 19, 'v');
  ASSERT_EQ(head.size(), 65536u);
  EXPECT_EQ(read(head + "\r\n\r\n").headers.at("X").size(), 65536u - 19);
  pipe = makeMemoryStreamPair(io.get_executor());
  EXPECT_EQ(failure(head + "v\r\n\r\n"), ErrorCase::requestTooLarge);
}

TEST_F(RequestReading, NoTerminatorPastTheLimit) {
  // Lines ended by bare LF: the buffer grows past 65,536 bytes with no terminator.
  std::string lines = "GET / HTTP/1.1\n";
  while (lines.size() <= 65536) lines += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n";
  pipe.serverEndpoint->setReceiveChunkLimit(1000);
  EXPECT_EQ(failure(lines), ErrorCase::requestTooLarge);
  // Never more than the limit plus one receive was held.
  const auto requests = pipe.serverEndpoint->receiveRequests();
  EXPECT_LE(requests.size() * 1000, 65536u + 1000);
}

TEST_F(RequestReading, ReceiveErrorPassesUnchanged) {
  pipe.serverEndpoint->failNextReceive(asio::error::connection_reset);
  auto task = startReading();
  settle(io);
  try {
    task->get();
    ADD_FAILURE() << "read a request";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::connection_reset);
  }
}

TEST_F(RequestReading, HeadDeadline) {
  auto task = startReading();
  sendFromClient("GET / HTTP/1.1\r\nHo");
  clock.advance(9999ms);
  settle(io);
  EXPECT_FALSE(task->done());
  clock.advance(1ms);
  settle(io);
  ASSERT_TRUE(task->done());
  EXPECT_THROW(
      {
        try {
          task->get();
        } catch (const HostHTTPServerError& error) {
          EXPECT_EQ(error.errorCase(), ErrorCase::requestTimedOut);
          throw;
        }
      },
      HostHTTPServerError);
}

TEST_F(RequestReading, BodyDeadlineStartsWithTheBody) {
  auto task = startReading();
  clock.advance(9s);
  settle(io);
  sendFromClient("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n01");
  clock.advance(29s);  // 38 s since the start: only the body's own limit applies now
  settle(io);
  EXPECT_FALSE(task->done());
  clock.advance(1s);
  settle(io);
  ASSERT_TRUE(task->done());
  try {
    task->get();
    ADD_FAILURE() << "read a request";
  } catch (const HostHTTPServerError& error) {
    EXPECT_EQ(error.errorCase(), ErrorCase::requestTimedOut);
  }
  EXPECT_EQ(clock.requested(), (std::vector<std::chrono::nanoseconds>{10s, 30s}));
}

TEST_F(RequestReading, WriteSendsTheSerialisedResponse) {
  runToCompletion(io, write(HTTPResponse{.status = HTTPResponse::Status::notFound}, pipe.server));
  auto bytes = runToCompletion(io, pipe.client.receive(1, 65536));
  EXPECT_EQ(textOf(*bytes), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(pipe.serverEndpoint->writingEnded());
}

// The body rule on its own, as the request_head fuzz target drives it.
TEST(RemainingBodyLength, LengthLimitAndSurplusRules) {
  struct Case {
    const char* name;
    std::optional<std::string> contentLength;
    std::size_t surplus;
    std::optional<std::size_t> missing;  // nullopt: refused with `error`
    ErrorCase error = ErrorCase::invalidRequest;
  };
  const Case cases[] = {
      {"no length, nothing after the head", std::nullopt, 0, 0},
      {"no length but bytes after the head", std::nullopt, 1, std::nullopt},
      {"part of the body came with the head", "10", 4, 6},
      {"the whole body came with the head", "10", 10, 0},
      {"more than the declared body", "10", 11, std::nullopt},
      {"the largest body", "262144", 0, 262144},
      {"one byte over the limit", "262145", 0, std::nullopt, ErrorCase::bodyTooLarge},
      {"over the limit is decided before the surplus", "262145", 300000, std::nullopt, ErrorCase::bodyTooLarge},
      {"unusable length", "-1", 0, std::nullopt},
      {"length beyond 64 bits", "99999999999999999999", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest head;
    if (c.contentLength) head.headers["Content-Length"] = *c.contentLength;
    if (c.missing) {
      EXPECT_EQ(remainingBodyLength(head, c.surplus), *c.missing);
      continue;
    }
    try {
      remainingBodyLength(head, c.surplus);
      ADD_FAILURE() << "accepted";
    } catch (const HostHTTPServerError& error) {
      EXPECT_EQ(error.errorCase(), c.error);
    }
  }
}

TEST(HeadTerminatorScanner, FindsTheFirstEmptyLineSplitAnywhere) {
  struct Row {
    std::string bytes;
    std::optional<HeadEnd> end;
  };
  const std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", HeadEnd{23, 27}},
      {"GET / HTTP/1.1\nHost: a\n\nbody", HeadEnd{22, 24}},
      {"GET / HTTP/1.1\r\nHost: a\r\n\nbody", HeadEnd{23, 26}},
      {"GET / HTTP/1.1\nHost: a\n\r\nbody", HeadEnd{22, 25}},
      // The first empty line ends the head, whatever follows it.
      {"GET / HTTP/1.1\n\nHost: a\r\n\r\n", HeadEnd{14, 16}},
      // One empty line before the request line is the head's own.
      {"\r\nGET / HTTP/1.1\r\n\r\n", HeadEnd{16, 20}},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadEnd{0, 4}},
      // A CR alone ends no line.
      {"GET / HTTP/1.1\r\rHost: a\r\r\n\r", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::nullopt},
  };
  for (const auto& row : rows) {
    for (std::size_t cut = 1; cut <= row.bytes.size(); ++cut) {
      HeadTerminatorScanner scanner;
      std::vector<std::uint8_t> buffer(row.bytes.begin(), row.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      auto first = scanner.find(buffer);
      buffer.assign(row.bytes.begin(), row.bytes.end());
      auto found = first ? first : scanner.find(buffer);
      EXPECT_EQ(found, row.end) << ::testing::PrintToString(row.bytes) << " cut at " << cut;
    }
  }
}

// A client sending one byte at a time must cost linear work, not quadratic.
TEST(HeadTerminatorScanner, ResumesWhereItStopped) {
  HeadTerminatorScanner scanner;
  std::vector<std::uint8_t> buffer;
  const std::size_t total = 65536;
  for (std::size_t i = 0; i < total; ++i) {
    // "\r\n\rx" over and over: a near miss at every fourth byte, never a terminator.
    static constexpr char kPattern[] = {'\r', '\n', '\r', 'x'};
    buffer.push_back(static_cast<std::uint8_t>(kPattern[i % 4]));
    EXPECT_EQ(scanner.find(buffer), std::nullopt);
  }
  EXPECT_LE(scanner.examinedBytes(), 4 * total);
}

}  // namespace
}  // namespace tessaran
