// Arbitrary bytes into the signaling-message decoder, as the signaling socket
// would hand them over.
#include "json_record.h"
#include "models/signaling_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::fuzz::decodeAndRoundTrip<tessaran::SignalingMessage>(tessaran::fuzz::textOf(data, size));
  return 0;
}
