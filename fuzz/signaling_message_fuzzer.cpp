// Arbitrary bytes into the signaling-message decoder, as the signaling socket
// would hand them over. The only failure it may report is a DecodingError
// (any other exception ends the run as a crash), and whatever it accepts must
// encode and decode back to the same message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/json/json_reader.h"
#include "models/json/json_writer.h"
#include "models/signaling_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaran::SignalingMessage;
  namespace json = tessaran::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<SignalingMessage> message;
  try {
    message = json::decodeText<SignalingMessage>(text);
  } catch (const json::DecodingError&) {
    return 0;
  }
  const auto encoded = json::encodeText(*message);
  if (!(json::decodeText<SignalingMessage>(encoded) == *message)) __builtin_trap();
  return 0;
}
