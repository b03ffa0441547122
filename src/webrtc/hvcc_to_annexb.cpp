/*
 * Decides whether an HEVC sample is a key frame and rewrites its length-prefixed NAL units with
 * start codes. annexB puts the parameter sets first when asked, then walks the data one length
 * field at a time, stopping at the first field that does not fit.
 */
#include "webrtc/hvcc_to_annexb.h"

namespace tessaran {

bool HevcSample::isKeyframe() const {
  if (!attachments || attachments->empty()) return false;
  const auto& first = attachments->front();
  auto found = first.find(HVCCToAnnexB::dependsOnOthersKey);
  if (found == first.end()) return false;
  // Yields null when the attachment holds another type, so an integer 0 does not count as false.
  const bool* dependsOnOthers = std::get_if<bool>(&found->second);
  return dependsOnOthers != nullptr && !*dependsOnOthers;
}

namespace HVCCToAnnexB {

std::vector<std::vector<std::uint8_t>> parameterSets(const HevcSample::FormatDescription& description) {
  return description.parameterSets;
}

std::optional<std::vector<std::uint8_t>> annexB(const HevcSample& sample, bool includeParameterSets) {
  if (!sample.data) return std::nullopt;
  std::vector<std::uint8_t> output;
  if (includeParameterSets && sample.formatDescription) {
    for (const auto& set : parameterSets(*sample.formatDescription)) {
      output.insert(output.end(), startCode.begin(), startCode.end());
      output.insert(output.end(), set.begin(), set.end());
    }
  }
  const auto& data = *sample.data;
  const std::size_t total = data.size();
  std::size_t lengthSize = 4;
  if (sample.formatDescription) {
    // Without a description the length fields are taken as 4 bytes; a description with no size, or
    // one outside 1 to 4, gives 0, and only the parameter sets written so far are returned.
    int reported = sample.formatDescription->nalUnitHeaderLength.value_or(0);
    lengthSize = reported >= 1 && reported <= 4 ? static_cast<std::size_t>(reported) : 0;
  }
  if (lengthSize == 0) return output;
  // Start codes outgrow length fields shorter than 4 bytes, hence the extra eighth.
  output.reserve(output.size() + total + total / 8);
  std::size_t p = 0;
  while (p < total) {
    if (lengthSize > total - p) break;
    std::size_t n = 0;
    // Big-endian: with 2-byte fields, 01 02 gives 258, and p then moves on by 260.
    for (std::size_t i = 0; i < lengthSize; ++i) n = (n << 8) | data[p + i];
    if (n == 0 || n > total - p - lengthSize) break;
    output.insert(output.end(), startCode.begin(), startCode.end());
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(p + lengthSize);
    output.insert(output.end(), begin, begin + static_cast<std::ptrdiff_t>(n));
    p += lengthSize + n;
  }
  return output;
}

}  // namespace HVCCToAnnexB
}  // namespace tessaran
