// The viewer's RTP session sends transport-wide feedback at a steady cadence
// while packets come, not only as each frame completes: on a narrow link a
// frame's packets arrive spread over a few hundred milliseconds, and feedback
// at its end only tells the sender of the delay that has built up meanwhile
// once it is that old. Time moves by the test clock.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "webrtc/gst/gst_media.h"

namespace tessaran::gst {
namespace {

constexpr guint8 kExtensionId = 5;
constexpr const char* kCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
    "extmap-5=http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

GstBuffer* packet(guint16 sequence, bool endsFrame, GstClockTime arrival) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(1000, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_seq(&rtp, sequence);
  gst_rtp_buffer_set_timestamp(&rtp, sequence / 10 * 3000);
  gst_rtp_buffer_set_ssrc(&rtp, 0x5eed);
  gst_rtp_buffer_set_marker(&rtp, endsFrame);
  const guint8 transportSequence[2] = {static_cast<guint8>(sequence >> 8), static_cast<guint8>(sequence & 0xFF)};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kExtensionId, transportSequence, sizeof transportSequence);
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_DTS(buffer) = arrival;
  GST_BUFFER_PTS(buffer) = arrival;
  return buffer;
}

// How many transport-wide feedback messages an RTCP buffer carries.
int transportFeedbacks(GstBuffer* buffer) {
  int count = 0;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return 0;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_RTPFB &&
        gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_RTPFB_TYPE_TWCC) {
      ++count;
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return count;
}

// Packets arrive every 30 ms for 1.5 s, ten to a frame (a 300 ms frame, as
// a link narrowed to a tenth carries one); the clock times at which feedback
// left from a session that reports as the viewer's do.
std::vector<GstClockTime> feedbackTimes() {
  gst_init(nullptr, nullptr);
  // The session's report thread waits on the system clock.
  GstClock* clock = gst_test_clock_new();
  gst_system_clock_set_default(clock);
  GstHarness* incoming = gst_harness_new_with_padnames("rtpsession", "recv_rtp_sink", "recv_rtp_src");
  GstHarness* reports = gst_harness_new_with_element(incoming->element, nullptr, "send_rtcp_src");
  gst_harness_set_src_caps_str(incoming, kCaps);
  GObject* internal = nullptr;
  g_object_get(incoming->element, "internal-session", &internal, nullptr);
  g_object_set(internal, "rtcp-min-interval", static_cast<guint64>(50 * GST_MSECOND), nullptr);
  VideoReceivePath::reportPromptly(internal);
  g_object_unref(internal);

  GstTestClock* testClock = GST_TEST_CLOCK(clock);
  std::vector<GstClockTime> sent;
  auto collect = [&] {
    while (GstBuffer* buffer = gst_harness_try_pull(reports)) {
      for (int count = transportFeedbacks(buffer); count > 0; --count) sent.push_back(gst_clock_get_time(clock));
      gst_buffer_unref(buffer);
    }
  };
  for (guint16 sequence = 0; sequence < 50; ++sequence) {
    const GstClockTime arrival = sequence * 30 * GST_MSECOND;
    gst_test_clock_set_time(testClock, arrival);
    EXPECT_EQ(gst_harness_push(incoming, packet(sequence, sequence % 10 == 9, arrival)), GST_FLOW_OK);
    while (GstBuffer* passed = gst_harness_try_pull(incoming)) gst_buffer_unref(passed);
    // Reports due before the next arrival leave first. The report thread
    // (started by the first packet) always has its next report pending once
    // it is done with the one before.
    const GstClockTime next = arrival + 30 * GST_MSECOND;
    for (;;) {
      gst_test_clock_wait_for_next_pending_id(testClock, nullptr);
      collect();
      const GstClockTime due = gst_test_clock_get_next_entry_time(testClock);
      if (due >= next) break;
      gst_test_clock_set_time(testClock, std::max(due, gst_clock_get_time(clock)));
      if (GstClockID id = gst_test_clock_process_next_clock_id(testClock)) gst_clock_id_unref(id);
    }
  }
  gst_harness_teardown(reports);
  gst_harness_teardown(incoming);
  gst_system_clock_set_default(nullptr);
  gst_object_unref(clock);
  return sent;
}

TEST(ViewerTransportFeedback, FeedbackLeavesEveryFewPacketsNotOnlyAsFramesComplete) {
  const auto times = feedbackTimes();
  ASSERT_GE(times.size(), 2u);
  GstClockTime longest = 0;
  for (std::size_t index = 1; index < times.size(); ++index) longest = std::max(longest, times[index] - times[index - 1]);
  EXPECT_LE(longest, 100 * GST_MSECOND);
  // Over 1.5 s of packets at 50 ms, with some slack for the packets' own spacing.
  EXPECT_GE(times.size(), 20u);
}

}  // namespace
}  // namespace tessaran::gst
