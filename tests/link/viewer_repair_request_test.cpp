// The viewer's jitter buffer asks for a lost packet as soon as it can tell
// that it is lost, and not for one that is merely on its way: within a frame
// it asks for the next packet once that is late, after a frame's last packet
// it waits for the next frame to show a gap (the next frame comes when the
// sender's screen and encoder give it, so a guess there asked again and
// again for packets still on their way). Time moves by the test clock.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "webrtc/gst/gst_media.h"

namespace tessaran::gst {
namespace {

constexpr guint32 kFrameTicks = 3000;  // 30 frames a second at 90 kHz
constexpr GstClockTime kFrameSpan = GST_SECOND / 30;

GstBuffer* packet(guint16 sequence, guint32 frame, bool endsFrame, GstClockTime arrival) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(100, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_seq(&rtp, sequence);
  gst_rtp_buffer_set_timestamp(&rtp, frame * kFrameTicks);
  gst_rtp_buffer_set_ssrc(&rtp, 0x5eed);
  gst_rtp_buffer_set_marker(&rtp, endsFrame);
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_DTS(buffer) = arrival;
  return buffer;
}

// The sequence numbers asked for so far, in order.
std::vector<guint> requests(GstHarness* harness) {
  std::vector<guint> asked;
  while (GstEvent* event = gst_harness_try_pull_upstream_event(harness)) {
    const GstStructure* structure = gst_event_get_structure(event);
    guint sequence = 0;
    if (structure && gst_structure_has_name(structure, "GstRTPRetransmissionRequest") &&
        gst_structure_get_uint(structure, "seqnum", &sequence)) {
      asked.push_back(sequence);
    }
    gst_event_unref(event);
  }
  return asked;
}

GstHarness* viewerJitterBuffer() {
  gst_init(nullptr, nullptr);
  GstHarness* harness = gst_harness_new("rtpjitterbuffer");
  g_object_set(harness->element, "do-retransmission", TRUE, "latency", 200, nullptr);
  VideoReceivePath::askForLostPacketsPromptly(harness->element);
  gst_harness_set_src_caps_str(harness,
                               "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
  return harness;
}

bool guessing(GstHarness* harness) {
  gboolean next = FALSE;
  g_object_get(harness->element, "rtx-next-seqnum", &next, nullptr);
  return next == TRUE;
}

// The guess follows the newest packet: on within a frame, off after its last
// packet, and a late repair of an older packet (or the sequence wrapping)
// changes nothing.
TEST(ViewerRepairRequests, TheNextPacketIsGuessedOnlyWithinAFrame) {
  GstHarness* harness = viewerJitterBuffer();
  EXPECT_FALSE(guessing(harness));
  const struct {
    const char* name;
    guint16 sequence;
    guint32 frame;
    bool endsFrame;
    bool guessing;
  } steps[] = {
      {"a frame's first packet", 65533, 0, false, true},
      {"its last", 65534, 0, true, false},
      {"the next frame's first, one packet lost", 0, 1, false, true},
      {"the lost packet repaired, a frame's last", 65535, 0, true, true},
      {"the next frame's last", 1, 1, true, false},
  };
  GstClockTime arrival = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(gst_harness_push(harness, packet(step.sequence, step.frame, step.endsFrame, arrival)), GST_FLOW_OK);
    EXPECT_EQ(guessing(harness), step.guessing);
    arrival += 5 * GST_MSECOND;
  }
  gst_harness_teardown(harness);
}

// A frame's last packet is lost: the request for it comes once its time is
// past, before the next frame would show the gap.
TEST(ViewerRepairRequests, AFramesLostLastPacketIsAskedForBeforeTheNextFrame) {
  GstHarness* harness = viewerJitterBuffer();
  GstTestClock* clock = gst_harness_get_testclock(harness);
  // Two frames of one packet each, then a frame whose last packet (103) is lost.
  gst_harness_push(harness, packet(100, 0, true, 0));
  gst_harness_push(harness, packet(101, 1, true, kFrameSpan));
  gst_harness_push(harness, packet(102, 2, false, 2 * kFrameSpan));
  std::vector<guint> asked;
  for (int crank = 0; crank < 8 && asked.empty(); ++crank) {
    // The bound only guards against a jitter buffer with nothing left to wait for.
    ASSERT_TRUE(gst_test_clock_timed_wait_for_multiple_pending_ids(clock, 1, 10'000, nullptr))
        << "the jitter buffer waits for nothing more, and asked for nothing";
    ASSERT_TRUE(gst_test_clock_crank(clock));
    asked = requests(harness);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 103u);
  // Before the next frame is due (a frame's time after the last) and the
  // first packet's latency has passed.
  EXPECT_LT(gst_clock_get_time(GST_CLOCK(clock)), 3 * kFrameSpan + 200 * GST_MSECOND);
  gst_object_unref(clock);
  gst_harness_teardown(harness);
}


// How long the viewer waits for a repair before asking again: about the
// shortest round trip of the recent repairs, each timed from its only
// request. The jitter buffer's own mean followed a stream's slow first
// repairs (its first requests wait for the session's feedback, its first
// repairs queue behind the key frame) for seconds, and asked again only
// after the packet's time had run out.
TEST(ViewerRepairRequests, TheRetryFollowsTheShortestRecentRoundTrip) {
  using std::chrono::milliseconds;
  struct Repair {
    guint16 sequence;
    int askedAtMs;
    int repairedAtMs;  // negative: never repaired
    int timesAsked = 1;
  };
  const struct {
    const char* name;
    std::vector<Repair> repairs;
    std::optional<milliseconds> retryAfter;
  } cases[] = {
      {"nothing repaired yet", {}, std::nullopt},
      {"one repair, with a margin for the path's jitter", {{1, 0, 40}}, milliseconds(60)},
      {"a long round trip gets a quarter of it", {{1, 0, 200}}, milliseconds(250)},
      {"a slow first repair, then a quick one", {{1, 0, 870}, {2, 1000, 1040}}, milliseconds(60)},
      {"a slow repair after quick ones", {{1, 0, 40}, {2, 100, 300}}, milliseconds(60)},
      {"a repair asked for twice answers either request", {{1, 0, 870}, {2, 1000, 1040, 2}}, milliseconds(1088)},
      {"a repair nobody asked for", {{1, 0, 870}, {2, -1, 1040, 0}}, milliseconds(1088)},
      {"a request forgotten after two seconds", {{1, 0, 870}, {2, 1000, 3100}}, milliseconds(1088)},
      {"the shortest of the last eight",
       {{1, 0, 30}, {2, 100, 200}, {3, 300, 400}, {4, 500, 600}, {5, 700, 800}, {6, 900, 1000}, {7, 1100, 1200},
        {8, 1300, 1400}, {9, 1500, 1600}},
       milliseconds(125)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairRoundTrip roundTrip;
    for (const auto& repair : c.repairs) {
      for (int time = 0; time < repair.timesAsked; ++time) {
        roundTrip.asked(repair.sequence, milliseconds(repair.askedAtMs + time));
      }
      // A later request of another packet forgets the old ones.
      roundTrip.asked(static_cast<guint16>(repair.sequence + 1000), milliseconds(repair.repairedAtMs));
      if (repair.repairedAtMs >= 0) roundTrip.repaired(repair.sequence, milliseconds(repair.repairedAtMs));
    }
    EXPECT_EQ(roundTrip.retryAfter(), c.retryAfter);
  }
}

}  // namespace
}  // namespace tessaran::gst
