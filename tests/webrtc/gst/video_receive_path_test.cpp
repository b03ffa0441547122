// The viewer's jitter buffer between a frame's packets: it asks for the next
// packet only once that is overdue counted from the packet before it, however
// long the frame takes to arrive and however late it starts to (a large frame
// paced out on a slow link, a frame behind a queue on the path). Counted from
// the frame's timestamp, it asked for nearly every later packet of such a
// frame as the one before it arrived, and the repairs filled the link. Time
// moves by the test clock, to each packet's arrival.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/gst/gst_media.h"

namespace tessaran::gst {
namespace {

constexpr guint32 kFrameTicks = 3000;  // 30 frames a second at 90 kHz
constexpr GstClockTime kFrameSpan = GST_SECOND / 30;
// Only against a jitter buffer that never waits again.
constexpr guint kHangGuardMs = 10'000;

struct Packet {
  guint16 sequence;
  guint32 frame;
  bool endsFrame;
  GstClockTime arrival;
};

GstBuffer* rtpPacket(const Packet& packet) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(1200, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_seq(&rtp, packet.sequence);
  gst_rtp_buffer_set_timestamp(&rtp, packet.frame * kFrameTicks);
  gst_rtp_buffer_set_ssrc(&rtp, 0x5eed);
  gst_rtp_buffer_set_marker(&rtp, packet.endsFrame);
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_DTS(buffer) = packet.arrival;
  return buffer;
}

// A viewer's jitter buffer on the test clock, fed packets at their arrival.
class ViewerJitterBuffer {
 public:
  ViewerJitterBuffer() {
    gst_init(nullptr, nullptr);
    harness_ = gst_harness_new("rtpjitterbuffer");
    g_object_set(harness_->element, "do-retransmission", TRUE, "latency", 200, nullptr);
    VideoReceivePath::askForLostPacketsPromptly(harness_->element);
    gst_harness_set_src_caps_str(harness_,
                                 "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
    clock_ = gst_harness_get_testclock(harness_);
  }
  ~ViewerJitterBuffer() {
    gst_object_unref(clock_);
    gst_harness_teardown(harness_);
  }
  ViewerJitterBuffer(const ViewerJitterBuffer&) = delete;
  ViewerJitterBuffer& operator=(const ViewerJitterBuffer&) = delete;

  // The clock moves to the packet's arrival, every wait due by then ending
  // on the way, and the packet goes in. Within a frame the buffer then waits
  // for the frame's next packet.
  ::testing::AssertionResult arrive(const Packet& packet) {
    runUntil(packet.arrival);
    if (packet.arrival > now()) gst_test_clock_set_time(clock_, packet.arrival);
    if (gst_harness_push(harness_, rtpPacket(packet)) != GST_FLOW_OK) {
      return ::testing::AssertionFailure() << "packet " << packet.sequence << " was refused";
    }
    if (!packet.endsFrame && !gst_test_clock_timed_wait_for_multiple_pending_ids(clock_, 1, kHangGuardMs, nullptr)) {
      return ::testing::AssertionFailure() << "the buffer does not wait for the packet after " << packet.sequence;
    }
    return ::testing::AssertionSuccess();
  }

  // Lets every wait due by `until` end, in order.
  void runUntil(GstClockTime until) {
    for (;;) {
      const GstClockTime next = gst_test_clock_get_next_entry_time(clock_);
      if (!GST_CLOCK_TIME_IS_VALID(next) || next > until) return;
      if (next > now()) gst_test_clock_set_time(clock_, next);
      if (GstClockID processed = gst_test_clock_process_next_clock_id(clock_)) gst_clock_id_unref(processed);
    }
  }

  // Lets the next wait end wherever it is due, and the buffer act on it
  // until it waits again; false when it waits for nothing.
  bool crank() {
    if (!gst_test_clock_timed_wait_for_multiple_pending_ids(clock_, 1, kHangGuardMs, nullptr)) return false;
    if (!gst_test_clock_crank(clock_)) return false;
    return gst_test_clock_timed_wait_for_multiple_pending_ids(clock_, 1, kHangGuardMs, nullptr);
  }

  // The requests so far: for which packet, and when it was first asked for.
  struct Request {
    guint sequence;
    GstClockTime at;
  };
  std::vector<Request> requests() {
    while (GstEvent* event = gst_harness_try_pull_upstream_event(harness_)) {
      const GstStructure* structure = gst_event_get_structure(event);
      guint sequence = 0, delayMs = 0, retry = 0;
      guint64 expected = 0;
      if (structure && gst_structure_has_name(structure, "GstRTPRetransmissionRequest") &&
          gst_structure_get_uint(structure, "seqnum", &sequence) &&
          gst_structure_get_uint64(structure, "running-time", &expected) &&
          gst_structure_get_uint(structure, "delay", &delayMs) && gst_structure_get_uint(structure, "retry", &retry) &&
          retry == 0) {
        // When the packet was due, and how long after that it was asked for.
        requests_.push_back({sequence, expected + delayMs * GST_MSECOND});
      }
      gst_event_unref(event);
    }
    return requests_;
  }

  GstClockTime now() const { return gst_clock_get_time(GST_CLOCK(clock_)); }

 private:
  GstHarness* harness_ = nullptr;
  GstTestClock* clock_ = nullptr;
  std::vector<Request> requests_;
};

struct FrameCase {
  const char* name;
  int packets;                  // of the frame
  GstClockTime startsLate;      // after its time, beyond the path's usual delay
  GstClockTime spacing;         // between its packets
  bool lastLost;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class FramesPacketsTest : public ::testing::TestWithParam<FrameCase> {};

// Ten frames of one packet each on time, then the case's frame, then one
// more frame on time.
TEST_P(FramesPacketsTest, OnlyAPacketOverdueAfterTheOneBeforeItIsAskedFor) {
  const FrameCase& c = GetParam();
  ViewerJitterBuffer buffer;
  constexpr GstClockTime kPathDelay = 40 * GST_MSECOND;
  guint16 sequence = 1000;
  guint32 frame = 0;
  for (; frame < 10; ++frame) {
    ASSERT_TRUE(buffer.arrive({sequence++, frame, true, frame * kFrameSpan + kPathDelay}));
  }
  ASSERT_TRUE(buffer.requests().empty());

  const GstClockTime start = frame * kFrameSpan + kPathDelay + c.startsLate;
  const int arriving = c.lastLost ? c.packets - 1 : c.packets;
  GstClockTime last = start;
  for (int index = 0; index < arriving; ++index) {
    last = start + static_cast<GstClockTime>(index) * c.spacing;
    SCOPED_TRACE(index);
    ASSERT_TRUE(buffer.arrive({sequence++, frame, index + 1 == c.packets, last}));
  }
  if (c.lastLost) {
    const guint16 lostSequence = sequence;
    // Asked for once its time after the packet before it is up.
    for (int crank = 0; crank < 8 && buffer.requests().empty(); ++crank) ASSERT_TRUE(buffer.crank());
    const auto asked = buffer.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().sequence, lostSequence);
    EXPECT_GT(asked.front().at, last + c.spacing * 2);
    // Early enough for its repair to come within the buffer's 200 ms.
    EXPECT_LT(asked.front().at, last + 100 * GST_MSECOND);
    return;
  }
  ++frame;
  ASSERT_TRUE(buffer.arrive({sequence++, frame, true, std::max(frame * kFrameSpan + kPathDelay, last + c.spacing)}));
  const auto asked = buffer.requests();
  for (const auto& request : asked) ADD_FAILURE() << "asked for " << request.sequence << ", which came";
}

INSTANTIATE_TEST_SUITE_P(
    ViewerJitterBuffer, FramesPacketsTest,
    ::testing::Values(FrameCase{"a key frame paced out over 150 ms", 16, 0, 10 * GST_MSECOND, false},
                      FrameCase{"a frame that starts 120 ms late, behind a queue", 4, 120 * GST_MSECOND,
                                6 * GST_MSECOND, false},
                      FrameCase{"a key frame paced out, its last packet lost", 16, 0, 10 * GST_MSECOND, true},
                      FrameCase{"a late frame, its last packet lost", 4, 120 * GST_MSECOND, 6 * GST_MSECOND, true}),
    [](const ::testing::TestParamInfo<FrameCase>& info) {
      std::string name = info.param.name;
      for (char& character : name) {
        if (!std::isalnum(static_cast<unsigned char>(character))) character = '_';
      }
      return name;
    });

// The wait given for a frame's next packet: how long the frame has been
// arriving, how much later than the quickest of the last two seconds it
// started to, and the margin. The timestamp wraps around as any does.
TEST(NextPacketWait, CountsFromTheNewestPacketAndTheFramesLateness) {
  using std::chrono::milliseconds;
  struct Arrival {
    int atMs;
    guint32 timestamp;
    bool endsFrame;
    std::optional<milliseconds> wait;
  };
  constexpr guint32 kNearWrap = 0xffffffffu - kFrameTicks / 2;
  // Nearly as far as one step of the timestamp can go (2^31 ticks), in whole milliseconds.
  constexpr int kHoursMs = 23'860'000;
  constexpr guint32 kHoursTicks = 90u * kHoursMs;
  // Then to 47 ticks short of where the unwrapped timestamp times 10^9 leaves 64 bits.
  constexpr int kLastStepMs = 7'041'911;
  constexpr guint32 kLastStepTicks = 633'771'990;
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"frames on time", {{0, 0, false, milliseconds(10)}, {6, 0, false, milliseconds(16)}, {12, 0, true, {}},
                          {33, kFrameTicks, false, milliseconds(10)}}},
      {"a frame 50 ms late", {{0, 0, true, {}}, {83, kFrameTicks, false, milliseconds(60)},
                              {90, kFrameTicks, false, milliseconds(67)}}},
      {"the timestamp wraps", {{0, kNearWrap, true, {}}, {33, kNearWrap + kFrameTicks, false, milliseconds(10)}}},
      {"a quicker frame is the new measure", {{0, 0, true, {}}, {23, kFrameTicks, false, milliseconds(10)},
                                              {66, 2 * kFrameTicks, false, milliseconds(20)}}},
      // Past 28 hours the timestamp unwrapped, in nanoseconds, no longer fits 64 bits.
      {"a stream of a day and more", {{0, 0, true, {}},
                                      {kHoursMs, kHoursTicks, true, {}},
                                      {2 * kHoursMs, 2 * kHoursTicks, true, {}},
                                      {3 * kHoursMs, 3 * kHoursTicks, true, {}},
                                      {4 * kHoursMs, 4 * kHoursTicks, true, {}},
                                      {5 * kHoursMs, 5 * kHoursTicks, true, {}},
                                      {5 * kHoursMs + 33, 5 * kHoursTicks + kFrameTicks, false, milliseconds(10)},
                                      {5 * kHoursMs + 83, 5 * kHoursTicks + 2 * kFrameTicks, false, milliseconds(27)}}},
      // The same, where the product by 10^9 of the frame's own timestamp is the
      // first to leave 64 bits and its transit alone comes out wrong.
      {"a frame whose timestamp alone passes the 64-bit range",
       {{0, 0, true, {}},
        {kHoursMs, kHoursTicks, true, {}},
        {2 * kHoursMs, 2 * kHoursTicks, true, {}},
        {3 * kHoursMs, 3 * kHoursTicks, true, {}},
        {4 * kHoursMs, 4 * kHoursTicks, true, {}},
        {4 * kHoursMs + kLastStepMs, 4 * kHoursTicks + kLastStepTicks, true, {}},
        {4 * kHoursMs + kLastStepMs + 33, 4 * kHoursTicks + kLastStepTicks + 90 * 33, false, milliseconds(10)}}},
      {"lateness older than two seconds is forgotten",
       {{0, 0, true, {}}, {2100, 60 * kFrameTicks, false, milliseconds(10)},
        {2133, 61 * kFrameTicks, false, milliseconds(10)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextPacketWait wait;
    for (const auto& arrival : c.arrivals) {
      SCOPED_TRACE(arrival.atMs);
      EXPECT_EQ(wait.arrived(milliseconds(arrival.atMs), arrival.timestamp, arrival.endsFrame), arrival.wait);
    }
  }
}

}  // namespace
}  // namespace tessaran::gst
