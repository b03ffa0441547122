// sdp_codec_rewrite.h: rewriting the video codecs of a session description
// before it becomes the local description.
//
// The first "m=video" line gets the preferred codecs' payload types first, in
// preference order, then their RTX payload types. Drop mode keeps only those
// and removes the rtpmap, fmtp and rtcp-fb lines of every other payload type
// (in every section); reorder mode appends the line's other payload types.
// With a maximum bitrate, the preferred payload types' fmtp lines carry the
// x-google start/min/max bitrate hints.
//
// Pure and total: it never throws. Without an "m=video" line, without a
// preferred codec in the rtpmap lines, or with a video line that lists no
// payload types, the input comes back byte for byte. Copied lines keep their
// CR; lines the rewrite builds end with a bare LF.
//
//   auto answer = rewriteVideoCodecs(sdp, {"H264", "H265"}, isHardwareCodecOnly(), 2'500'000);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran {

std::string rewriteVideoCodecs(std::string_view sdp, const std::vector<std::string>& preferredCodecNames,
                               bool dropUnpreferred, std::optional<std::int64_t> maxBitrateBps);

// The three hint pieces for a bitrate: start, min and max in kbit/s.
std::vector<std::string> bitrateHintParameters(std::int64_t maxBitrateBps);

}  // namespace tessaran
