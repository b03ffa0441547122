// hvcc_to_annexb.h: turning a compressed HEVC sample (length-prefixed NAL
// units, parameter sets in its format description) into an Annex-B byte
// stream with four-byte start codes.
//
// Every length field comes from the sample, so every bound is checked as a
// remaining-byte comparison that cannot wrap; a length-field size above 4 is
// treated like 0. A truncated or hostile sample yields what was converted
// before the bad field and is never read past its end.
//
//   auto bytes = HVCCToAnnexB::annexB(sample, /*includeParameterSets=*/frame.isKeyframe);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaran {

// What the encoder hands over for one compressed frame.
struct HevcSample {
  struct FormatDescription {
    std::vector<std::vector<std::uint8_t>> parameterSets;  // in index order
    // Size of each NAL unit's length field; nullopt when the description does not say (counts as 0).
    std::optional<int> nalUnitHeaderLength;
  };
  using Attachment = std::variant<bool, std::int64_t, double, std::string>;

  // nullopt: the sample has no data buffer.
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<FormatDescription> formatDescription;
  // nullopt: no attachments array.
  std::optional<std::vector<std::map<std::string, Attachment>>> attachments;

  // A key frame carries a first attachment dictionary whose "DependsOnOthers"
  // is the boolean false; anything else is a delta frame.
  bool isKeyframe() const;
};

namespace HVCCToAnnexB {

inline constexpr std::array<std::uint8_t, 4> startCode{0x00, 0x00, 0x00, 0x01};
inline constexpr const char* dependsOnOthersKey = "DependsOnOthers";

std::vector<std::vector<std::uint8_t>> parameterSets(const HevcSample::FormatDescription& description);
// nullopt without a data buffer.
std::optional<std::vector<std::uint8_t>> annexB(const HevcSample& sample, bool includeParameterSets);

}  // namespace HVCCToAnnexB

}  // namespace tessaran
