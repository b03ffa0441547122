// host_socket_clients.h: the client records behind the keys hostControl,
// hostSignaling and hostVideo: connect to a paired host's control socket of
// a simulator, a streaming session's signaling socket, or a simulator's
// video socket.
//
// A live connect loads the host's credentials (nothing is sent without
// them), selects the endpoint (websocket_endpoint_selection.h), builds the
// socket URL (the udid percent-encoded as one path segment; a signaling
// target must stay on the endpoint's origin), checks a session out of the
// shared WebSocketSessionPool (the endpoint's pin, its effective insecure
// switch, the client's time-out, the service type: responsive data for
// control and signaling, video for video), and adds the bearer header to the
// upgrade request. Control and signaling return once the first socket
// answered a ping within the time-out; video returns at once and connects in
// the background. Sessions reconnect on their own until closed; every
// session must be closed when its user is done with it.
//
// The preview values (also the test values) are inert: control acknowledges
// everything with PreviewFixtures::commandAck(), signaling never delivers
// nor ends, video ends at once.
//
//   auto session = co_await dependencies.hostControl().connect(host, udid);
//   CommandAck ack = co_await session.send(envelope);
//   co_await session.close();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/host_api_client.h"
#include "client/host_credentials_store.h"
#include "client/message_stream.h"
#include "client/websocket_receiver.h"
#include "client/websocket_session_pool.h"
#include "models/command_envelope.h"
#include "models/signaling_message.h"

namespace tessaran {

// What the live socket clients reach beyond the credentials store.
struct SocketClientEnvironment {
  HostAPIEnvironment api;  // candidates, warmer, failover hooks, the probe's transport
  std::shared_ptr<WebSocketSessionPool> pool;
  asio::any_io_executor executor;  // the receivers' strands are made on it
  WebSocketReceiverEnvironment receiver;

  // The shared services, pools and warmer on `executor`, whose io_context
  // must run for the rest of the process.
  static SocketClientEnvironment live(asio::any_io_executor executor);
};

struct HostControlSession {
  std::function<asio::awaitable<CommandAck>(CommandEnvelope envelope)> send;
  std::function<asio::awaitable<void>(CommandEnvelope envelope)> sendBestEffort;
  std::function<asio::awaitable<void>()> close;

  // Without a best-effort operation, sendBestEffort sends through `send`
  // and drops the acknowledgement (its errors are thrown).
  static HostControlSession make(std::function<asio::awaitable<CommandAck>(CommandEnvelope)> send,
                                 std::function<asio::awaitable<void>(CommandEnvelope)> sendBestEffort,
                                 std::function<asio::awaitable<void>()> close);
};

struct HostControlClient {
  std::function<asio::awaitable<HostControlSession>(HostRef host, std::string udid)> connect;

  static constexpr std::chrono::seconds kDefaultTimeout{8};
  static HostControlClient live(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                                bool allowInsecureTLS, SocketClientEnvironment environment);
  static HostControlClient preview();
};

struct HostSignalingSession {
  MessageStream<SignalingMessage> messages;
  std::function<asio::awaitable<void>(SignalingMessage message)> send;
  std::function<asio::awaitable<void>()> close;
};

struct HostSignalingClient {
  // `target`: the session's signaling URL, a path or an absolute ws/wss URL on the endpoint.
  std::function<asio::awaitable<HostSignalingSession>(HostRef host, std::string target)> connect;

  static constexpr std::chrono::seconds kDefaultTimeout{10};
  static HostSignalingClient live(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                                  bool allowInsecureTLS, SocketClientEnvironment environment);
  static HostSignalingClient preview();
};

struct HostVideoSession {
  MessageStream<std::vector<std::uint8_t>> frames;
  std::function<asio::awaitable<void>()> close;
};

struct HostVideoClient {
  std::function<asio::awaitable<HostVideoSession>(HostRef host, std::string udid)> connect;

  static constexpr std::chrono::seconds kDefaultTimeout{10};
  static HostVideoClient live(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                              bool allowInsecureTLS, SocketClientEnvironment environment);
  static HostVideoClient preview();
};

}  // namespace tessaran
