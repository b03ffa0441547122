// webrtcbin_stats.h: webrtcbin's statistics report in the W3C form the
// snapshot builder reads, completed from our own encoder and decoder.
//
// webrtcbin (1.22) names members with hyphens ("packets-lost"), reports -1
// for an unknown loss, keeps the round-trip time on the remote-inbound entry
// and knows nothing of frames. The conversion renames every member to camel
// case, drops an unknown loss, moves the round-trip time onto the selected
// candidate pair as currentRoundTripTime, and adds frames, sizes, frame rates
// and the encoder's name from MediaFigures. With RTX, the retransmission
// stream (the outbound stream that sent fewer packets) and the viewer's report
// on it are left out: its loss is not the viewer's. 1.22 has no bandwidth estimator:
// the available outgoing bitrate on the selected pair is our own estimate
// from MediaFigures, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

// "packets-lost" → "packetsLost".
std::string camelCaseStatName(const std::string& hyphenated);

RtcStatsReport normalizedWebrtcbinStats(const RtcStatsReport& raw, const MediaFigures& figures);

}  // namespace tessaran
