// video_websocket_receiver.h: the host's WebSocket video feed of one
// simulator, receive-only: the bytes of every binary frame (each a whole
// image) go to `frames`; text frames are ignored. The socket is opened in
// the background, not proven by a ping; the host pings every 10 s, so a
// socket silent for 30 s counts as dropped. Failures re-open it with the
// video back-off (0.2 s doubling to 5 s, times 1.0...1.2), reset by every
// frame. A final upgrade refusal (401, 403, 404, 410) ends the stream.
//
// `frames` keeps at most 8 unread frames and drops the oldest: a consumer
// that stops reading costs no memory. The stream ends on close(), when the
// consumer goes away, and also when close() ran before start() (the
// receiver then never opens a socket).
//
//   auto [receiver, frames] = VideoWebSocketReceiver::create(executor, request, session);
//   co_await receiver->start();
//   while (auto frame = co_await frames.next()) decodeJPEG(*frame);
#pragma once

#include "client/message_stream.h"
#include "client/websocket_receiver.h"

namespace tessaran {

class VideoWebSocketReceiver final : public WebSocketReceiver {
 public:
  static constexpr std::uint64_t kMaxMessageSize = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxUnreadFrames = 8;
  static constexpr std::chrono::seconds kSilenceLimit{30};

  struct Created {
    std::shared_ptr<VideoWebSocketReceiver> receiver;
    MessageStream<std::vector<std::uint8_t>> frames;
  };
  static Created create(asio::any_io_executor executor, WebSocketRequest request,
                        std::shared_ptr<WebSocketSession> session, WebSocketReceiverEnvironment environment = {});

  asio::awaitable<void> start();
  asio::awaitable<void> close();

 private:
  using WebSocketReceiver::WebSocketReceiver;

  static asio::awaitable<void> runReceiveLoop(std::shared_ptr<VideoWebSocketReceiver> self);
  void ended(std::exception_ptr reason) override;

  MessageStream<std::vector<std::uint8_t>>::Producer continuation_;
};

}  // namespace tessaran
