/*
 * Checks how lines from the device are decoded, first as plain text and then over a real Unix
 * socket. A line goes through decodeHidLine, which only accepts a JSON object; after that
 * hidReplyID and checkHidReply judge it as a reply, or decodeHidNotice as a notice. Tables of
 * cases pair each line with the value or the HidError it must lead to. The last test plays the
 * device in a thread and shows that the same errors reach a caller of HidConnection.
 */
#include "simulator_bridge/hid_protocol.h"

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/json/json_reader.h"
#include "support/temp_folder.h"

namespace tessaran::sim {
namespace {

using ::testing::HasSubstr;

// What the device may write, and what this side makes of it. Every line that
// does not have the protocol's shape must be a HidError: callers catch that
// and nothing else.
struct ReplyCase {
  const char* name;
  const char* line;
  std::optional<std::int64_t> id;  // nothing: a notice
  const char* failure;             // nullptr: accepted; else part of the HidError text
};

// A refusal by the device and a malformed reply both end in a HidError; only the text tells them
// apart. When the device gives no usable error text, the message must still contain "refused".
TEST(HidProtocol, DecodesRepliesAndRefusesEveryMalformedOne) {
  const ReplyCase cases[] = {
      {.name = "ok", .line = R"({"id":1,"ok":true,"scale":2})", .id = 1, .failure = nullptr},
      {.name = "refused with text", .line = R"({"id":2,"ok":false,"error":"no app"})", .id = 2, .failure = "no app"},
      {.name = "refused without text", .line = R"({"id":3,"ok":false})", .id = 3, .failure = "refused"},
      {.name = "refused, error not text", .line = R"({"id":3,"ok":false,"error":7})", .id = 3, .failure = "refused"},
      {.name = "ok not a boolean", .line = R"({"id":1,"ok":2})", .id = 1, .failure = "malformed reply"},
      {.name = "ok a text", .line = R"({"id":1,"ok":"true"})", .id = 1, .failure = "malformed reply"},
      {.name = "ok missing", .line = R"({"id":1})", .id = 1, .failure = "malformed reply"},
      {.name = "ok null", .line = R"({"id":1,"ok":null})", .id = 1, .failure = "malformed reply"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto line = decodeHidLine(testCase.line);
    // The id must be readable even when "ok" is wrong or missing, so it is checked before the
    // reply is judged.
    EXPECT_EQ(hidReplyID(line), testCase.id);
    if (testCase.failure) {
      // A try block instead of EXPECT_THROW, because the message is examined too. An exception of
      // another type is not caught here and fails the test.
      try {
        checkHidReply(line);
        ADD_FAILURE() << "accepted";
      } catch (const HidError& error) {
        EXPECT_THAT(error.what(), HasSubstr(testCase.failure));
      }
    } else {
      EXPECT_NO_THROW(checkHidReply(line));
    }
  }
}

TEST(HidProtocol, RefusesLinesThatAreNotObjectsOrHaveAMalformedID) {
  // The empty line, the lone brace and the trailing comma are not valid JSON; the others are valid
  // but not objects. Both kinds must be refused at this first step.
  for (const char* line : {"", "{", "[1]", "\"text\"", "42", "null", "{\"id\":1,}"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(decodeHidLine(line), HidError);
  }
  // These are well-formed objects whose id is not an integer. A null id is an error too, not the
  // same as having none.
  for (const char* line : {R"({"id":"1","ok":true})", R"({"id":1.5,"ok":true})", R"({"id":null})", R"({"id":[]})"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(hidReplyID(decodeHidLine(line)), HidError);
  }
}

struct NoticeCase {
  const char* name;
  const char* line;
  // Also empty for a well-formed notice of an unknown kind, which is passed over without an error.
  std::optional<HidNotice> notice;  // when accepted
  // When true, decoding must throw and the notice above is not compared.
  bool malformed;
};

// An absent field keeps its default, while one that is present with a wrong type or range is
// refused: no "width" is fine, a null "width" is not.
TEST(HidProtocol, DecodesNoticesAndRefusesFieldsOfTheWrongType) {
  const NoticeCase cases[] = {
      {.name = "damage",
       .line = R"({"notice":"damage","seed":4,"x":1,"y":2.5,"width":30,"height":40})",
       .notice = HidDamageNotice{4, 1, 2.5, 30, 40},
       .malformed = false},
      {.name = "damage, fields absent", .line = R"({"notice":"damage"})", .notice = HidDamageNotice{}, .malformed = false},
      {.name = "surface",
       .line = R"({"notice":"surface","generation":3,"widthPixels":480,"heightPixels":240})",
       .notice = HidSurfaceNotice{3, 480, 240},
       .malformed = false},
      {.name = "unknown kind", .line = R"({"notice":"battery"})", .notice = std::nullopt, .malformed = false},
      {.name = "x a text", .line = R"({"notice":"damage","x":"a"})", .notice = std::nullopt, .malformed = true},
      {.name = "width null", .line = R"({"notice":"damage","width":null})", .notice = std::nullopt, .malformed = true},
      {.name = "seed negative", .line = R"({"notice":"damage","seed":-1})", .notice = std::nullopt, .malformed = true},
      {.name = "generation a text", .line = R"({"notice":"surface","generation":"2"})", .notice = std::nullopt, .malformed = true},
      {.name = "width fractional", .line = R"({"notice":"surface","widthPixels":1.5})", .notice = std::nullopt, .malformed = true},
      {.name = "kind a number", .line = R"({"notice":1})", .notice = std::nullopt, .malformed = true},
      {.name = "kind missing", .line = R"({"x":1})", .notice = std::nullopt, .malformed = true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Outside the EXPECT_THROW below, so even the malformed cases must be valid JSON objects; only
    // their fields are at fault.
    auto line = decodeHidLine(testCase.line);
    if (testCase.malformed) {
      EXPECT_THROW(decodeHidNotice(line), HidError);
    } else {
      EXPECT_EQ(decodeHidNotice(line), testCase.notice);
    }
  }
}

// A device that answers the first request with a reply whose "ok" is not a
// boolean: the connection's caller gets a HidError, the one error it catches.
TEST(HidProtocol, AMalformedReplyOnTheSocketIsAHidError) {
  testing::TempFolder folder;
  auto path = folder / "hid.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never copied to, so the path stays NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread does, so the connect below can succeed even if accept has
  // not been reached yet.
  ASSERT_EQ(::listen(server, 1), 0);
  std::thread device([server] {
    int client = ::accept(server, nullptr, nullptr);
    if (client < 0) return;
    char buffer[512];
    (void)::read(client, buffer, sizeof buffer);
    // Both lines go out in one write, the notice first, so the connection has to set the notice
    // aside to get to its reply. The request's content is not looked at; the answer carries a
    // fixed id of 1.
    const char reply[] = "{\"notice\":\"damage\",\"x\":\"a\"}\n{\"id\":1,\"ok\":2}\n";
    (void)::write(client, reply, sizeof reply - 1);
    (void)::read(client, buffer, sizeof buffer);  // until the host side closes
    ::close(client);
  });
  {
    // The inner scope ends the connection before the join: the device thread sits in its second
    // read until this side closes, and joining earlier would wait forever.
    auto connection = HidConnection::connect(path);
    try {
      connection.request({{"type", "hello"}});
      ADD_FAILURE() << "accepted";
    } catch (const HidError& error) {
      EXPECT_THAT(error.what(), HasSubstr("malformed reply"));
    }
    // The malformed notice that came first waits for the listener, which drops it.
    auto notice = connection.nextNotice(std::chrono::milliseconds(0));
    // With a wait of zero the notice must already be at hand, although the request itself failed.
    ASSERT_TRUE(notice);
    // The connection hands notices over undecoded, so the text in "x" is only refused here.
    EXPECT_THROW(decodeHidNotice(*notice), HidError);
  }
  // The server socket is closed only after this, as the thread uses it for accept.
  device.join();
  ::close(server);
}

}  // namespace
}  // namespace tessaran::sim
