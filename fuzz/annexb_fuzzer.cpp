// Random compressed samples and format descriptions into the Annex-B
// conversion: every length in them is hostile. The output may never be larger
// than the start codes plus the bytes it was given, and AddressSanitizer
// catches any read past the sample.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/hvcc_to_annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran;
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  const std::uint8_t setCount = data[1] & 0x07;
  std::size_t offset = 2;
  HevcSample sample;
  std::size_t setBytes = 0;
  if (control & 1) {
    HevcSample::FormatDescription description;
    if (control & 2) description.nalUnitHeaderLength = static_cast<std::int8_t>(control) >> 2;
    for (std::uint8_t i = 0; i < setCount && offset < size; ++i) {
      const std::size_t wanted = data[offset] % 16;
      ++offset;
      const std::size_t length = std::min(wanted, size - offset);
      description.parameterSets.emplace_back(data + offset, data + offset + length);
      setBytes += 4 + length;
      offset += length;
    }
    sample.formatDescription = std::move(description);
  }
  sample.data = std::vector<std::uint8_t>(data + offset, data + size);
  auto output = HVCCToAnnexB::annexB(sample, (control & 0x80) != 0);
  if (!output) __builtin_trap();
  // Each NAL unit has a length field of at least one byte that becomes a four-byte start code.
  if (output->size() > setBytes + 4 * sample.data->size()) __builtin_trap();
  return 0;
}
