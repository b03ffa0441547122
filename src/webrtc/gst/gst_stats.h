// gst_stats.h: webrtcbin's get-stats reply as a report (names still
// hyphenated), then normalised with our media figures.
#pragma once

#include "webrtc/gst/gst_pch.h"
#include "webrtc/webrtcbin_stats.h"

namespace tessaran::gst {

RtcStatsReport statsReport(const GstStructure* reply, const MediaFigures& figures);

}  // namespace tessaran::gst
