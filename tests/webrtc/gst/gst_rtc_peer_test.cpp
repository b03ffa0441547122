// The peer layer's objects that callers keep: they stay usable after the
// peer is closed and its pipeline torn down. On real webrtcbin, without a
// remote side (nothing is gathered or sent).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>

#include "webrtc/gst/gst_rtc_peer.h"

namespace tessaran {
namespace {

TEST(GstRtcPeerSender, TakesParametersAfterThePeerIsGone) {
  asio::io_context context;
  auto factory = makeGstRtcPeerFactory()(nullptr);
  ASSERT_TRUE(factory);
  auto peer = factory->createPeer(RtcPeerConfiguration{.iceLocalAddresses = {"127.0.0.1"}}, RtcMediaConstraints{},
                                  RtcPeer::Events{}, context.get_executor());
  ASSERT_TRUE(peer);
  auto sender = peer->addTrack(factory->videoTrack(factory->videoSource(), "video"), {"stream"});
  ASSERT_TRUE(sender);

  // The session manager may still hold the sender when the session ends.
  peer->close();
  peer.reset();
  context.run();  // the pipeline's teardown, if it waits for anything

  auto parameters = sender->parameters();
  ASSERT_FALSE(parameters.encodings.empty());
  parameters.encodings.front().networkPriority = 3;
  parameters.encodings.front().maxBitrateBps = 1'000'000;
  EXPECT_TRUE(sender->setParameters(parameters));
  EXPECT_EQ(sender->parameters(), parameters);
}

}  // namespace
}  // namespace tessaran
