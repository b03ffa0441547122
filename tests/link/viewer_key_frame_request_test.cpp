// The viewer's receive path asks the sender for a key frame once packets are
// lost beyond what retransmission repairs: the sender sends key frames only
// when asked, so a viewer that never asks stays frozen after such a loss.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "webrtc/gst/gst_media.h"

namespace tessaran::gst {
namespace {

TEST(VideoReceivePath, TheDepayloaderAsksForAKeyFrameAfterLoss) {
  gst_init(nullptr, nullptr);
  for (const char* encoding : {"H264", "VP8"}) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    // A source pad that offers the RTP caps, as webrtcbin's receive pad does.
    GstElement* source = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, encoding, "clock-rate", G_TYPE_INT, 90000, "payload",
                                        G_TYPE_INT, 96, nullptr);
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(pipeline), source);
    GstPad* pad = gst_element_get_static_pad(source, "src");
    {
      VideoReceivePath path(pipeline, std::make_shared<RemoteVideoTrack>("video"));
      ASSERT_TRUE(path.link(pad)) << encoding;
      gboolean requests = FALSE;
      g_object_get(path.elements().front(), "request-keyframe", &requests, nullptr);
      EXPECT_TRUE(requests) << encoding;
    }
    gst_object_unref(pad);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

}  // namespace
}  // namespace tessaran::gst
