// Arbitrary bytes as one message on the "tessaran.adaptive_v2" data channel,
// through the decoding SignalingV2DataChannel::receive applies to everything a
// viewer sends. The only failure decode may report is a DecodingError (any
// other exception ends the run as a crash), and whatever it accepts must
// encode and decode back to the same envelope.
//
// The channel itself is built on Asio coroutines, which clang with libstdc++
// cannot compile here, so the target links the message codec alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/json/json_errors.h"
#include "webrtc/signaling_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran;
  std::span<const std::uint8_t> bytes(data, size);
  std::optional<SignalingV2::Envelope> envelope;
  try {
    envelope = SignalingV2::decode(bytes);
  } catch (const json::DecodingError&) {
    return 0;
  }
  // Decoded numbers are finite and decoded text is valid UTF-8, so encoding cannot fail.
  const auto encoded = SignalingV2::encode(*envelope);
  if (!(SignalingV2::decode(encoded) == *envelope)) __builtin_trap();
  return 0;
}
