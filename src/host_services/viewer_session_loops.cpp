// What runs for a viewer in the background: the host's adaptive loop (every
// period it reads the statistics and the frames actually sent, sets the
// sender's bitrate and frame rate when the targets changed, and asks for a key
// frame after heavy loss or when many frames are missing); the signaling-v2
// loop (the viewer's adaptive targets, taken one after another from its
// signaling-v2 channel, reach the sender limits and the capture through an
// AdaptiveTargetApplier); and the log pump, which forwards every line of the
// viewer's log subscription as a signaling-v2 `logLine` on its
// "tessaran.adaptive_v2" channel.
//
// A pump holds neither the viewer nor the manager: it reads the stream
// session through a weak reference, so a closed session ends it. While the
// viewer's channel holds more than kLogLineBufferLimit unsent, lines are
// dropped as failed sends, so a viewer that cannot keep up never grows the
// host's memory.
#include <asio/detached.hpp>

#include "host_services/adaptive_policy.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "host_services/viewer_session.h"
#include "webrtc/adaptive_target_applier.h"

namespace tessaran {

namespace {

std::string targetText(const SignalingV2::AdaptiveTarget& target) {
  return "bps=" + std::to_string(target.bitrateBps) + " fps=" + std::to_string(target.fps) +
         " dim=" + std::to_string(target.maxDimension);
}

std::int64_t wallClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one line on the session's signaling-v2 channel (main strand); false when it failed or was refused.
bool sendLogLine(WebRTCStreamSession& session, const SignalingV2::LogLineFrame& frame) {
  if (session.signalingV2BufferedAmount() > ViewerSession::kLogLineBufferLimit) return false;
  try {
    session.signalingV2().send(frame);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void ViewerSession::cancelLoops() {
  adaptiveLoop_.cancel();
  signalingV2Loop_.cancel();
}

// ---- The host's adaptive loop

void ViewerSession::startAdaptiveLoop() {
  adaptiveLoop_.start(loggingFailure(runAdaptiveLoop(weak_from_this()), dependencies_.log));
}

asio::awaitable<void> ViewerSession::runAdaptiveLoop(Weak weak) {
  // A cancellation cuts the sleep short, never a round.
  co_await onlyWaitsCancellable();
  for (;;) {
    SleepFunction sleep;
    if (auto self = weak.lock()) sleep = self->dependencies_.sleep;
    // A viewer that is gone can no longer cancel the loop: it ends here.
    if (!sleep) co_return;
    // The viewer is held only during a round, never while sleeping.
    auto sleeping = cancellableWait(sleep(adaptive_policy::kPeriod));
    const bool slept = co_await std::move(sleeping);
    if (!slept) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto ticking = self->adaptiveTick();
    co_await std::move(ticking);
    const bool cancelled = co_await taskCancelled();
    if (cancelled) co_return;
  }
}

asio::awaitable<void> ViewerSession::adaptiveTick() {
  if (!isOpen()) co_return;
  auto self = shared_from_this();
  auto host = host_.lock();
  const SimulatorCapture::State* capture = host ? host->runningCapture(state_.udid) : nullptr;
  if (!capture) co_return;
  const std::int64_t configuredFps = capture->configuration.fps;
  const std::optional<std::int64_t> configuredBitrate = capture->configuration.maxBitrateBps;
  host.reset();

  const Instant now = dependencies_.clock();
  auto fetching = fetchSnapshot(dependencies_.mainStrand, state_.session);
  const std::optional<WebRTCStatsSnapshot> snapshot = co_await std::move(fetching);
  // Ended meanwhile: nothing is stored (an ended session is never opened again).
  if (!isOpen()) co_return;
  State& state = state_;
  readFrames(state.stats);
  state.stats.pruneSamples(now);
  state.stats.noteBytesSent(snapshot, now);
  const SessionStatsResponse measured = state.stats.makeStatsResponse(snapshot);
  // Receiver reports come every few hundred milliseconds: a read between two
  // carries none, and that is no news about the path.
  if (snapshot && snapshot->roundTripTimeMs) state.lastRoundTripTimeMs = snapshot->roundTripTimeMs;

  const AdaptiveInputs inputs{
      .policy = state.adaptivePolicy,
      .configuredFps = configuredFps,
      .configuredBitrateBps = configuredBitrate,
      .availableOutgoingBitrateBps = snapshot ? snapshot->availableOutgoingBitrateBps : std::nullopt,
      .packetLossPercent = measured.connection.packetLossPercent,
      .roundTripTimeMs = state.lastRoundTripTimeMs,
      .missingFrames = measured.capture.droppedFrames,
  };
  const AdaptiveTargets targets = adaptiveTargets(inputs);
  const bool changed = targets.bitrateBps != state.currentMaxBitrateBps || state.currentMaxFramerate != targets.fps;
  if (changed) {
    state.currentMaxBitrateBps = targets.bitrateBps;
    state.currentMaxFramerate = targets.fps;
    state.stats.targetFps = targets.fps;
    state.stats.targetMaxBitrateBps = targets.bitrateBps;
    auto limit = [session = state.session, targets, preference = state.degradationPreference] {
      session->setSenderLimits(targets.bitrateBps, targets.fps, preference);
    };
    auto limiting = onMain(std::move(limit));
    co_await std::move(limiting);
    if (!isOpen()) co_return;
  }

  if (!adaptiveKeyframeDue(inputs, state_.lastKeyframeRequestAt, now)) co_return;
  state_.lastKeyframeRequestAt = now;
  auto request = [session = state_.session] { session->requestKeyframe(); };
  auto requesting = onMain(std::move(request));
  co_await std::move(requesting);
}

// ---- The signaling-v2 loop

void ViewerSession::startSignalingV2Loop() {
  signalingV2Loop_.cancel();

  // The sinks hold the viewer weakly: once it is gone they return at once.
  // The applier runs them off the strand; each hops onto it.
  Weak weak = weak_from_this();
  const Strand strand = dependencies_.strand;
  AdaptiveTargetApplier::Sinks sinks;
  sinks.setSenderLimits = [weak, strand](std::int64_t bitrateBps, std::int64_t fps) -> asio::awaitable<void> {
    auto retarget = [](Weak weak, std::int64_t bitrateBps, std::int64_t fps) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->retargetSender(bitrateBps, fps);
    };
    co_await asio::co_spawn(strand, retarget(weak, bitrateBps, fps), asio::use_awaitable);
  };
  auto captureSink = [weak, strand](std::optional<std::int64_t> fps,
                                    std::optional<std::int64_t> maxDimension) -> asio::awaitable<void> {
    auto retarget = [](Weak weak, std::optional<std::int64_t> fps,
                       std::optional<std::int64_t> maxDimension) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self || !self->isOpen()) co_return;
      auto host = self->host_.lock();
      if (!host) co_return;
      co_await host->retargetViewerCapture(self->state_.id, fps, maxDimension);
    };
    co_await asio::co_spawn(strand, retarget(weak, fps, maxDimension), asio::use_awaitable);
  };
  sinks.setCaptureFps = [captureSink](std::int64_t fps) { return captureSink(fps, std::nullopt); };
  sinks.setResolutionCap = [captureSink](std::int64_t maxDimension) { return captureSink(std::nullopt, maxDimension); };
  sinks.selectLayer = [log = dependencies_.log](SignalingV2::LayerPreference layer) -> asio::awaitable<void> {
    log.debug("signalingV2: selectLayer(" + std::string(rawValue(layer)) + ") — simulcast not yet enabled");
    co_return;
  };
  auto applier = AdaptiveTargetApplier::create(dependencies_.strand.get_inner_executor(), std::move(sinks));

  auto loop = runSignalingV2Loop(state_.session, dependencies_.mainStrand, std::move(applier), dependencies_.log,
                                 manager_text::sessionID(state_.id));
  signalingV2Loop_.start(loggingFailure(std::move(loop), dependencies_.log));
}

asio::awaitable<void> ViewerSession::runSignalingV2Loop(std::weak_ptr<WebRTCStreamSession> weakSession, Strand mainStrand,
                                                        std::shared_ptr<AdaptiveTargetApplier> applier, Log log,
                                                        std::string safeSessionID) {
  // A cancellation cuts the wait for the next target short, never its application.
  co_await onlyWaitsCancellable();
  auto session = weakSession.lock();
  if (!session) co_return;
  auto take = [session] { return session->signalingV2Shared(); };
  auto taking = runOnStrand(mainStrand, std::move(take));
  std::shared_ptr<SignalingV2DataChannel> channel = co_await std::move(taking);
  SignalingV2DataChannel::Incoming incoming = channel->incoming();
  // Only the stream is kept: it ends when the session's channel is finished or gone.
  channel.reset();
  session.reset();

  for (;;) {
    auto waiting = cancellableWait(incoming.next());
    std::optional<std::optional<SignalingV2::Envelope>> received = co_await std::move(waiting);
    if (!received || !*received) co_return;
    const auto* target = (*received)->as<SignalingV2::AdaptiveTarget>();
    if (!target) continue;  // the other kinds are the viewer's own business
    if (target->bitrateBps <= 0 || target->fps <= 0 || target->maxDimension <= 0) {
      // The sinks only cap from above, so such a target would reach the
      // encoder and the capture as it is: it is neither applied nor remembered.
      log.debug("signalingV2 adaptiveTarget dropped session=" + safeSessionID + " " + targetText(*target));
      continue;
    }
    auto applying = applier->apply(*target);
    if (co_await std::move(applying)) {
      log.debug("signalingV2 adaptiveTarget session=" + safeSessionID + " " + targetText(*target));
    }
  }
}

// ---- The log pump

void ViewerSession::startLogPump(SimulatorLogStreamer::Subscription subscription) {
  // A start that overtook this one while it subscribed gives way to this one.
  stopLogPump();
  logSubscriptionID_ = subscription.id;

  auto pump = [](std::shared_ptr<SimulatorLogStreamer::Lines> lines, std::weak_ptr<WebRTCStreamSession> weakSession,
                 Strand mainStrand, Log logger, std::string sessionText) -> asio::awaitable<void> {
    // A cancellation cuts the wait for the next line short, never a send.
    co_await onlyWaitsCancellable();
    for (;;) {
      auto next = cancellableWait(lines->next());
      const std::optional<std::optional<std::string>> line = co_await std::move(next);
      // Cancelled, or the subscription ended.
      if (!line || !*line) co_return;
      SignalingV2::LogLineFrame frame{.timestamp = wallClockMilliseconds(), .line = manager_text::message(**line)};
      auto session = weakSession.lock();
      if (!session) co_return;
      auto send = [session = std::move(session), frame = std::move(frame)] { return sendLogLine(*session, frame); };
      auto sending = runOnStrand(mainStrand, std::move(send));
      const bool sent = co_await std::move(sending);
      if (!sent) logger.debug("logSubscription: drop line on send fail session=" + sessionText);
    }
  };
  auto running = pump(subscription.lines, state_.session, dependencies_.mainStrand, dependencies_.log,
                      manager_text::sessionID(state_.id));
  logPump_.start(std::move(running));
}

void ViewerSession::stopLogPump() {
  logPump_.cancel();
  if (!logSubscriptionID_) return;
  std::string id = std::move(*std::exchange(logSubscriptionID_, std::nullopt));
  // Given back in a task of its own: the caller does not wait for the streamer.
  if (auto streamer = dependencies_.logStreamer) {
    asio::co_spawn(dependencies_.strand, unsubscribeLogs(std::move(streamer), state_.udid, std::move(id)),
                   asio::detached);
  }
}

}  // namespace tessaran
