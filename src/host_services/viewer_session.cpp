// One viewer's session: its lifecycle, the stream session's callbacks, the
// viewer's signaling, its statistics and the limits of its sender.
#include "host_services/viewer_session.h"

#include <algorithm>
#include <cstdio>

#include "base/unicode/unicode.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

namespace {

// The textual forms of the framework's states, in their numbering.
std::string_view connectionStateText(RtcPeerConnectionState state) {
  // Indexed by the enumerator's number without a range check, so the texts must stay in the
  // enumeration's order, with one for each of its values.
  static constexpr std::string_view kTexts[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return kTexts[static_cast<std::size_t>(state)];
}

std::string_view dataChannelStateText(RtcDataChannelState state) {
  static constexpr std::string_view kTexts[] = {"connecting", "open", "closing", "closed"};
  return kTexts[static_cast<std::size_t>(state)];
}

// webrtcbin reports a jitter over an unknown clock rate as -0.0: a zero of
// either sign is written as 0.
std::optional<double> withoutNegativeZero(std::optional<double> value) {
  // -0.0 compares equal to 0, so this one test catches both signs; an unset value stays unset.
  if (value && *value == 0) return 0.0;
  return value;
}

std::string sanitized(std::string_view text, std::size_t maxLength) {
  return ProcessOutputSanitizer::sanitize(text, maxLength, manager_text::kUnknownError);
}

// The formatter runs only on a value that is present, so a dash in the log means not reported and
// stays distinct from a measured 0.
template <class T, class Format>
std::string valueOrDash(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string("-");
}

// snprintf cuts a text that does not fit the buffer instead of writing past it, and always ends it
// with a null.
std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A plain function because std::to_string is overloaded and could not be deduced as the Format
// argument of valueOrDash.
std::string decimal(std::int64_t value) { return std::to_string(value); }
std::string text(const std::string& value) { return value; }

}  // namespace

// ---- Statistics

SessionStatsResponse ViewerSession::StreamStatsAccumulator::makeStatsResponse(
    const std::optional<WebRTCStatsSnapshot>& snapshot) const {
  // The measures are taken over the configured window length, not over the time the samples really
  // span. Samples must therefore be pruned to the window before this runs, as stats() does.
  const auto windowMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  const double windowSeconds = static_cast<double>(windowMilliseconds) / 1000.0;
  std::int64_t bytes = 0;
  for (const auto& sample : samples) bytes += sample.bytes;
  const auto measures =
      measureCaptureWindow(windowSeconds, static_cast<std::int64_t>(samples.size()), bytes, targetFps);

  SessionStatsResponse response;
  response.timestamp = std::chrono::system_clock::now();
  SessionCaptureStats& capture = response.capture;
  capture.fps = measures.fps;
  capture.targetFps = targetFps;
  // Nothing sent is measured yet: the captured pixels are no bitrate of the stream.
  capture.estimatedBitrateKbps = encodedBitrateKbps.value_or(0);
  capture.droppedFrames = measures.droppedFrames;
  capture.width = lastWidth;
  capture.height = lastHeight;
  capture.captureMode = std::string(SimulatorCapture::modeText(captureMode));
  capture.pureCaptureAvailable = pureCaptureAvailable;
  capture.captureError = captureError;
  capture.maxDimension = targetMaxDimension;
  capture.maxBitrateBps = targetMaxBitrateBps;
  capture.degradationPreference = degradationPreference;
  capture.captureBufferDepth = captureBufferDepth;

  SessionConnectionStats& connection = response.connection;
  connection.peerConnectionState = connectionState;
  connection.dataChannelState = dataChannelState;
  // Without a snapshot the measured connection fields keep their defaults, while the two state
  // texts above still come from the callbacks' last reports.
  if (snapshot) {
    connection.roundTripTimeMs = withoutNegativeZero(snapshot->roundTripTimeMs);
    connection.packetsLost = snapshot->packetsLost;
    connection.packetsReceived = snapshot->packetsReceived;
    connection.jitterMs = withoutNegativeZero(snapshot->jitterMs);
    connection.packetLossPercent = packetLossPercent(snapshot->packetsLost, snapshot->packetsReceived);
    // A sending peer counts no received packets: the viewer's latest report says how much it lost.
    if (!connection.packetLossPercent && snapshot->fractionLost) {
      // The fraction runs from 0 to 1, so 0.02 is reported as 2 percent; a value outside that
      // range is pulled to its nearest end.
      connection.packetLossPercent = std::clamp(*snapshot->fractionLost, 0.0, 1.0) * 100.0;
    }
    if (snapshot->availableOutgoingBitrateBps) {
      // Divided as a floating-point number, so fractions of a kilobit survive: 2,500,500 bit/s
      // becomes 2500.5.
      connection.availableOutgoingBitrateKbps = *snapshot->availableOutgoingBitrateBps / 1000.0;
    }
  }
  return response;
}

// A sample exactly one window old stays. One that arrived after the given instant has a negative
// age and stays too, which happens when frames come in while stats() waits for its snapshot.
void ViewerSession::StreamStatsAccumulator::pruneSamples(Instant now) {
  std::erase_if(samples, [&](const FrameSample& sample) { return now - sample.timestamp > window; });
}

// Turns the sender's running byte counter into a rate: it keeps a short list of readings and
// divides the growth between the oldest and the newest by the time between them. A missing
// snapshot or counter changes nothing, so the last rate stands.
void ViewerSession::StreamStatsAccumulator::noteBytesSent(const std::optional<WebRTCStatsSnapshot>& snapshot,
                                                          Instant now) {
  if (!snapshot || !snapshot->outboundBytesSent) return;
  const std::int64_t bytes = *snapshot->outboundBytesSent;
  // stats() takes its instant before it waits, so two overlapping calls can finish in the opposite
  // order. A reading from before the last one would give a wrong time span, so the list starts
  // afresh with it.
  if (!sentBytes.empty() && now < sentBytes.back().timestamp) sentBytes.clear();
  // A new sender counts from zero again, somewhere after the previous read.
  if (!sentBytes.empty() && bytes < sentBytes.back().bytes) sentBytes = {{sentBytes.back().timestamp, 0}};
  sentBytes.push_back({now, bytes});
  // The rate spans at least the previous read, else about two windows.
  while (sentBytes.size() > 2 && now - sentBytes[1].timestamp >= 2 * window) sentBytes.erase(sentBytes.begin());
  // A single reading has no interval to measure, which is the case on the first call and after the
  // list was cleared.
  if (sentBytes.size() < 2) return;
  const auto& first = sentBytes.front();
  // The sender's counter moves a frame, or a burst of them, at a time: over a
  // few milliseconds one key frame reads as hundreds of megabits. Until the
  // reads span a whole window the previous rate, or none, stands.
  if (now - first.timestamp < window) return;
  const double seconds = std::chrono::duration<double>(now - first.timestamp).count();
  // Bytes to kilobits per second, cut to a whole number: 250,000 bytes over 2 s give 1000. The
  // difference cannot be negative, because a counter that fell was rebased to zero above.
  encodedBitrateKbps = static_cast<std::int64_t>(static_cast<double>(bytes - first.bytes) * 8.0 / 1000.0 / seconds);
}

// The bitrate, frame rate and size come from the limits; the degradation preference, adaptive
// policy and buffer depth come from the request. Each limit is stored both as the current value
// and as the allowed maximum: later retargets move the current values, while the maxima stay as
// the ceiling they are capped against.
void ViewerSession::State::applyConfiguration(const StreamConfiguration& limits, const StreamConfiguration& requested) {
  currentMaxBitrateBps = limits.maxBitrateBps;
  currentMaxFramerate = limits.fps;
  maxAllowedBitrateBps = limits.maxBitrateBps;
  maxAllowedFramerate = limits.fps;
  maxAllowedDimension = limits.maxDimension;
  stats.targetFps = limits.fps;
  stats.targetMaxBitrateBps = limits.maxBitrateBps;
  stats.targetMaxDimension = limits.maxDimension;
  degradationPreference = requested.degradationPreference;
  adaptivePolicy = requested.adaptivePolicy;
  stats.degradationPreference = std::string(rawValue(requested.degradationPreference));
  stats.captureBufferDepth = requested.captureBufferDepth;
}

// ---- Texts

std::string ViewerSession::senderStatsLine(std::string_view sessionID, const WebRTCStatsSnapshot& snapshot) {
  std::string size = "-";
  // A size needs both sides; with only one of them known the line shows a dash.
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

std::string ViewerSession::iceCandidateFailureText(std::string_view sessionID, const std::exception& error) {
  return "failed to add ICE candidate (session=" + manager_text::sessionID(sessionID) +
         "): " + manager_text::description(error);
}

// ---- Lifecycle

ViewerSession::~ViewerSession() {
  // The drain, the loop and the pump hold the viewer weakly; a sleeping loop wakes to find it gone.
}

// Wires the stream session's events to this viewer. The callbacks hold the viewer weakly because
// the viewer owns the session: a strong reference would form a cycle that keeps both alive. The
// handlers written here leave the viewer's state alone and start a task on its strand, which does
// the work there.
void ViewerSession::installCallbacks(WebRTCStreamSession& session) {
  Weak weak = weak_from_this();
  session.onIceCandidate = [weak](WebRTCIceCandidate candidate) {
    auto self = weak.lock();
    if (!self) return;
    // The task gets a strong reference, so the viewer lives until the candidate has been handed to
    // the signaling channel.
    self->spawn(forwardLocalCandidate(self, std::move(candidate)));
  };
  session.onDataMessage = controlMessageSink();
  session.onConnectionStateChange = [weak](RtcPeerConnectionState state) {
    auto self = weak.lock();
    if (!self) return;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda, which is gone before the
    // task first runs.
    self->spawn([](Weak weak, RtcPeerConnectionState state) -> asio::awaitable<void> {
      auto self = weak.lock();
      // Checked again on the strand, since the viewer may have ended or been destroyed between the
      // callback and this task.
      if (!self || !self->isOpen()) co_return;
      self->state_.stats.connectionState = std::string(connectionStateText(state));
      if (state != RtcPeerConnectionState::connected) co_return;
      // A decoder cannot show a picture before it has a key frame, so a newly connected viewer
      // asks for one at once. The request goes through the usual spacing and is dropped if another
      // was made just before.
      auto requesting = self->requestKeyframe();
      co_await std::move(requesting);
    }(weak, state));
  };
  session.onDataChannelStateChange = [weak](RtcDataChannelState state) {
    auto self = weak.lock();
    if (!self) return;
    self->spawn([](Weak weak, RtcDataChannelState state) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (self && self->isOpen()) self->state_.stats.dataChannelState = std::string(dataChannelStateText(state));
      co_return;
    }(weak, state));
  };
}

void ViewerSession::open(std::shared_ptr<WebRTCStreamSession> session) {
  // The sink takes its copy of the session before the next line moves the pointer away; in the
  // other order it would be built with a null session.
  frameSink_ = std::make_shared<ViewerFrameSink>(session);
  state_.session = std::move(session);
  phase_ = Phase::open;
}

// Ends the viewer without clearing its state: the session, the identifiers and the send function
// stay, so sayBye() can still send and a stats() call that is waiting can still answer.
void ViewerSession::end() {
  // The refused candidates of the last second have had no line yet.
  if (const auto held = iceFailureLines_.flush()) {
    dependencies_.log.info("failed to add ICE candidate (session=" + manager_text::sessionID(state_.id) +
                           "): " + LogRepeatLimiter::heldText(*held));
  }
  // Set before the loops are stopped, so that whatever resumes afterwards finds the viewer no
  // longer open.
  phase_ = Phase::ended;
  stopLogPump();
  cancelLoops();
}

void ViewerSession::spawn(asio::awaitable<void> task) {
  spawnLogged(dependencies_.strand, std::move(task), dependencies_.log);
}

// ---- Signaling

void ViewerSession::attachSignaling(SignalingSend send) {
  // A viewer that is not open ignores the channel; for an open one the new channel replaces the
  // previous one.
  if (isOpen()) state_.send = std::move(send);
}

// Does not ask whether the viewer is open, so the farewell can also be sent after end(). Without a
// signaling channel it does nothing.
asio::awaitable<void> ViewerSession::sayBye() {
  if (!state_.send) co_return;
  // Sends through a copy, because attachSignaling() may replace the stored function during the
  // wait and would destroy it while its coroutine still uses it. The other senders below do the
  // same.
  SignalingSend send = state_.send;
  auto sending = send(SignalingMessage::bye());
  co_await std::move(sending);
}

asio::awaitable<void> ViewerSession::forwardLocalCandidate(Self self, WebRTCIceCandidate candidate) {
  if (!self->isOpen() || !self->state_.send) co_return;  // dropped, not queued
  SignalingSend send = self->state_.send;
  auto message = SignalingMessage::ice(
      SignalingIceCandidate{.candidate = candidate.sdp, .sdpMLineIndex = candidate.sdpMLineIndex, .sdpMid = candidate.sdpMid});
  auto sending = send(std::move(message));
  co_await std::move(sending);
}

// Handles one message from the viewer and tells the caller whether the session still exists
// afterwards. Peer connection work runs on the main strand, and its errors are caught here: a
// refused offer ends the session, while a bad answer or candidate leaves it running. An error
// thrown while sending a reply is not caught and reaches the caller.
asio::awaitable<SignalingOutcome> ViewerSession::handleSignaling(SignalingMessage message) {
  // An ended session ignores the viewer without a word.
  if (!isOpen()) co_return SignalingOutcome::sessionGoesOn;
  // Keeps the viewer, and with it the log reference below, alive across every wait in this method.
  auto self = shared_from_this();
  const Log& log = dependencies_.log;
  const std::string safeID = manager_text::sessionID(state_.id);
  // The lambdas sent to the main strand capture this copy, so they never read the viewer's state
  // away from its own strand.
  const std::shared_ptr<WebRTCStreamSession> session = state_.session;

  switch (message.type()) {
    case SignalingMessage::Type::offer: {
      std::string sdp = message.as<SignalingOffer>()->sdp;
      // Logs only the length of the description, and must come before the text is moved into the
      // lambda below.
      log.info("signaling offer (session=" + safeID + " sdp=" + std::to_string(unicode::characterCount(sdp)) +
               " chars)");
      std::optional<std::string> answer;
      // A coroutine cannot wait inside a catch handler, so the error text is carried out of it and
      // the bye is sent after the block.
      std::string failure;
      try {
        auto offer = [session, sdp = std::move(sdp)]() -> asio::awaitable<std::string> {
          co_return co_await session->handleRemoteOffer(sdp);
        };
        auto answering = asio::co_spawn(dependencies_.mainStrand, std::move(offer), asio::use_awaitable);
        answer = co_await std::move(answering);
      } catch (const std::exception& error) {
        failure = manager_text::description(error);
      }
      if (answer) {
        // The viewer may have ended during the negotiation, or may have no channel; the answer is
        // then dropped.
        if (!isOpen() || !state_.send) co_return SignalingOutcome::sessionGoesOn;
        SignalingSend send = state_.send;
        auto sending = send(SignalingMessage::answer({.sdp = std::move(*answer)}));
        co_await std::move(sending);
        co_return SignalingOutcome::sessionGoesOn;
      }
      // A session without a negotiated peer would only hold its capture
      // (the mapped framebuffer, its threads) for nothing: the viewer is
      // told why, then the session ends at once.
      log.info("signaling offer failed (session=" + safeID + "): " + failure + "; sending bye");
      // A viewer that ended while its offer was being negotiated gets no bye from here and is not
      // ended a second time.
      if (!isOpen()) co_return SignalingOutcome::sessionGoesOn;
      if (state_.send) {
        SignalingSend send = state_.send;
        auto sending = send(SignalingMessage::bye(std::string(kOfferRefused)));
        co_await std::move(sending);
      }
      auto host = host_.lock();
      // Sending the bye was another wait in which the session may have ended by another path, so
      // this is checked again before the host is told that the viewer left.
      if (!host || !isOpen()) co_return SignalingOutcome::sessionGoesOn;
      auto ending = host->viewerLeft(state_.id);
      co_await std::move(ending);
      co_return SignalingOutcome::sessionEnded;
    }
    case SignalingMessage::Type::answer: {
      std::string sdp = message.as<SignalingAnswer>()->sdp;
      log.info("signaling answer (session=" + safeID + " sdp=" + std::to_string(unicode::characterCount(sdp)) +
               " chars)");
      auto apply = [session, sdp = std::move(sdp)]() -> asio::awaitable<void> {
        co_await session->setRemoteDescription(RtcSdpType::answer, sdp);
      };
      try {
        auto applying = asio::co_spawn(dependencies_.mainStrand, std::move(apply), asio::use_awaitable);
        co_await std::move(applying);
      } catch (const std::exception&) {
        // The host only answers; a stray answer changes nothing.
      }
      co_return SignalingOutcome::sessionGoesOn;
    }
    case SignalingMessage::Type::ice: {
      const SignalingIceCandidate candidate = *message.as<SignalingIceCandidate>();
      if (!state_.didLogFirstIceCandidate) {
        // Only the first candidate of a session is described in the log. Its fields come from the
        // viewer, so they are sanitized and limited in length before they are written.
        const std::string mid = candidate.sdpMid ? sanitized(*candidate.sdpMid, 32) : "-";
        const std::string index = candidate.sdpMLineIndex ? sanitized(std::to_string(*candidate.sdpMLineIndex), 16) : "-";
        log.info("signaling ice (session=" + safeID + " mid=" + mid + " index=" + index + ")");
        state_.didLogFirstIceCandidate = true;
      }
      // Adding a candidate needs its media line index, so one without it is ignored. The lambda
      // below relies on this check when it reads the index.
      if (!candidate.sdpMLineIndex) co_return SignalingOutcome::sessionGoesOn;
      auto add = [session, candidate]() -> asio::awaitable<void> {
        co_await session->addRemoteCandidate(candidate.candidate, *candidate.sdpMLineIndex, candidate.sdpMid);
      };
      try {
        auto adding = asio::co_spawn(dependencies_.mainStrand, std::move(add), asio::use_awaitable);
        co_await std::move(adding);
      } catch (const std::exception& error) {
        const double now = std::chrono::duration<double>(dependencies_.clock().time_since_epoch()).count();
        // One viewer can send many bad candidates, so the limiter decides which failures get a
        // line. An empty result writes none; the held ones are mentioned on the next admitted
        // line, or by end() if no other follows.
        if (const auto held = iceFailureLines_.admit(now)) {
          log.info(iceCandidateFailureText(state_.id, error) + LogRepeatLimiter::heldSuffix(*held));
        }
      }
      co_return SignalingOutcome::sessionGoesOn;
    }
    case SignalingMessage::Type::bye: {
      // The viewer leaves by its own wish, so no bye goes back. The host does the ending; once the
      // host is gone there is nobody to do it and the outcome stays unchanged.
      auto host = host_.lock();
      if (!host) co_return SignalingOutcome::sessionGoesOn;
      auto leaving = host->viewerLeft(state_.id);
      co_await std::move(leaving);
      co_return SignalingOutcome::sessionEnded;
    }
  }
  co_return SignalingOutcome::sessionGoesOn;
}

// ---- Statistics

asio::awaitable<std::optional<WebRTCStatsSnapshot>> ViewerSession::fetchSnapshot(
    Strand mainStrand, std::shared_ptr<WebRTCStreamSession> session) {
  // Works on the session alone and never touches the viewer, so it does not matter if the viewer
  // ends during the fetch. An error from the fetch reaches the caller.
  auto fetch = [session]() -> asio::awaitable<std::optional<WebRTCStatsSnapshot>> {
    co_return co_await session->fetchStats();
  };
  auto fetching = asio::co_spawn(mainStrand, std::move(fetch), asio::use_awaitable);
  co_return co_await std::move(fetching);
}

// Needs the session that open() stores, as the fetch uses it without a null check. After the wait
// the order matters: the frames are read, then pruned, the sent bytes are noted, and only then is
// the response built from the results.
asio::awaitable<SessionStatsResponse> ViewerSession::stats() {
  auto self = shared_from_this();
  // Taken before the wait, so both the pruning and the bitrate refer to the moment of the request,
  // not to the moment the snapshot arrived.
  const Instant now = dependencies_.clock();
  auto fetching = fetchSnapshot(dependencies_.mainStrand, state_.session);
  const std::optional<WebRTCStatsSnapshot> snapshot = co_await std::move(fetching);
  if (snapshot) dependencies_.log.info(senderStatsLine(state_.id, *snapshot));
  // Read after the wait: frames may have been added meanwhile. A session
  // ended meanwhile is answered from its last state.
  readFrames(state_.stats);
  state_.stats.pruneSamples(now);
  state_.stats.noteBytesSent(snapshot, now);
  SessionStatsResponse response = state_.stats.makeStatsResponse(snapshot);
  response.sessionId = state_.id;
  response.udid = state_.udid;
  co_return response;
}

// Reads the frame tally into the copy, so the viewer's own state is not changed. The encoded
// bitrate in it is the one the last stats() call worked out.
ViewerSession::State ViewerSession::state() const {
  State copy = state_;
  readFrames(copy.stats);
  return copy;
}

// Refreshes the frame figures from the sink's tally. Before open() there is no sink and the
// figures stay as they are.
void ViewerSession::readFrames(StreamStatsAccumulator& stats) const {
  if (!frameSink_) return;
  const FrameTally& tally = frameSink_->tally();
  // A size is overwritten only when the tally has one, so the last known width and height are not
  // lost.
  if (const auto width = tally.lastWidth()) stats.lastWidth = width;
  if (const auto height = tally.lastHeight()) stats.lastHeight = height;
  // The samples are replaced, not added to: the tally returns the whole window each time, and
  // appending would count the same frames again on the next call.
  stats.samples.clear();
  for (const auto& sample : tally.samples(stats.window)) stats.samples.push_back({sample.arrival, sample.bytes});
}

// The mode is stored in the state and again in the statistics, and both must change together. Only
// a switch to iosurface clears the capture error; with a fallback mode the text that explains it
// stays visible.
void ViewerSession::noteCaptureMode(CaptureMode mode) {
  state_.captureMode = mode;
  state_.stats.captureMode = mode;
  state_.stats.pureCaptureAvailable = mode == CaptureMode::iosurface;
  if (mode == CaptureMode::iosurface) state_.stats.captureError.reset();
}

void ViewerSession::noteCaptureError(std::optional<std::string> text) { state_.stats.captureError = std::move(text); }

// Sets the same fields as noteCaptureMode() but records the reason along with the mode.
void ViewerSession::noteCaptureUnavailable(std::string text) {
  state_.captureMode = CaptureMode::unavailable;
  state_.stats.captureMode = CaptureMode::unavailable;
  state_.stats.pureCaptureAvailable = false;
  state_.stats.captureError = std::move(text);
}

// ---- Limits

asio::awaitable<void> ViewerSession::applyLimits(StreamConfiguration effective) {
  if (!isOpen()) co_return;
  auto self = shared_from_this();
  auto limit = [session = state_.session, effective] {
    session->setSenderLimits(effective.maxBitrateBps, effective.fps, effective.degradationPreference);
  };
  auto limiting = onMain(std::move(limit));
  co_await std::move(limiting);
  if (isOpen()) state_.applyConfiguration(effective, effective);
}

// Caps a wanted capture rate and size by this viewer's maxima and returns a target only when it
// differs from the running capture. A value not given is taken from the running capture. The
// viewer's own targets are updated either way.
std::optional<ViewerSession::CaptureTarget> ViewerSession::targetCapture(const StreamConfiguration& running,
                                                                         std::optional<std::int64_t> fps,
                                                                         std::optional<std::int64_t> maxDimension) {
  const std::int64_t requestedFps = fps.value_or(running.fps);
  const std::int64_t cappedFps = std::min(requestedFps, state_.maxAllowedFramerate);
  const std::optional<std::int64_t> requestedDimension = maxDimension ? maxDimension : running.maxDimension;
  std::optional<std::int64_t> cappedDimension = requestedDimension;
  // No maximum means the size passes unchanged. Under a maximum of 1280 a request for 1920 becomes
  // 1280, 720 stays 720, and no size at all, meaning uncapped, becomes 1280.
  if (state_.maxAllowedDimension) {
    cappedDimension = requestedDimension ? std::min(*requestedDimension, *state_.maxAllowedDimension)
                                         : *state_.maxAllowedDimension;
  }
  // Compares the capped values, not the requested ones: asking for 120 with a maximum of 60 while
  // the capture runs at 60 is no change and causes no retarget.
  const bool changed = cappedFps != running.fps || cappedDimension != running.maxDimension;

  state_.stats.targetFps = cappedFps;
  state_.currentMaxFramerate = cappedFps;
  state_.stats.targetMaxDimension = cappedDimension;
  if (!changed) return std::nullopt;

  const auto sizeText = [](std::optional<std::int64_t> value) { return manager_text::optionalNumber(value, "auto"); };
  // Reached only when the capture will change, so a viewer that keeps asking beyond its maximum
  // does not fill the log.
  if (state_.maxAllowedFramerate < requestedFps || cappedDimension != requestedDimension) {
    dependencies_.log.info("signalingV2: capped capture target (udid=" + manager_text::udid(state_.udid) + " fps=" +
                           std::to_string(requestedFps) + "->" + std::to_string(cappedFps) +
                           " max=" + sizeText(requestedDimension) + "->" + sizeText(cappedDimension) + ")");
  }
  return CaptureTarget{.fps = cappedFps, .maxDimension = cappedDimension};
}

// Moves the sender's bitrate and frame rate within the viewer's maxima, which it leaves alone.
// With a maximum of 12,000,000 bit/s, a target of 4,000,000 can later be raised again, but
// 20,000,000 becomes 12,000,000.
asio::awaitable<void> ViewerSession::retargetSender(std::int64_t bitrateBps, std::int64_t fps) {
  if (!isOpen()) co_return;
  auto self = shared_from_this();
  const std::int64_t cappedBitrate =
      state_.maxAllowedBitrateBps ? std::min(bitrateBps, *state_.maxAllowedBitrateBps) : bitrateBps;
  const std::int64_t cappedFps = std::min(fps, state_.maxAllowedFramerate);
  if (cappedBitrate != bitrateBps || state_.maxAllowedFramerate < fps) {
    dependencies_.log.info("signalingV2: capped sender target (session=" + manager_text::sessionID(state_.id) +
                           " bps=" + std::to_string(bitrateBps) + "->" + std::to_string(cappedBitrate) +
                           " fps=" + std::to_string(fps) + "->" + std::to_string(cappedFps) + ")");
  }
  // Recorded before the wait, unlike in applyLimits(), so a statistics request that runs meanwhile
  // already reports the new target.
  state_.currentMaxBitrateBps = cappedBitrate;
  state_.stats.targetMaxBitrateBps = cappedBitrate;
  state_.currentMaxFramerate = cappedFps;
  state_.stats.targetFps = cappedFps;
  auto limit = [session = state_.session, cappedBitrate, cappedFps] {
    // Carries only the bitrate and the frame rate; no degradation preference is given here.
    session->setSenderLimits(cappedBitrate, cappedFps, std::nullopt);
  };
  auto limiting = onMain(std::move(limit));
  co_await std::move(limiting);
}

// Asks the encoder side for a key frame, at most once per kKeyframeSpacing. A request that comes
// too early is dropped, not postponed.
asio::awaitable<void> ViewerSession::requestKeyframe() {
  if (!isOpen()) co_return;
  auto self = shared_from_this();
  const Instant now = dependencies_.clock();
  // A session that never asked counts as having asked a minute ago.
  const Instant last = state_.lastKeyframeRequestAt.value_or(now - std::chrono::seconds(60));
  if (now - last < kKeyframeSpacing) co_return;
  // Noted before the wait, so a second request that runs while this one is on the main strand
  // already sees it and is dropped.
  state_.lastKeyframeRequestAt = now;
  auto request = [session = state_.session] { session->requestKeyframe(); };
  auto requesting = onMain(std::move(request));
  co_await std::move(requesting);
}

}  // namespace tessaran
