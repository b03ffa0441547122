// webrtcbin_stats.h: webrtcbin's statistics report in the W3C form the
// snapshot builder reads, completed from our own encoder and decoder.
//
// webrtcbin (1.22) names members with hyphens ("packets-lost"), reports -1
// for an unknown loss, keeps the round-trip time on the remote-inbound entry
// and knows nothing of frames. The conversion renames every member to camel
// case, drops an unknown loss, moves the round-trip time onto the selected
// candidate pair as currentRoundTripTime, and adds frames, sizes, frame rates
// and the encoder's name from MediaFigures. With RTX, the retransmission
// streams (the outbound stream other than our media's, the inbound one that
// received fewer packets) are left out, with the reports on them: their loss
// is not the viewer's; so is an inbound entry that received nothing (on a
// sending peer, the viewer's reporting source). 1.22 has no bandwidth
// estimator: the available outgoing bitrate on the selected pair is our own
// estimate from MediaFigures, or none.
//
// On a sending peer the viewer's report on the media stream is our own
// reading of its RTCP (MediaFigures::viewerReport), not webrtcbin's: rtpbin
// keeps one report block per reporting source, the last of its report, and
// a viewer that takes retransmissions lists the retransmission stream's
// block after the media's as often as not, so webrtcbin's remote-inbound
// entry for the media stream comes and goes, or never comes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "webrtc/receiver_report_reader.h"
#include "webrtc/stats_snapshot.h"

namespace tessaran {

struct MediaFigures {
  struct Direction {
    std::int64_t frames = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double framesPerSecond = 0;
    std::int64_t keyFrames = 0;
    std::int64_t framesDropped = 0;
    double totalProcessingSeconds = 0;
    std::string implementation;
  };
  std::optional<Direction> outbound;  // what we encoded
  std::optional<Direction> inbound;   // what we decoded
  std::optional<double> availableOutgoingBitrateBps;  // the send path's estimate
  std::optional<std::uint32_t> mediaSsrc;             // of the packets our encoder's frames leave in
  std::optional<ViewerReport> viewerReport;           // the viewer's latest report on them
};

// "packets-lost" → "packetsLost".
std::string camelCaseStatName(const std::string& hyphenated);

RtcStatsReport normalizedWebrtcbinStats(const RtcStatsReport& raw, const MediaFigures& figures);

}  // namespace tessaran
