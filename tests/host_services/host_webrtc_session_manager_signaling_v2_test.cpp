// The signaling-v2 loop: a viewer's adaptive targets from the session's
// channel reach the sender and the capture, in order, repeats skipped and
// unusable targets dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_services/support/session_manager_fixture.h"
#include "logging/log_configuration.h"
#include "webrtc/signaling_v2.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Target = SignalingV2::AdaptiveTarget;

// The start of the line written for an applied target. Lines for dropped targets have "dropped"
// before the session and do not match it.
constexpr std::string_view kApplied = "signalingV2 adaptiveTarget session=S1 ";

// Feeds encoded envelopes straight into the session's channel and watches where a target arrives:
// the log line, the fake window capture's calls and the session's state. Targets are applied after
// send() returns, so the log line is also what the tests wait for.
class SignalingV2LoopTest : public SessionManagerTest {
 protected:
  void SetUp() override {
    saved_ = LogSystem::configuration();
    LogSystem::updateConfiguration(LogConfiguration(LogLevel::debug, false, false));
    build("window");
    // The starting rate, size and bitrate differ from those of the targets sent below, so a value
    // read later shows that a target got through. The window id 4 is needed because window capture
    // cannot start without one.
    create("S1", "U1", {.fps = 30, .maxDimension = 1280, .maxBitrateBps = 4'000'000}, 4);
    window = std::dynamic_pointer_cast<FakeLiveCapture>(captures->last());
    channel = session("S1")->session->signalingV2Shared();
  }
  void TearDown() override { LogSystem::updateConfiguration(saved_); }

  // As the viewer's data channel would deliver it.
  void send(const SignalingV2::Envelope& envelope) { channel->receive(SignalingV2::encode(envelope)); }
  // Waits until `count` targets were applied.
  void awaitApplied(std::size_t count) {
    // At least, not exactly: surplus lines end the wait too, and the tests check the exact number
    // afterwards.
    ASSERT_TRUE(eventually([&] { return linesStartingWith(kApplied).size() >= count; }));
  }

  std::shared_ptr<FakeLiveCapture> window;
  std::shared_ptr<SignalingV2DataChannel> channel;

 private:
  LogConfiguration saved_;
};

TEST_F(SignalingV2LoopTest, TargetsReachTheSenderAndCaptureInOrderAndRepeatsAreSkipped) {
  EXPECT_TRUE(run(manager->hasSignalingV2Loop("S1")));
  EXPECT_FALSE(run(manager->hasAdaptiveLoop("S1")));

  const Target first{.bitrateBps = 2'000'000, .fps = 20, .maxDimension = 720, .qpCap = 30};
  Target qpOnly = first;
  qpOnly.qpCap = 25;
  Target layerOnly = qpOnly;
  layerOnly.layerPreference = SignalingV2::LayerPreference::high;

  // Envelopes that are not targets come first, to show that the loop passes over them and goes on.
  send(SignalingV2::TelemetryProbe{.originTimestamp = 5});
  send(SignalingV2::LogLineFrame{.timestamp = 1, .line = "viewer says hi"});
  send(first);
  send(first);
  send(qpOnly);
  send(layerOnly);
  // Four targets were sent, but the second equals the first, which leaves three to apply.
  awaitApplied(3);

  // The line names neither the QP cap nor the layer, so the three are alike although the targets
  // differ.
  EXPECT_THAT(linesStartingWith(kApplied),
              ElementsAre("signalingV2 adaptiveTarget session=S1 bps=2000000 fps=20 dim=720",
                          "signalingV2 adaptiveTarget session=S1 bps=2000000 fps=20 dim=720",
                          "signalingV2 adaptiveTarget session=S1 bps=2000000 fps=20 dim=720"));
  // The capture sinks ran for the first target only.
  EXPECT_THAT(window->calls(), ElementsAre("fps=20", "max=720"));
  // The first target, with no layer set, logs mid. The QP-only change keeps that layer and logs
  // nothing, and the last one logs high.
  EXPECT_THAT(linesStartingWith("signalingV2: selectLayer("),
              ElementsAre("signalingV2: selectLayer(mid) — simulcast not yet enabled",
                          "signalingV2: selectLayer(high) — simulcast not yet enabled"));
  auto state = session("S1");
  EXPECT_EQ(state->currentMaxBitrateBps, 2'000'000);
  EXPECT_EQ(state->currentMaxFramerate, 20);
  EXPECT_EQ(state->stats.targetMaxDimension, 720);
  // The viewer's other envelopes get no reply.
  EXPECT_THAT(channel->pendingEnvelopes(), IsEmpty());
}

TEST_F(SignalingV2LoopTest, TargetsWithoutAPositiveRateOrSizeAreDroppedAndNotRemembered) {
  const Target valid{.bitrateBps = 2'000'000, .fps = 20, .maxDimension = 720};
  send(valid);
  awaitApplied(1);

  // Zero and a negative value for each of the three fields, with the other two valid.
  const struct {
    std::int64_t bitrateBps, fps, maxDimension;
  } unusable[] = {{0, 20, 720}, {-1, 20, 720}, {2'000'000, 0, 720}, {2'000'000, -30, 720}, {2'000'000, 20, 0},
                  {2'000'000, 20, -720}};
  for (const auto& u : unusable) {
    send(Target{.bitrateBps = u.bitrateBps, .fps = u.fps, .maxDimension = u.maxDimension});
    // The valid target again is still a repeat: the unusable one left no trace.
    send(valid);
  }
  const Target last{.bitrateBps = 1'000'000, .fps = 15, .maxDimension = 640};
  // Serves as an end mark: targets are handled in order, so once this one is applied the earlier
  // ones are done and the counts are final.
  send(last);
  awaitApplied(2);

  EXPECT_THAT(linesStartingWith(kApplied), SizeIs(2));
  EXPECT_THAT(linesStartingWith("signalingV2 adaptiveTarget dropped session=S1 "), SizeIs(std::size(unusable)));
  EXPECT_THAT(linesStartingWith("signalingV2 adaptiveTarget dropped"),
              ::testing::Contains("signalingV2 adaptiveTarget dropped session=S1 bps=2000000 fps=-30 dim=720"));
  EXPECT_THAT(window->calls(), ElementsAre("fps=20", "max=720", "fps=15", "max=640"));
  auto state = session("S1");
  EXPECT_EQ(state->currentMaxBitrateBps, 1'000'000);
  EXPECT_EQ(state->currentMaxFramerate, 15);
}

TEST_F(SignalingV2LoopTest, ClosingTheSessionEndsTheLoop) {
  run(manager->closeSession("S1"));
  EXPECT_FALSE(run(manager->hasSignalingV2Loop("S1")));
  // A target arriving afterwards reaches nobody.
  send(Target{.bitrateBps = 1'000'000, .fps = 15, .maxDimension = 640});
  EXPECT_THAT(linesStartingWith(kApplied), IsEmpty());
}

}  // namespace
}  // namespace tessaran::testing::streaming
