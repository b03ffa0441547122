// The video socket on an in-memory connection, with recording thumbnails and
// manual time: the images and pings it sends, the control frames it answers
// and the frames that end it.

#include "host_services/host_video_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "host_services/support/device_ids.h"
#include "host_services/support/recording_thumbnails.h"
#include "host_services/support/server_fixture.h"
#include "host_services/support/socket_client.h"
#include "net/memory_stream.h"
#include "net/websocket_frame.h"

namespace tessaran {
namespace {

using testing::closeCode;
using testing::U;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The client's end of one video socket.
class VideoClient {
 public:
  VideoClient(asio::any_io_executor executor, const HostRouteContext& context, VideoSocketSettings settings)
      : executor_(executor), pipe_(makeMemoryStreamPair(executor)) {
    done_ = asio::co_spawn(asio::make_strand(executor), runVideoSocket(context, pipe_.server, U, std::move(settings)),
                           asio::use_future);
  }
  ~VideoClient() {
    // However the test ended, the socket ends with the client's stream.
    try {
      run(endStream(pipe_.client));
    } catch (const std::exception&) {
    }
    done_.wait_for(5s);
  }

  void send(WebSocketOpcode opcode, std::string_view payload) {
    run(sendBytes(pipe_.client, WebSocketFrameEncoder::encode(opcode, bytes(payload), WebSocketRole::client)));
  }
  void sendRaw(std::string_view raw) { run(sendBytes(pipe_.client, bytes(raw))); }
  // The next server frame; nothing once the server's stream ended.
  std::optional<WebSocketFrame> receive() { return run(receiveFrame(pipe_.client, buffer_)); }
  // The socket's loop has returned.
  bool ended() { return done_.wait_for(5s) == std::future_status::ready; }

 private:
  static asio::awaitable<void> sendBytes(HostStreamConnection connection, std::vector<std::uint8_t> data) {
    co_await connection.send(std::move(data));
  }
  static asio::awaitable<void> endStream(HostStreamConnection connection) {
    co_await connection.send({}, true);
  }
  static asio::awaitable<std::optional<WebSocketFrame>> receiveFrame(HostStreamConnection connection,
                                                                     std::vector<std::uint8_t>& buffer) {
    for (;;) {
      auto frame = WebSocketFrameDecoder::decode(buffer, 1 << 20, WebSocketRole::client);
      if (frame) co_return frame;
      auto received = co_await connection.receive(1, 65536);
      if (!received) co_return std::nullopt;
      buffer.insert(buffer.end(), received->begin(), received->end());
    }
  }

  // Runs a client step and waits for it (5 s at most).
  template <class T>
  T run(asio::awaitable<T> step) {
    auto future = asio::co_spawn(executor_, std::move(step), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) throw std::runtime_error("client step took over 5 s");
    return future.get();
  }

  asio::any_io_executor executor_;
  MemoryStreamPair pipe_;
  std::vector<std::uint8_t> buffer_;
  std::future<void> done_;
};

class VideoSocket : public testing::ServerTest {
 protected:
  VideoSocketSettings socketSettings() {
    return {.channel = {.sleep = sleeper.function(), .clock = clock.source(), .close = close}};
  }
  // Lets the sender take one tick, and waits until it sleeps again. Time
  // moves only once both the sender and the read loop sleep, or a sender
  // still busy with its last frame would sleep past the move.
  void tick(std::chrono::nanoseconds by = 250ms) {
    ASSERT_TRUE(waitUntil([&] { return sleeper.sleeping() >= 2; }));
    const auto started = sleeper.sleepsStarted();
    sleeper.advance(by);
    ASSERT_TRUE(waitUntil([&] { return sleeper.sleepsStarted() > started; }));
  }
  // The sender is asleep after its first pass.
  void waitForFirstPass() {
    ASSERT_TRUE(waitUntil([&] { return sleeper.sleeping() >= 2; }));
  }
  static void expectBinary(const std::optional<WebSocketFrame>& frame, const std::string& payload) {
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, WebSocketOpcode::binary);
    EXPECT_EQ(frame->payload, bytes(payload));
  }
  // Nothing was sent since the last frame read: a ping is answered first.
  static void expectQuiet(VideoClient& client) {
    client.send(WebSocketOpcode::ping, "quiet?");
    auto pong = client.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, WebSocketOpcode::pong);
    EXPECT_EQ(pong->payload, bytes("quiet?"));
  }

  std::shared_ptr<testing::RecordingThumbnails> thumbnails = std::make_shared<testing::RecordingThumbnails>();
  HostRouteContext context{HostRouteServices{.pairing = pairing, .thumbnails = thumbnails}};
  ChannelCloseRequest close;
};

TEST_F(VideoSocket, SendsTheCachedImageFirstThenOnlyChangedOnesAndPingsWhenStill) {
  thumbnails->capturable(U, "jpeg-1", 100);
  VideoClient client(executor(), context, socketSettings());
  // Opening registers a consumer and refreshes this simulator first.
  expectBinary(client.receive(), "jpeg-1");
  const auto events = thumbnails->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("add " + std::string(kVideoSocketConsumerPrefix)));
  EXPECT_EQ(events[1], "refresh " + U);
  waitForFirstPass();

  tick();
  expectQuiet(client);  // unchanged: nothing
  thumbnails->cache(U, "jpeg-2", 101);
  tick();
  expectBinary(client.receive(), "jpeg-2");
  thumbnails->cache(U, "jpeg-3", 101);  // same time, new bytes
  tick();
  expectBinary(client.receive(), "jpeg-3");

  // A still picture: a ping, with an empty payload, 10 s after opening.
  tick(9s);
  expectQuiet(client);
  tick(1s);
  auto ping = client.receive();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, WebSocketOpcode::ping);
  EXPECT_TRUE(ping->payload.empty());
  expectQuiet(client);
}

TEST_F(VideoSocket, WithoutACachedImageOnlyPingsUntilOneArrives) {
  VideoClient client(executor(), context, socketSettings());
  waitForFirstPass();
  tick(10s);
  auto ping = client.receive();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, WebSocketOpcode::ping);
  thumbnails->cache(U, "late", 5);
  tick();
  expectBinary(client.receive(), "late");
}

TEST_F(VideoSocket, ClientFramesTable) {
  struct Row {
    std::string name;
    std::string raw;  // sent as is after the socket is open
    std::optional<std::vector<std::uint8_t>> closePayload;  // nothing: the socket goes on
  };
  auto masked = [](WebSocketOpcode opcode, std::size_t size) {
    auto frame = WebSocketFrameEncoder::encode(opcode, std::vector<std::uint8_t>(size, 'x'), WebSocketRole::client);
    return std::string(frame.begin(), frame.end());
  };
  const auto notUTF8 = WebSocketFrameEncoder::encode(WebSocketOpcode::text, std::vector<std::uint8_t>{'o', 'k', 0xC3, 0x28},
                                                     WebSocketRole::client);
  const std::vector<Row> rows{
      {"text is ignored", masked(WebSocketOpcode::text, 10), std::nullopt},
      {"text that is not UTF-8 fails the socket", std::string(notUTF8.begin(), notUTF8.end()), closeCode(1007)},
      {"binary of exactly 8192 bytes is ignored", masked(WebSocketOpcode::binary, 8192), std::nullopt},
      {"a pong is ignored", masked(WebSocketOpcode::pong, 3), std::nullopt},
      // Refused from the header alone: a masked binary frame announcing 8193 bytes.
      {"8193 bytes are too many", std::string("\x82\xFE\x20\x01\x00\x00\x00\x00", 8), closeCode(1009)},
      {"an unmasked frame is malformed", std::string("\x81\x01x", 3), closeCode(1002)},
      {"a fragment is malformed", std::string("\x01\x80\x00\x00\x00\x00", 6), closeCode(1002)},
      {"a close is answered with an empty close", masked(WebSocketOpcode::close, 0), std::vector<std::uint8_t>{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VideoClient client(executor(), context, socketSettings());
    client.sendRaw(row.raw);
    if (!row.closePayload) {
      expectQuiet(client);
      continue;
    }
    auto frame = client.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, WebSocketOpcode::close);
    EXPECT_EQ(frame->payload, *row.closePayload);
    EXPECT_TRUE(client.ended());
  }
  // Every socket gave its consumer back.
  EXPECT_TRUE(waitUntil([&] { return thumbnails->consumers().empty(); }));
}

TEST_F(VideoSocket, TwoSocketsEachGetEveryImageAndEndingOneLeavesTheOther) {
  thumbnails->cache(U, "shared", 1);
  auto first = std::make_unique<VideoClient>(executor(), context, socketSettings());
  VideoClient second(executor(), context, socketSettings());
  expectBinary(first->receive(), "shared");
  expectBinary(second.receive(), "shared");
  ASSERT_EQ(thumbnails->consumers().size(), 2u);

  first->send(WebSocketOpcode::close, "");
  EXPECT_TRUE(first->ended());
  first.reset();
  EXPECT_EQ(thumbnails->consumers().size(), 1u);
  thumbnails->cache(U, "next", 2);
  tick();
  expectBinary(second.receive(), "next");
}

TEST_F(VideoSocket, TheServersRequestAndSilenceEndIt) {
  {
    VideoClient client(executor(), context, socketSettings());
    waitForFirstPass();
    close.request(WebSocketCloseCode::policyViolation);
    auto frame = client.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, closeCode(1008));
    EXPECT_TRUE(client.ended());
  }
  close = ChannelCloseRequest();
  {
    // A client that never answers the pings is gone after the idle limit.
    VideoClient client(executor(), context, socketSettings());
    waitForFirstPass();
    sleeper.advance(61s);
    std::optional<WebSocketFrame> frame;
    do {
      frame = client.receive();
    } while (frame && frame->opcode == WebSocketOpcode::ping);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, WebSocketOpcode::close);
    EXPECT_EQ(frame->payload, closeCode(1001));
    EXPECT_TRUE(client.ended());
  }
}

}  // namespace
}  // namespace tessaran
