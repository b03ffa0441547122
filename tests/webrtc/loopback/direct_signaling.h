// direct_signaling.h: a viewer client and a host session in one process,
// signaled by direct calls instead of a signaling socket: each side's ICE
// candidates go straight to the other (as a link emulator rewrites them,
// where one stands between), and one offer/answer exchange.
//
// Both run on the executor the sessions were made on.
//
//   exchangeCandidates(host, client, executor);
//   client->start({...});
//   co_await negotiate(client, host);
//   EXPECT_EQ(runScenario(scenario(), 120s), "");
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/webrtc_client.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran::testing {

// A candidate line as the other side is to see it, or nothing to keep it
// from the other side (a link emulator points them at itself).
using CandidateRewrite = std::function<std::optional<std::string>(const std::string&)>;

// Each side holds the other weakly: a callback must not keep its peer alive.
template <class Executor>
void exchangeCandidates(const std::shared_ptr<WebRTCStreamSession>& host, const std::shared_ptr<WebRTCClient>& client,
                        const Executor& executor, CandidateRewrite fromHost = {}, CandidateRewrite fromViewer = {}) {
  host->onIceCandidate = [weakClient = std::weak_ptr(client), executor,
                          fromHost = std::move(fromHost)](WebRTCIceCandidate candidate) {
    auto other = weakClient.lock();
    if (!other) return;
    if (fromHost) {
      auto line = fromHost(candidate.sdp);
      if (!line) return;
      candidate.sdp = *line;
    }
    asio::co_spawn(executor, other->addRemoteCandidate(candidate.sdp, candidate.sdpMLineIndex, candidate.sdpMid),
                   [](std::exception_ptr) {});
  };
  client->onIceCandidate = [weakHost = std::weak_ptr(host), executor,
                            fromViewer = std::move(fromViewer)](WebRTCIceCandidate candidate) {
    auto other = weakHost.lock();
    if (!other) return;
    if (fromViewer) {
      auto line = fromViewer(candidate.sdp);
      if (!line) return;
      candidate.sdp = *line;
    }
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

// Runs `scenario` on a strand of an io_context of its own until it ends or
// `limit` passes (which only guards against a hang). Returns what went
// wrong: empty when it ended without an exception.
inline std::string runScenario(asio::awaitable<void> scenario, std::chrono::seconds limit) {
  asio::io_context context;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(asio::make_strand(context), std::move(scenario), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
    context.stop();
  });
  context.run_for(limit);
  if (!finished) return "the scenario did not finish";
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "the scenario threw";
}

}  // namespace tessaran::testing
