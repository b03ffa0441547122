#include "host_services/host_signaling_hub.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "net/websocket_frame.h"

namespace tessaran {

asio::awaitable<void> WebSocketPeer::send(SignalingMessage message) const {
  std::string text;
  try {
    // Slashes escaped, as the host's JSON has always been written.
    text = json::encodeText(message, {.escapeSlashes = true});
  } catch (const std::exception&) {
    co_return;
  }
  if (!unicode::isValidUtf8(text)) co_return;
  auto frame = WebSocketFrameEncoder::encode(
      WebSocketOpcode::text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const bool bye = message.type() == SignalingMessage::Type::bye;
  // GCC12-COAWAIT: the operation is made in a statement of its own.
  auto queueing = asio::co_spawn(connection_.executor(), queueUnlessLeft(connection_, left_, std::move(frame), bye),
                                 asio::use_awaitable);
  co_await std::move(queueing);
  // The host's bye ends the session: nothing more comes on the socket, and a
  // viewer that keeps it open must not hold it (its frame is queued first).
  if (bye) close_.request(WebSocketCloseCode::normalClosure);
}

asio::awaitable<void> WebSocketPeer::queueUnlessLeft(HostStreamConnection connection,
                                                     std::shared_ptr<std::atomic<bool>> left,
                                                     std::vector<std::uint8_t> frame, bool last) {
  // On the connection's strand, where the send queues the frame before it
  // first waits: the look at `left` and the queueing are one step, which a
  // frame the socket queues after leaving cannot come between.
  if (last ? left->exchange(true) : left->load()) co_return;
  try {
    co_await connection.send(std::move(frame));
  } catch (const std::exception&) {
    // A closed or failed socket: its read loop ends the channel.
  }
}

std::shared_ptr<HostSignalingHub> HostSignalingHub::create(asio::any_io_executor executor) {
  return std::shared_ptr<HostSignalingHub>(new HostSignalingHub(std::move(executor)));
}

HostSignalingHub::HostSignalingHub(asio::any_io_executor executor)
    : executor_(executor), strand_(asio::make_strand(executor)) {}

asio::awaitable<std::string> HostSignalingHub::registerPeer(std::shared_ptr<WebSocketPeer> peer,
                                                            std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), peer = std::move(peer), sessionID = std::move(sessionID)] {
    auto id = crypto::randomUUID();
    self->peers_[id] = PeerState{id, sessionID, peer};
    return id;
  });
}

asio::awaitable<void> HostSignalingHub::unregister(std::string peerID) {
  return runOnStrand(strand_, [self = shared_from_this(), peerID = std::move(peerID)] {
    auto found = self->peers_.find(peerID);
    if (found == self->peers_.end()) return;
    found->second.peer->leave();
    self->peers_.erase(found);
  });
}

asio::awaitable<std::size_t> HostSignalingHub::peerCount() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->peers_.size(); });
}

asio::awaitable<void> HostSignalingHub::broadcast(SignalingMessage message, std::string sessionID) {
  auto collect = [self = shared_from_this(), sessionID = std::move(sessionID)] {
    std::vector<std::shared_ptr<WebSocketPeer>> found;
    for (const auto& [id, state] : self->peers_) {
      if (state.sessionID == sessionID) found.push_back(state.peer);
    }
    return found;
  };
  // GCC12-COAWAIT: as a temporary of the awaited expression, the capturing
  // lambda would be copied bit by bit and its captured session id and server
  // reference would be garbage when the strand runs it.
  auto collecting = runOnStrand(strand_, std::move(collect));
  auto recipients = co_await std::move(collecting);
  if (recipients.empty()) co_return;

  // One task per peer; each reports on the channel when its send is over.
  // (Asio 1.22 cannot buffer a channel of void(error_code) alone.)
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  auto done = std::make_shared<Done>(executor_, recipients.size());
  for (auto& peer : recipients) {
    asio::co_spawn(executor_, peer->send(message), [done](std::exception_ptr) { done->try_send(asio::error_code{}, true); });
  }
  for (std::size_t i = 0; i < recipients.size(); ++i) co_await done->async_receive(asio::use_awaitable);
}

}  // namespace tessaran
