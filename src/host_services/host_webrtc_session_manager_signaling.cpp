// The viewer's signaling (offer, answer, candidates, bye), the host's own
// candidates going back, and the session statistics.
#include <cstdio>

#include "base/unicode/unicode.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

namespace {

// Text taken from the viewer's messages passes through here before it goes into a log line;
// maxLength is the limit handed to the sanitizer.
std::string sanitized(std::string_view text, std::size_t maxLength) {
  return ProcessOutputSanitizer::sanitize(text, maxLength, manager_text::kUnknownError);
}

// Calls format only when a value is present, so the formatters need no case for a missing one. An
// absent value becomes "-", which keeps every field of the stats line in its place.
template <class T, class Format>
std::string valueOrDash(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string("-");
}

// snprintf writes at most 63 characters and the terminator, so a very large value is cut short
// instead of running past the buffer. With "%.1f", 29.97 gives "30.0".
std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// std::to_string is overloaded and can't be deduced as a template argument; this gives valueOrDash
// one signature to take.
std::string decimal(std::int64_t value) { return std::to_string(value); }
std::string text(const std::string& value) { return value; }

}  // namespace

std::string HostWebRTCSessionManager::senderStatsLine(std::string_view sessionID, const WebRTCStatsSnapshot& snapshot) {
  std::string size = "-";
  // Both dimensions must be known, for example 1170 and 2532 give "1170x2532"; with only one of
  // them the size stays "-".
  if (snapshot.outboundFrameWidth && snapshot.outboundFrameHeight) {
    size = std::to_string(*snapshot.outboundFrameWidth) + "x" + std::to_string(*snapshot.outboundFrameHeight);
  }
  return "sender stats session=" + manager_text::sessionID(sessionID) +
         " outFps=" + valueOrDash(snapshot.outboundFramesPerSecond, [](double v) { return printed("%.1f", v); }) +
         " outSize=" + size + " encoded=" + valueOrDash(snapshot.framesEncoded, decimal) +
         " sent=" + valueOrDash(snapshot.framesSent, decimal) + " bytes=" + valueOrDash(snapshot.outboundBytesSent, decimal) +
         " avail=" + valueOrDash(snapshot.availableOutgoingBitrateBps, [](double v) { return printed("%.0f", v); }) +
         " reason=" + valueOrDash(snapshot.qualityLimitationReason, text) +
         " encoder=" + valueOrDash(snapshot.encoderImplementation, text);
}

// A plain function, not a coroutine: it takes the shared pointer and moves the arguments at the
// call, so the returned awaitable refers to nothing of the caller's. The work runs on strand_,
// where the session map is used.
asio::awaitable<void> HostWebRTCSessionManager::handleSignaling(std::string sessionID, SignalingMessage message) {
  return asio::co_spawn(strand_, handleSignalingOnStrand(shared_from_this(), std::move(sessionID), std::move(message)),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::handleSignalingOnStrand(Self self, std::string sessionID,
                                                                        SignalingMessage message) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;  // unknown sessions are ignored without a word
  const Log& log = self->hostWebRTCLogger_;
  const std::string safeID = manager_text::sessionID(sessionID);
  // An owning copy, because the map entry can be erased while this coroutine is suspended. For the
  // same reason the iterator must not be used after a co_await without a new lookup.
  const std::shared_ptr<WebRTCStreamSession> session = found->second.session;

  switch (message.type()) {
    case SignalingMessage::Type::offer: {
      std::string sdp = message.as<SignalingOffer>()->sdp;
      log.info("signaling offer (session=" + safeID + " sdp=" + std::to_string(unicode::characterCount(sdp)) +
               " chars)");
      // Stays empty when the offer fails with a std::exception; that alone decides below between
      // an answer and a bye.
      std::optional<std::string> answer;
      std::string failure;
      try {
        // The closure owns the SDP and the session, and co_spawn keeps the closure alive until its
        // coroutine ends. The SDP is moved out here, so its length has to be logged earlier.
        auto offer = [session, sdp = std::move(sdp)]() -> asio::awaitable<std::string> {
          co_return co_await session->handleRemoteOffer(sdp);
        };
        auto answering = asio::co_spawn(self->dependencies_.mainStrand, std::move(offer), asio::use_awaitable);
        answer = co_await std::move(answering);
      } catch (const std::exception& error) {
        failure = manager_text::description(error);
      }
      if (!answer) {
        // The session stays: only the viewer is told, and it decides to end it.
        log.info("signaling offer failed (session=" + safeID + "): " + failure + "; sending bye");
      }
      // Looked up again after the wait: a session closed meanwhile, or one without a send
      // function, gets no reply.
      found = self->sessions_.find(sessionID);
      if (found == self->sessions_.end() || !found->second.send) co_return;
      // A copy, so that the function outlives its map entry if the session closes while the
      // message is being sent.
      SignalingSend send = found->second.send;
      auto reply = answer ? SignalingMessage::answer({.sdp = std::move(*answer)}) : SignalingMessage::bye();
      auto sending = send(std::move(reply));
      co_await std::move(sending);
      co_return;
    }
    case SignalingMessage::Type::answer: {
      std::string sdp = message.as<SignalingAnswer>()->sdp;
      log.info("signaling answer (session=" + safeID + " sdp=" + std::to_string(unicode::characterCount(sdp)) +
               " chars)");
      auto apply = [session, sdp = std::move(sdp)]() -> asio::awaitable<void> {
        co_await session->setRemoteDescription(RtcSdpType::answer, sdp);
      };
      try {
        auto applying = asio::co_spawn(self->dependencies_.mainStrand, std::move(apply), asio::use_awaitable);
        co_await std::move(applying);
      } catch (const std::exception&) {
        // The host only answers; a stray answer changes nothing.
      }
      co_return;
    }
    case SignalingMessage::Type::ice: {
      const SignalingIceCandidate candidate = *message.as<SignalingIceCandidate>();
      // Logs one candidate per session. The flag is set before this case first suspends, while the
      // iterator is still valid.
      if (!found->second.didLogFirstIceCandidate) {
        const std::string mid = candidate.sdpMid ? sanitized(*candidate.sdpMid, 32) : "-";
        const std::string index = candidate.sdpMLineIndex ? sanitized(std::to_string(*candidate.sdpMLineIndex), 16) : "-";
        log.info("signaling ice (session=" + safeID + " mid=" + mid + " index=" + index + ")");
        found->second.didLogFirstIceCandidate = true;
      }
      // The index is dereferenced in the coroutine below, so a candidate without one is dropped
      // here. It has still been logged, with index "-".
      if (!candidate.sdpMLineIndex) co_return;
      auto add = [session, candidate]() -> asio::awaitable<void> {
        co_await session->addRemoteCandidate(candidate.candidate, *candidate.sdpMLineIndex, candidate.sdpMid);
      };
      // A candidate that can't be added is only logged; the session stays and later candidates are
      // still tried.
      try {
        auto adding = asio::co_spawn(self->dependencies_.mainStrand, std::move(add), asio::use_awaitable);
        co_await std::move(adding);
      } catch (const std::exception& error) {
        log.info(iceCandidateFailureText(sessionID, error));
      }
      co_return;
    }
    // The viewer is the one leaving, so the session closes without a bye being sent back.
    case SignalingMessage::Type::bye: {
      auto closing = closeSessionOnStrand(self, sessionID, ByeToViewer::skip);
      co_await std::move(closing);
      co_return;
    }
  }
}

// ---- Statistics

asio::awaitable<std::optional<WebRTCStatsSnapshot>> HostWebRTCSessionManager::fetchSnapshot(
    Self self, std::shared_ptr<WebRTCStreamSession> session) {
  // The stream session is used on the main strand; the caller resumes on its own executor with the
  // result, or with the exception if fetching throws.
  auto fetch = [session]() -> asio::awaitable<std::optional<WebRTCStatsSnapshot>> {
    co_return co_await session->fetchStats();
  };
  auto fetching = asio::co_spawn(self->dependencies_.mainStrand, std::move(fetch), asio::use_awaitable);
  co_return co_await std::move(fetching);
}

asio::awaitable<std::optional<SessionStatsResponse>> HostWebRTCSessionManager::statsOnStrand(Self self,
                                                                                             std::string sessionID) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return std::nullopt;
  // Taken before the wait, so pruning and the new byte sample both use the time of the request,
  // however long the fetch takes.
  const Instant now = self->dependencies_.clock();
  // A full copy, since the entry may be gone after the wait; it then supplies the statistics and
  // the udid.
  const SessionState before = found->second;
  auto fetching = fetchSnapshot(self, before.session);
  const std::optional<WebRTCStatsSnapshot> snapshot = co_await std::move(fetching);
  if (snapshot) self->hostWebRTCLogger_.info(senderStatsLine(sessionID, *snapshot));
  // Looked up again: frames may have been added meanwhile, and a session
  // closed meanwhile is answered from its last state, never stored back.
  StreamStatsAccumulator stats;
  std::string udid;
  found = self->sessions_.find(sessionID);
  if (found != self->sessions_.end()) {
    found->second.stats.pruneSamples(now);
    found->second.stats.noteBytesSent(snapshot, now);
    // Copied after the stored entry was updated, so this response includes the new sample and the
    // next request builds on it.
    stats = found->second.stats;
    udid = found->second.udid;
  } else {
    stats = before.stats;
    stats.pruneSamples(now);
    stats.noteBytesSent(snapshot, now);
    udid = before.udid;
  }
  SessionStatsResponse response = stats.makeStatsResponse(snapshot);
  // The accumulator is given neither id, so both are filled in here.
  response.sessionId = sessionID;
  response.udid = udid;
  co_return response;
}

}  // namespace tessaran
