// Arbitrary bytes as what a device process writes on its input socket: split
// into lines by the connection's line buffer, in receives of a size picked by
// the first byte, and each line decoded as the connection decodes it: a reply
// (its id, then its outcome) or a notice. The only failure allowed is the
// socket layer's HidError; a line the buffer hands out never holds a newline
// and never exceeds the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json_reader.h"
#include "check.h"
#include "simulator_bridge/hid_protocol.h"

using tessaran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran;
  if (size == 0) return 0;
  // A small limit now and then, so overlong lines are reached without megabyte inputs.
  const std::size_t limit = (data[0] & 0x80) != 0 ? 64 : sim::kMaxHidLine;
  // Receives of a few bytes are rare on a Unix socket: one first byte in eight.
  const std::size_t chunk = (data[0] & 0x70) == 0x40 ? 1 + (data[0] & 0x0f) : 65536;
  sim::LineBuffer buffer(limit);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
      for (const auto& line : buffer.append(bytes.substr(offset, std::min(chunk, bytes.size() - offset)))) {
        check(line.size() <= limit && line.find('\n') == line.npos);
        try {
          const auto object = sim::decodeHidLine(line);
          if (sim::hidReplyID(object)) {
            sim::checkHidReply(object);
          } else {
            (void)sim::decodeHidNotice(object);
          }
        } catch (const sim::HidError&) {
        }
      }
    }
  } catch (const sim::HidError&) {
  }
  return 0;
}
