// loopback_viewer.h: a client of a running tessaran-host on loopback, made
// as the phone app makes one: the live client stack paired with the host's
// code, and WebRTC viewers (webrtcbin, ICE on 127.0.0.1 only) negotiated over
// a session's signaling socket. The streaming end-to-end test and the
// session churn benchmark share it; each adds its own handlers to a viewer.
//
// Both are coroutines to run on the client's io_context (co_spawn them there
// and wait for the future); that context must run for as long as what they
// return is used.
//
//   LoopbackPairing paired = await(pairOnLoopback(credentials, {.id = "H1", .port = port, ...}, {.pairingCode = code}));
//   auto viewer = await(startViewer(signaling, paired.ref, sessionID, strand, [](WebRTCClient& client) { ... }));
//   waitUntil([&] { return viewer->answered || viewer->bye; });
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/async/strand_actor.h"
#include "client/host_api_client.h"
#include "client/host_socket_clients.h"
#include "client/http_session_pool.h"
#include "support/loopback_request_limit.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/webrtc_client.h"

namespace tessaran::testing {

// Polls `ready` until it holds; the limit only guards against a hang.
template <class Ready>
bool waitUntil(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The host as the client knows it: at 127.0.0.1 on `port`, pinned to `fingerprint`.
struct LoopbackHost {
  std::string id;  // the credentials' key
  std::string displayName;
  int port = 0;
  std::string fingerprint;
};

struct LoopbackPairing {
  SocketClientEnvironment sockets;
  HostAPIClient api;
  HostRef ref;
  std::string token;
};

// Pairs with the host as the device `request` names, with its pairing code,
// over a new live client stack on the caller's executor;
// `credentials` keeps the token and the pin under the host's id.
inline asio::awaitable<LoopbackPairing> pairOnLoopback(HostCredentialsStore credentials, LoopbackHost host,
                                                       PairRequest request) {
  using namespace std::chrono_literals;
  LoopbackPairing pairing;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  pairing.sockets = SocketClientEnvironment::live(executor);
  pairing.api = HostAPIClient::live(kLoopbackRequestLimit, false, credentials, pairing.sockets.api);
  const HostEndpoint endpoint{"127.0.0.1", host.port, HostEndpoint::Scheme::https};
  auto pairs = pairing.api.pair(endpoint, request, host.fingerprint);
  const PairResponse paired = co_await std::move(pairs);
  pairing.token = paired.deviceToken;
  credentials.save(host.id, {.deviceToken = pairing.token, .certificateFingerprint = host.fingerprint});
  const StoredHostEndpoint own{.host = "127.0.0.1", .port = host.port, .scheme = HostEndpoint::Scheme::https};
  pairing.ref = HostRef{
      .id = host.id, .displayName = host.displayName, .host = "127.0.0.1", .port = host.port, .endpoints = {own}};
  co_return pairing;
}

// How candidates cross the signaling socket: each side's candidate line as
// the other side is to see it, or nothing to keep it from the other side.
// Unset: unchanged (a direct path). A link emulator sets both.
struct CandidateRoute {
  std::function<std::optional<std::string>(const std::string&)> fromHost;
  std::function<std::optional<std::string>(const std::string&)> fromViewer;
};

// One viewer on one session: its signaling socket, its webrtcbin client (used
// on the strand it was made on), and what the host said on the socket.
struct LoopbackViewer {
  CandidateRoute route;
  std::shared_ptr<HostSignalingSession> channel;
  std::shared_ptr<WebRTCClient> client;
  std::atomic<bool> answerArrived = false;  // the host's answer came in on the socket
  std::atomic<bool> answered = false;       // ...and the viewer took it
  std::atomic<bool> bye = false;

  // Why the relay of the host's messages ended early, if it did.
  std::string relayFailure() const {
    std::lock_guard lock(mutex_);
    return relayFailure_;
  }
  void failRelay(std::string failure) {
    std::lock_guard lock(mutex_);
    relayFailure_ = std::move(failure);
  }

 private:
  mutable std::mutex mutex_;
  std::string relayFailure_;
};

// One request to the loopback host on a connection pinned to its
// fingerprint, with the client's bearer token; the response as it came.
inline asio::awaitable<HTTPClientResponse> pinnedRequest(std::uint16_t port, std::string fingerprint,
                                                         std::string token, std::string method, std::string target,
                                                         std::optional<std::string> body = std::nullopt) {
  HTTPClientRequest request{.method = std::move(method),
                            .target = std::move(target),
                            .host = "127.0.0.1:" + std::to_string(port),
                            .headers = {{"Authorization", "Bearer " + token}}};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::vector<std::uint8_t>(body->begin(), body->end());
  }
  auto pool = HTTPSessionPool::shared(co_await asio::this_coro::executor);
  auto session = co_await pool->session(true, fingerprint, false);
  HTTPSessionRequest sent{.host = "127.0.0.1", .port = port, .request = std::move(request),
                          .timeout = kLoopbackRequestLimit};
  auto result = co_await session->perform(std::move(sent));
  co_return result.response;
}

namespace detail {

// The host's answer, candidates and bye, handed to the viewer until the socket closes.
inline asio::awaitable<void> relayMessagesToViewer(std::shared_ptr<LoopbackViewer> viewer) {
  while (auto message = co_await viewer->channel->messages.next()) {
    if (const auto* answer = message->as<SignalingAnswer>()) {
      viewer->answerArrived = true;
      co_await viewer->client->setRemoteDescription(RtcSdpType::answer, answer->sdp);
      viewer->answered = true;
    } else if (const auto* candidate = message->as<SignalingIceCandidate>()) {
      std::optional<std::string> line = candidate->candidate;
      if (viewer->route.fromHost) line = viewer->route.fromHost(candidate->candidate);
      if (candidate->sdpMLineIndex && line) {
        co_await viewer->client->addRemoteCandidate(*line, *candidate->sdpMLineIndex, candidate->sdpMid);
      }
    } else if (message->type() == SignalingMessage::Type::bye) {
      viewer->bye = true;
    }
  }
}

// A relay that throws says why: detached, it would otherwise end without a word
// and the test would only see that no answer came.
inline asio::awaitable<void> relayToViewer(std::shared_ptr<LoopbackViewer> viewer) {
  std::string failure;
  try {
    co_await relayMessagesToViewer(viewer);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) viewer->failRelay(std::move(failure));
}
inline asio::awaitable<void> sendOffer(std::shared_ptr<LoopbackViewer> viewer) {
  const std::string sdp = co_await viewer->client->createOffer(false);
  auto sending = viewer->channel->send(SignalingMessage::offer({.sdp = sdp}));
  co_await std::move(sending);
}

}  // namespace detail

// Connects the session's signaling socket, makes the viewer on `strand`
// (`configure`, when given, adds the caller's handlers there before the
// client starts), relays the host's messages to it while the socket is open
// (candidates both ways through `route`, when given),
// and sends its offer (made with `peerOptions`). Returns once the offer is sent.
inline asio::awaitable<std::shared_ptr<LoopbackViewer>> startViewer(
    HostSignalingClient signaling, HostRef ref, std::string sessionID,
    asio::strand<asio::io_context::executor_type> strand, std::function<void(WebRTCClient&)> configure = {},
    CandidateRoute route = {}, GstRtcPeerOptions peerOptions = {}) {
  auto viewer = std::make_shared<LoopbackViewer>();
  viewer->route = std::move(route);
  auto connecting = signaling.connect(ref, "/v1/sessions/" + sessionID + "/signal");
  viewer->channel = std::make_shared<HostSignalingSession>(co_await std::move(connecting));
  auto making = runOnStrand(strand, [viewer, strand, configure = std::move(configure), peerOptions] {
    viewer->client = WebRTCClient::create(strand, makeGstRtcPeerFactory(peerOptions));
    viewer->client->onIceCandidate = [channel = viewer->channel, fromViewer = viewer->route.fromViewer,
                                      strand](WebRTCIceCandidate candidate) {
      std::optional<std::string> line = candidate.sdp;
      if (fromViewer) line = fromViewer(candidate.sdp);
      if (!line) return;
      auto message = SignalingMessage::ice(
          {.candidate = *line, .sdpMLineIndex = candidate.sdpMLineIndex, .sdpMid = candidate.sdpMid});
      asio::co_spawn(strand, channel->send(std::move(message)), asio::detached);
    };
    if (configure) configure(*viewer->client);
    viewer->client->start({.iceLocalAddresses = {"127.0.0.1"}});
  });
  co_await std::move(making);
  asio::co_spawn(strand, detail::relayToViewer(viewer), asio::detached);
  auto offering = asio::co_spawn(strand, detail::sendOffer(viewer), asio::use_awaitable);
  co_await std::move(offering);
  co_return viewer;
}

}  // namespace tessaran::testing
