// A viewer's offer shapes the answer the host rewrites: arbitrary text as a
// session description, in both modes, with and without bitrate hints. The
// rewrite must never fail and must return the input untouched when it finds
// nothing to rewrite.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/sdp_codec_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view sdp(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::vector<std::string> names{"H264", "H265", "HEVC", "VP8"};
  std::optional<std::int64_t> bitrate;
  if (mode & 2) bitrate = (mode & 4) ? 2'500'000 : 1'999;
  auto output = tessaran::rewriteVideoCodecs(sdp, names, (mode & 1) != 0, bitrate);
  if (sdp.find("m=video") == std::string_view::npos && output != sdp) __builtin_trap();
  return 0;
}
