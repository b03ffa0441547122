// The session manager's log subscriptions: which sessions a viewer's start
// and stop reach, one pump and one subscription per session, the forwarded
// lines, and lines dropped while the viewer's channel is backed up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_services/support/session_control_fakes.h"
#include "host_services/support/session_manager_fixture.h"
#include "logging/log_system.h"
#include "webrtc/signaling_v2.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Action = LogSubscriptionPayload::Action;

// Drives the manager with a FakeLogStreamer behind it, which records subscriptions and feeds lines
// by their index. A test opens sessions, opens the viewer's data channel on the fake peer, starts
// or stops a subscription and reads the channel's sent frames back. Forwarding and unsubscribing
// happen after the calls return, so those results are polled with eventually().
class LogSubscriptionTest : public SessionManagerTest {
 protected:
  void SetUp() override {
    // Set before build(), so that the manager the tests use subscribes through this streamer.
    logStreamer = streamer;
    build();
  }

  // Session `id` on `udid` for the viewer `client`; its peer's index.
  std::size_t open(const std::string& id, const std::string& client, const std::string& udid = "U1") {
    // Read before the creation: the number of stream sessions made so far is the index the new one
    // gets, 0 for the first.
    const auto index = streamSessionsMade();
    createdIDs.push_back(id);
    run(manager->createSession(id, udid, client, std::nullopt, std::nullopt, {}));
    return index;
  }

  std::shared_ptr<FakeRtcDataChannel> openSignalingV2(std::size_t index) {
    // The label is what makes the remote channel the session's signaling-v2 one. It is opened on
    // the main strand, where the peer's events run.
    auto factory = peerFactory(index);
    return onMain([factory] { return factory->lastPeer()->openRemoteDataChannel("tessaran.adaptive_v2"); });
  }

  bool subscription(const std::string& client, Action action, std::optional<std::string> predicate = std::nullopt,
                    const std::string& udid = "U1") {
    // True means that a session of this client on this simulator was found, not that a pump was
    // started or stopped.
    return run(manager->handleLogSubscription(udid, {.action = action, .predicate = std::move(predicate)}, client));
  }

  // The log lines a session's signaling-v2 channel carried, in order.
  std::vector<std::string> logLines(const std::shared_ptr<FakeRtcDataChannel>& channel) {
    return onMain([channel] {
      std::vector<std::string> lines;
      for (const auto& message : channel->sentMessages) {
        const auto envelope = SignalingV2::decode(message);
        // Frames of other kinds are skipped, so the counts in the tests are of log lines only.
        if (const auto* line = envelope.as<SignalingV2::LogLineFrame>()) lines.push_back(line->line);
      }
      return lines;
    });
  }

  std::shared_ptr<FakeLogStreamer> streamer = std::make_shared<FakeLogStreamer>(executor());
};

// A viewer has one session per simulator: a start reaches it and no other
// viewer's, nor the viewer's sessions of other simulators, each of which
// takes a subscription of its own.
TEST_F(LogSubscriptionTest, AStartReachesTheViewersSessionOnThatSimulatorOnly) {
  // B1 shares the simulator with A1, and A2 shares the viewer with A1, so matching by only one of
  // the two would reach a wrong session.
  const auto a1 = open("A1", "viewer-a");
  const auto b1 = open("B1", "viewer-b");
  const auto a2 = open("A2", "viewer-a", "U2");
  auto channelA1 = openSignalingV2(a1);
  auto channelB1 = openSignalingV2(b1);
  auto channelA2 = openSignalingV2(a2);

  EXPECT_TRUE(subscription("viewer-a", Action::start, "subsystem == \"x\""));
  EXPECT_TRUE(run(manager->hasLogPump("A1")));
  EXPECT_FALSE(run(manager->hasLogPump("B1")));
  EXPECT_FALSE(run(manager->hasLogPump("A2")));
  EXPECT_TRUE(subscription("viewer-a", Action::start, std::nullopt, "U2"));
  const auto subscribed = streamer->subscribed();
  ASSERT_EQ(subscribed.size(), 2u);
  EXPECT_EQ(subscribed[0].udid, "U1");
  EXPECT_EQ(subscribed[0].predicate, "subsystem == \"x\"");
  EXPECT_EQ(subscribed[1].udid, "U2");
  EXPECT_NE(subscribed[0].subscription.id, subscribed[1].subscription.id);
  EXPECT_TRUE(run(manager->hasLogPump("A2")));
  EXPECT_FALSE(run(manager->hasLogPump("B1")));

  // Taken before the lines are written, in milliseconds since the epoch, so the frame's timestamp
  // cannot lie below it.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Three cases of the text clean-up: a tab becomes a question mark, 170 characters are cut to 160
  // plus three dots, and a line with nothing readable becomes "unknown error".
  streamer->write(0, {"first\tline", std::string(170, 'x'), " \x01 "});
  streamer->write(1, {"other session"});
  // Both channels must have their lines before the check that B1 got none means anything. It also
  // makes the front() below valid.
  ASSERT_TRUE(eventually([&] { return logLines(channelA1).size() == 3 && logLines(channelA2).size() == 1; }));
  EXPECT_THAT(logLines(channelA1), ElementsAre("first?line", std::string(160, 'x') + "...", "unknown error"));
  EXPECT_THAT(logLines(channelA2), ElementsAre("other session"));
  EXPECT_THAT(logLines(channelB1), IsEmpty());
  const auto stamped = onMain([channelA1] {
    return SignalingV2::decode(channelA1->sentMessages.front()).as<SignalingV2::LogLineFrame>()->timestamp;
  });
  EXPECT_GE(stamped, before);

  // Another viewer, or a simulator without this viewer's sessions: nothing found.
  EXPECT_FALSE(subscription("viewer-c", Action::start));
  EXPECT_FALSE(subscription("viewer-b", Action::stop, std::nullopt, "U2"));
  // Neither refused call reached the streamer: the count is still that of the two starts.
  EXPECT_EQ(streamer->subscribed().size(), 2u);
}

TEST_F(LogSubscriptionTest, ANewStartReplacesThePumpAndStopGivesTheSubscriptionBack) {
  const auto index = open("S1", "viewer");
  auto channel = openSignalingV2(index);

  // A stop without a pump finds the session and changes nothing.
  EXPECT_TRUE(subscription("viewer", Action::stop));
  EXPECT_THAT(streamer->unsubscribed(), IsEmpty());

  EXPECT_TRUE(subscription("viewer", Action::start, "one"));
  // The second start takes a subscription of its own, and the first one is given back afterwards,
  // hence the wait below.
  EXPECT_TRUE(subscription("viewer", Action::start, "two"));
  ASSERT_EQ(streamer->subscribed().size(), 2u);
  EXPECT_EQ(streamer->subscribed()[1].predicate, "two");
  ASSERT_TRUE(eventually([&] { return streamer->unsubscribed().size() == 1; }));
  // Each entry is the udid and the subscription's id. The ids count from 1 in the order of the
  // starts, so SUB-1 belongs to "one".
  EXPECT_THAT(streamer->unsubscribed(), ElementsAre("U1 SUB-1"));
  streamer->write(1, {"from two"});
  ASSERT_TRUE(eventually([&] { return logLines(channel).size() == 1; }));
  EXPECT_THAT(logLines(channel), ElementsAre("from two"));

  EXPECT_TRUE(subscription("viewer", Action::stop));
  // The pump is gone once the stop returns, while the unsubscribe may still be under way and is
  // waited for.
  EXPECT_FALSE(run(manager->hasLogPump("S1")));
  ASSERT_TRUE(eventually([&] { return streamer->unsubscribed().size() == 2; }));
  EXPECT_EQ(streamer->unsubscribed()[1], "U1 SUB-2");

  // Closing the session gives its subscription back too.
  EXPECT_TRUE(subscription("viewer", Action::start));
  run(manager->closeSession("S1"));
  EXPECT_FALSE(run(manager->hasLogPump("S1")));
  ASSERT_TRUE(eventually([&] { return streamer->unsubscribed().size() == 3; }));
  EXPECT_EQ(streamer->unsubscribed()[2], "U1 SUB-3");
  // With its only session closed, the viewer has nothing left for a start to reach.
  EXPECT_FALSE(subscription("viewer", Action::start));
}

TEST_F(LogSubscriptionTest, LinesWaitForTheViewersChannelAndAreDroppedWhileItIsBackedUp) {
  auto configuration = LogSystem::configuration();
  auto debugging = configuration;
  // The dropped line is recognised by its log message, so the category is lowered to debug for
  // this test.
  debugging.setMinimumLevelForCategory(LogLevel::debug, "webrtc");
  LogSystem::updateConfiguration(debugging);

  const auto index = open("S1", "viewer");
  EXPECT_TRUE(subscription("viewer", Action::start));
  streamer->write(0, {"early 1", "early 2"});
  // Sent before the viewer opened its channel: they wait, in order.
  auto session = run(manager->session("S1"))->session;
  // Both lines must be pending before the channel opens, or they could go out directly and the
  // queue would not be tested.
  ASSERT_TRUE(eventually([&] { return onMain([session] { return session->signalingV2().pendingEnvelopes().size(); }) == 2; }));
  auto channel = openSignalingV2(index);
  EXPECT_THAT(logLines(channel), ElementsAre("early 1", "early 2"));

  // One above the limit is enough to drop. At exactly the limit, set further down, lines pass
  // again.
  onMain([channel] { channel->buffered = Manager::kLogLineBufferLimit + 1; });
  streamer->write(0, {"while backed up"});
  // Wait for the drop before lowering the buffered amount, or the line could still be sent.
  ASSERT_TRUE(eventually([&] {
    return !linesStartingWith("logSubscription: drop line on send fail session=S1").empty();
  }));
  onMain([channel] { channel->buffered = Manager::kLogLineBufferLimit; });
  streamer->write(0, {"after"});
  ASSERT_TRUE(eventually([&] { return logLines(channel).size() == 3; }));
  // A dropped line is lost for good: it does not turn up once the channel has drained.
  EXPECT_THAT(logLines(channel), ElementsAre("early 1", "early 2", "after"));

  // The log configuration is shared by the whole process, so later tests need the earlier one
  // back.
  LogSystem::updateConfiguration(configuration);
}

}  // namespace
}  // namespace tessaran::testing::streaming
