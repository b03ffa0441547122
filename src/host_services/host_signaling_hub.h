// host_signaling_hub.h: carries a streaming session's messages from the host
// to every signaling socket open on that session.
//
// Each signaling socket (`/v1/sessions/{id}/signal`) registers a
// WebSocketPeer under its session id when it opens and unregisters when it
// closes; the session manager's send operation broadcasts to the session's
// peers. Several sockets may share a session; each receives every message as
// one text frame. Messages from the viewer do not pass through here.
//
// Actor: register/unregister/broadcast run on the hub's strand; broadcast
// collects the peers there and then sends to all of them at once, so a slow
// or dead peer delays only its own send. Send failures are dropped.
//
//   auto hub = HostSignalingHub::create(executor);
//   auto peerID = co_await hub->registerPeer(std::make_shared<WebSocketPeer>(connection), sessionID);
//   co_await hub->broadcast(SignalingMessage::bye(), sessionID);
//   co_await hub->unregister(peerID);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "host_services/host_websocket_channel.h"
#include "models/signaling_message.h"
#include "net/host_stream_connection.h"

namespace tessaran {

// One upgraded signaling connection. It never closes the connection itself:
// once it has queued the host's bye it asks the socket's loop to end (1000),
// since the session the socket served is gone.
class WebSocketPeer {
 public:
  explicit WebSocketPeer(HostStreamConnection connection, ChannelCloseRequest close = {})
      : connection_(std::move(connection)),
        close_(std::move(close)),
        left_(std::make_shared<std::atomic<bool>>(false)) {}

  const HostStreamConnection& connection() const { return connection_; }

  // The message's JSON as one unmasked text frame, queued on the
  // connection's strand unless the peer has left the hub by then. Encoding
  // and send failures are dropped: the socket's own read loop notices a dead
  // peer. The host's bye is the last frame the peer queues (a second one,
  // from a close that raced the first, queues nothing), and then the
  // socket's close is requested.
  asio::awaitable<void> send(SignalingMessage message) const;

  // The hub lets go of the peer: a send under way that has not queued its
  // frame yet queues nothing, so that a frame the socket queues once it has
  // left (its close frame) is the last. Any thread.
  void leave() const { left_->store(true); }

 private:
  // `last`: the host's bye, after which the peer queues nothing more.
  static asio::awaitable<void> queueUnlessLeft(HostStreamConnection connection,
                                               std::shared_ptr<std::atomic<bool>> left,
                                               std::vector<std::uint8_t> frame, bool last);

  HostStreamConnection connection_;
  ChannelCloseRequest close_;
  std::shared_ptr<std::atomic<bool>> left_;
};

class HostSignalingHub : public std::enable_shared_from_this<HostSignalingHub> {
 public:
  struct PeerState {
    std::string id;  // upper-case UUID, also the key in the table
    std::string sessionID;
    std::shared_ptr<WebSocketPeer> peer;
  };

  static std::shared_ptr<HostSignalingHub> create(asio::any_io_executor executor);

  // `register` is a C++ keyword. Returns the new peer id.
  asio::awaitable<std::string> registerPeer(std::shared_ptr<WebSocketPeer> peer, std::string sessionID);
  // An unknown id changes nothing. Once it has returned, no broadcast, not
  // even one that had collected the peer before, queues a frame on it.
  asio::awaitable<void> unregister(std::string peerID);
  // Sends to every peer of the session (exact id) at once; returns when all
  // sends have finished. A session without peers sends nothing.
  asio::awaitable<void> broadcast(SignalingMessage message, std::string sessionID);

  asio::awaitable<std::size_t> peerCount();

 private:
  explicit HostSignalingHub(asio::any_io_executor executor);

  asio::any_io_executor executor_;
  Strand strand_;
  std::map<std::string, PeerState> peers_;  // strand_ only
};

}  // namespace tessaran
