// Arbitrary bytes into the WebSocket frame decoder, as a channel feeds it:
// the first byte picks the role and the channel's maximum, the rest is the
// receive buffer, decoded until it needs more bytes or refuses. Besides the
// sanitizers' checks: an incomplete or refused frame leaves the buffer as it
// was, a decoded frame takes exactly its own bytes, and every decoded frame
// encodes again to the very bytes it came from.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "net/websocket_frame.h"

namespace {

using tessaran::fuzz::check;
using namespace tessaran;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint64_t kMaximums[] = {8192, 65536, 1048576, 125};
  const auto role = (data[0] & 0x80) != 0 ? WebSocketRole::client : WebSocketRole::server;
  const std::uint64_t maximum = kMaximums[data[0] & 0x03];
  std::vector<std::uint8_t> buffer(data + 1, data + size);
  while (true) {
    const std::vector<std::uint8_t> before = buffer;
    std::optional<WebSocketFrame> frame;
    try {
      frame = WebSocketFrameDecoder::decode(buffer, maximum, role);
    } catch (const WebSocketError&) {
      check(buffer == before);
      return 0;
    }
    if (!frame) {
      check(buffer == before);
      return 0;
    }
    check(frame->fin && frame->payload.size() <= maximum);
    const std::size_t consumed = before.size() - buffer.size();
    check(std::equal(buffer.begin(), buffer.end(), before.begin() + static_cast<std::ptrdiff_t>(consumed)));
    std::vector<std::uint8_t> original(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (role == WebSocketRole::server) {
      const std::size_t keyOffset = consumed - frame->payload.size() - 4;
      std::array<std::uint8_t, 4> key{};
      std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(keyOffset), 4, key.begin());
      check(WebSocketFrameEncoder::encode(frame->opcode, frame->payload, key) == original);
    } else {
      check(WebSocketFrameEncoder::encode(frame->opcode, frame->payload) == original);
    }
  }
}
