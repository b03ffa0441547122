/*
 * Plays the server side of WebSocket connections for tests: it reads the upgrade request, answers
 * it as a script says, and hands the open connection to a behaviour coroutine. Connections run as
 * coroutines on the listener's thread. The behaviour pulls frames with next(), which deals with
 * pings and close frames itself and records what arrives. Scripts and records are shared with the
 * test's thread under one mutex, which is released before any wait. The listener has to be stopped
 * before that state is destroyed.
 */
#include "client/support/websocket_peer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "client/http_json_coders.h"
#include "models/command_envelope.h"
#include "net/websocket_upgrade.h"

namespace tessaran::testing {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
// Makes asio hand back errors as values, so a lost connection ends a loop instead of throwing
// through the coroutine.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Searches a lower-case copy but cuts the value from the original, whose offsets are the same, so
// the case of the key survives. The needle starts with a line break, so a name matches only at the
// start of a line. "\r\nSec-WebSocket-Key: abC \r\n" gives "abC".
std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string needle = "\r\n" + name + ":";
  for (auto& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

}  // namespace

class WebSocketPeer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(std::optional<TestIdentity> identity) : listener_(identity) {}

  void start() {
    listener_.start([this](tcp::socket socket) { return serve(this, std::move(socket)); });
  }
  void stop() { listener_.stop(); }

  Script next() {
    std::lock_guard lock(mutex_);
    ++connections_;
    if (scripts_.empty()) return default_;
    auto script = scripts_.front();
    scripts_.pop_front();
    return script;
  }

  // Borrows the stream from the coroutine that serves the connection, so a behaviour must not keep
  // a Connection after it returns.
  template <class Stream>
  class Connection final : public WebSocketPeerConnection {
   public:
    Connection(Impl* peer, Stream& stream, Bytes buffer, bool answerPings)
        : peer_(peer), stream_(stream), buffer_(std::move(buffer)), answerPings_(answerPings) {}

    // Gives the next text or binary frame. A close frame, a read error and bytes that do not
    // decode all give nullopt, so a behaviour sees only that the conversation is over.
    asio::awaitable<std::optional<WebSocketFrame>> next() override {
      for (;;) {
        std::optional<WebSocketFrame> frame;
        try {
          // Decodes from what is buffered, with a limit of 16 MiB. No frame means that more bytes
          // are needed, and the loop reads another chunk.
          frame = WebSocketFrameDecoder::decode(buffer_, 16 * 1024 * 1024, WebSocketRole::server);
        } catch (...) {
          co_return std::nullopt;
        }
        if (!frame) {
          std::uint8_t chunk[65536];
          auto [error, count] = co_await stream_.async_read_some(asio::buffer(chunk), kTuple);
          if (error) co_return std::nullopt;
          buffer_.insert(buffer_.end(), chunk, chunk + count);
          continue;
        }
        switch (frame->opcode) {
          case WebSocketOpcode::ping: {
            // The lock has its own block so that it is gone before the pong is awaited. Held
            // across the wait, it could block the test's thread and the other connections on this
            // one.
            std::lock_guard lock(peer_->mutex_);
            ++peer_->pings_;
          }
            // Both switches must be on: the script's for this connection and the peer's for all of
            // them. The ping is counted either way.
            if (answerPings_ && peer_->answerPings_.load()) {
              auto payload = frame->payload;
              co_await send(WebSocketOpcode::pong, std::move(payload));
            }
            continue;
          case WebSocketOpcode::close: {
            std::lock_guard lock(peer_->mutex_);
            if (frame->payload.size() >= 2) {
              // The code is the first two payload bytes, high byte first: 0x03 0xE8 gives 1000. A
              // close frame without a code adds nothing to the list.
              peer_->closeCodes_.push_back(static_cast<std::uint16_t>(frame->payload[0] << 8 | frame->payload[1]));
            }
          }
            co_return std::nullopt;
          case WebSocketOpcode::text:
          case WebSocketOpcode::binary: {
            std::lock_guard lock(peer_->mutex_);
            // Recorded before it is returned, so frames() has it even if the behaviour ignores it.
            peer_->frames_.push_back(*frame);
          }
            co_return frame;
          default:
            continue;
        }
      }
    }

    asio::awaitable<void> send(WebSocketOpcode opcode, Bytes payload) override {
      auto frame = WebSocketFrameEncoder::encode(opcode, payload, WebSocketRole::server);
      co_await sendRaw(std::move(frame));
    }

    // Takes the bytes by value so that they live until the write is done. A write error is not
    // reported; a broken connection shows at the next read. Writes must not overlap, and next()
    // may itself send a pong, so await each call before the next.
    asio::awaitable<void> sendRaw(Bytes bytes) override {
      co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    }

    // Sends nothing of its own but keeps reading, so pings are still answered and frames recorded
    // until the client leaves.
    asio::awaitable<void> hold() override {
      for (;;) {
        auto frame = co_await next();
        if (!frame) break;
      }
    }

   private:
    Impl* peer_;
    Stream& stream_;
    // Bytes received but not yet decoded, starting with those that came along with the upgrade
    // request.
    Bytes buffer_;
    bool answerPings_;
  };

  // Reads up to the blank line, records the head, then refuses, hangs or switches to frames. The
  // head is recorded before the answer, so refused and hanging upgrades are listed too.
  template <class Stream>
  static asio::awaitable<void> converse(Impl* self, Stream& stream, Script script) {
    std::string data;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      auto [error, count] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
      if (error) co_return;
      data.append(chunk, count);
    }
    const std::string head = data.substr(0, end + 4);
    {
      std::lock_guard lock(self->mutex_);
      self->upgrades_.push_back(head);
    }
    // A read may run past the head: with a head of 200 bytes and 230 read, the last 30 belong to
    // the first frames and would be lost if they were not passed on.
    Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(end + 4), data.end());
    const std::string key = headerValue(head, "Sec-WebSocket-Key").value_or("");
    std::string answer;
    switch (script.upgrade) {
      case Upgrade::hang: {
        asio::steady_timer timer(self->listener_.context(), std::chrono::hours(1));
        co_await timer.async_wait(kTuple);
        co_return;
      }
      case Upgrade::refuse: {
        answer = "HTTP/1.1 " + std::to_string(script.status) + " Refused\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(script.body.size()) + "\r\nConnection: close\r\n\r\n" + script.body;
        co_await asio::async_write(stream, asio::buffer(answer), kTuple);
        co_return;
      }
      case Upgrade::wrongAccept:
      case Upgrade::accept: {
        // For wrongAccept the value is computed from another key: well formed, but not matching
        // the one the client sent. The connection then goes on as if accepted, leaving the refusal
        // to the client.
        const std::string accept =
            script.upgrade == Upgrade::accept ? WebSocketUpgrade::acceptValue(key) : WebSocketUpgrade::acceptValue("other");
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                 accept + "\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(answer), kTuple);
        break;
      }
    }
    Connection<Stream> connection(self, stream, std::move(rest), script.answerPings);
    // A script without a behaviour acknowledges commands. The local copy keeps the function object
    // alive while its coroutine runs, since a coroutine lambda reads its captures from that
    // object.
    auto behaviour = script.behaviour ? script.behaviour : acknowledging();
    co_await behaviour(connection);
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket) {
    // Taken before the handshake, so a connection whose handshake fails still uses up a script and
    // is counted.
    const Script script = self->next();
    if (!self->listener_.secure()) {
      co_await converse(self, socket, script);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), self->listener_.tls());
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (error) co_return;
    co_await converse(self, stream, script);
  }

  // Its thread uses the members below, which are destroyed before it, so ~WebSocketPeer stops it
  // first.
  LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  Script default_;
  std::vector<std::string> upgrades_;
  std::vector<WebSocketFrame> frames_;
  std::vector<std::uint16_t> closeCodes_;
  int connections_ = 0;
  int pings_ = 0;
  // Atomic because it is read and set without mutex_.
  std::atomic<bool> answerPings_{true};
};

WebSocketPeer::WebSocketPeer(std::optional<TestIdentity> identity) : impl_(std::make_shared<Impl>(std::move(identity))) {
  impl_->start();
}
WebSocketPeer::~WebSocketPeer() { impl_->stop(); }
std::uint16_t WebSocketPeer::port() const { return impl_->listener_.port(); }
void WebSocketPeer::script(std::vector<Script> scripts) {
  std::lock_guard lock(impl_->mutex_);
  impl_->scripts_.assign(scripts.begin(), scripts.end());
}
void WebSocketPeer::setDefault(Script script) {
  std::lock_guard lock(impl_->mutex_);
  impl_->default_ = std::move(script);
}
// Takes effect at the next ping, on open connections too.
void WebSocketPeer::setAnswerPings(bool answer) { impl_->answerPings_ = answer; }
std::vector<std::string> WebSocketPeer::upgradeRequests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->upgrades_;
}
std::vector<WebSocketFrame> WebSocketPeer::frames() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->frames_;
}
std::vector<std::uint16_t> WebSocketPeer::closeCodes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->closeCodes_;
}
int WebSocketPeer::connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->connections_;
}
int WebSocketPeer::pingsSeen() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->pings_;
}

// Answers each command with an ack that repeats the command's ts, so the sender can match the two.
// Acks go out as text even if the command came in a binary frame.
PeerBehaviour WebSocketPeer::acknowledging() {
  return [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await connection.next();
      if (!frame) break;
      try {
        const auto envelope = decodeJSONBody<CommandEnvelope>(frame->payload);
        CommandAck ack{.ts = envelope.ts, .ok = true, .message = "ok"};
        auto json = encodeJSONBody(ack);
        co_await connection.send(WebSocketOpcode::text, std::move(json));
      } catch (const std::exception&) {
        // Not a JSON command (a binary touch frame): nothing to acknowledge.
      }
    }
  };
}

// Checks every 10 ms and once more after the last pause: a bound of 50 ms gives checks at about 0,
// 10, 20, 30, 40 and 50 ms, and a bound of zero gives one. It blocks the calling thread, so do not
// call it on the thread whose work it waits for.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound) {
  for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += std::chrono::milliseconds(10)) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace tessaran::testing
