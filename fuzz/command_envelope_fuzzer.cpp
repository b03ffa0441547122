// Arbitrary bytes as one command-channel message: the envelope decoder, which
// picks the payload decoder by the "t" key, so every payload kind is reached
// from the seeds (one per command type).
#include "json_record.h"
#include "models/command_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tessaran::fuzz::decodeAndRoundTrip<tessaran::CommandEnvelope>(tessaran::fuzz::textOf(data, size));
  return 0;
}
