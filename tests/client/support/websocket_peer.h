// websocket_peer.h: the server side of a WebSocket for the socket clients'
// tests, on loopback, on a thread of its own: it answers each upgrade as the
// script says (accept, refuse with a status, a wrong accept value, never
// answer), answers pings (or not), and then runs the connection's script
// (by default: acknowledge every command at once). It records the upgrade
// requests, every frame it received and the connections it saw.
//
//   WebSocketPeer peer(TestPKI::shared().issue({"localhost"}, {"127.0.0.1"}));
//   peer.setDefault({.upgrade = WebSocketPeer::Upgrade::refuse, .status = 404});
//   peer.port(); peer.frames(); peer.upgradeRequests();
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket_frame.h"
#include "client/support/scripted_server.h"

namespace tessaran::testing {

class WebSocketPeerConnection {
 public:
  virtual ~WebSocketPeerConnection() = default;
  // The next text or binary frame (pings answered as the script says);
  // nothing when the client closed or went away.
  virtual asio::awaitable<std::optional<WebSocketFrame>> next() = 0;
  virtual asio::awaitable<void> send(WebSocketOpcode opcode, std::vector<std::uint8_t> payload) = 0;
  virtual asio::awaitable<void> sendRaw(std::vector<std::uint8_t> bytes) = 0;
  // Waits for ever (until the client goes away).
  virtual asio::awaitable<void> hold() = 0;
};

using PeerBehaviour = std::function<asio::awaitable<void>(WebSocketPeerConnection&)>;

class WebSocketPeer {
 public:
  enum class Upgrade { accept, refuse, wrongAccept, hang };
  struct Script {
    Upgrade upgrade = Upgrade::accept;
    int status = 401;  // for refuse
    std::string body = R"({"error":"refused"})";  // for refuse
    bool answerPings = true;
    PeerBehaviour behaviour;  // empty: acknowledge every command (ok true)
  };

  explicit WebSocketPeer(std::optional<TestIdentity> identity = std::nullopt);
  ~WebSocketPeer();
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;

  std::uint16_t port() const;
  void script(std::vector<Script> scripts);  // for the next connections, then the default
  void setDefault(Script script);
  // Pings go unanswered from now on (and again answered with true).
  void setAnswerPings(bool answer);

  std::vector<std::string> upgradeRequests() const;
  std::vector<WebSocketFrame> frames() const;  // text and binary, in arrival order
  std::vector<std::uint16_t> closeCodes() const;  // of the close frames received
  int connections() const;
  int pingsSeen() const;

  // Acknowledges every command at once with ok true.
  static PeerBehaviour acknowledging();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Blocks until `predicate` holds; fails the test after a generous real-time
// bound (a guard against hangs, never part of what a test checks). A test
// whose event comes after megabytes of work on a sanitised build gives a
// longer one.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace tessaran::testing
