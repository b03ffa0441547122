// Arbitrary bytes into the touch-frame decoder. Besides the sanitizers'
// checks: whatever the decoder accepts must encode again to a frame of the
// same size that decodes to the same command.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "models/raw_touch_frame_codec.h"

namespace {

using tessaran::fuzz::check;
using tessaran::CommandEnvelope;
using tessaran::MultiTouchPayload;

void checkSameCommand(const CommandEnvelope& a, const CommandEnvelope& b) {
  check(a.ts == b.ts && a.udid == b.udid && a.lockToken == b.lockToken);
  const auto& first = *a.payload.as<MultiTouchPayload>();
  const auto& second = *b.payload.as<MultiTouchPayload>();
  check(first.frameSeq == second.frameSeq && first.events.size() == second.events.size());
  for (std::size_t i = 0; i < first.events.size(); ++i) {
    const auto& x = first.events[i];
    const auto& y = second.events[i];
    check(x.id == y.id && x.phase == y.phase && x.kind == y.kind && x.x == y.x && x.y == y.y && x.force == y.force);
    // Microseconds beyond 2^52 do not survive the trip through a double.
    if (x.timestampMs < std::ldexp(1.0, 40)) check(x.timestampMs == y.timestampMs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = tessaran::RawTouchFrameCodec;
  auto envelope = codec::decode({data, size}, "FUZZ");
  if (!envelope) return 0;
  auto frame = codec::encode(*envelope);
  check(frame.has_value() && frame->size() == size);
  auto again = codec::decode(*frame, "FUZZ");
  check(again.has_value());
  checkSameCommand(*envelope, *again);
  return 0;
}
