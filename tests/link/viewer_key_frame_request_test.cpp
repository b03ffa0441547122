// The viewer's receive path asks the sender for a key frame once packets are
// lost beyond what retransmission repairs: the sender sends key frames only
// when asked, so a viewer that never asks stays frozen after such a loss.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <utility>

#include "webrtc/gst/gst_media.h"

namespace tessaran::gst {
namespace {

// H.265's depayloader cannot ask: its path links without a warning about a
// property it lacks.
TEST(VideoReceivePath, TheDepayloaderAsksForAKeyFrameAfterLoss) {
  gst_init(nullptr, nullptr);
  int warnings = 0;
  const guint handler = g_log_set_handler(
      "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); }, &warnings);
  for (const auto& [encoding, asks] : {std::pair{"H264", true}, std::pair{"VP8", true}, std::pair{"H265", false}}) {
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
      GstElement* depayloader = path.elements().front();
      gboolean requests = FALSE;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(depayloader), "request-keyframe") != nullptr) {
        g_object_get(depayloader, "request-keyframe", &requests, nullptr);
      }
      EXPECT_EQ(requests == TRUE, asks) << encoding;
    }
    gst_object_unref(pad);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  g_log_remove_handler("GLib-GObject", handler);
  EXPECT_EQ(warnings, 0);
}

}  // namespace
}  // namespace tessaran::gst
