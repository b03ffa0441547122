// direct_signaling.h: a viewer client and a host session in one process,
// signaled by direct calls instead of a signaling socket: each side's ICE
// candidates go straight to the other, and one offer/answer exchange.
//
// Both run on the executor the sessions were made on.
//
//   exchangeCandidates(host, client, executor);
//   client->start({...});
//   co_await negotiate(client, host);
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <string>

#include "webrtc/webrtc_client.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran::testing {

// Each side holds the other weakly: a callback must not keep its peer alive.
template <class Executor>
void exchangeCandidates(const std::shared_ptr<WebRTCStreamSession>& host, const std::shared_ptr<WebRTCClient>& client,
                        const Executor& executor) {
  host->onIceCandidate = [weakClient = std::weak_ptr(client), executor](WebRTCIceCandidate candidate) {
    auto other = weakClient.lock();
    if (!other) return;
    asio::co_spawn(executor, other->addRemoteCandidate(candidate.sdp, candidate.sdpMLineIndex, candidate.sdpMid),
                   [](std::exception_ptr) {});
  };
  client->onIceCandidate = [weakHost = std::weak_ptr(host), executor](WebRTCIceCandidate candidate) {
    auto other = weakHost.lock();
    if (!other) return;
    asio::co_spawn(executor, other->addRemoteCandidate(candidate.sdp, candidate.sdpMLineIndex, candidate.sdpMid),
                   [](std::exception_ptr) {});
  };
}

// The client offers, the host answers, the client takes the answer. Returns the answer.
inline asio::awaitable<std::string> negotiate(std::shared_ptr<WebRTCClient> client,
                                              std::shared_ptr<WebRTCStreamSession> host) {
  // GCC12-COAWAIT: each awaitable is a named local, not a temporary of its co_await.
  auto offering = client->createOffer(false);
  auto offer = co_await std::move(offering);
  auto answering = host->handleRemoteOffer(offer);
  auto answer = co_await std::move(answering);
  auto applying = client->setRemoteDescription(RtcSdpType::answer, answer);
  co_await std::move(applying);
  co_return answer;
}

}  // namespace tessaran::testing
