// raw_touch_frame_codec.h: the compact binary form of a multi-touch command.
//
// A frame carries one CommandEnvelope whose payload is multiTouch, without the
// envelope's `v` and `udid`: the receiver supplies the UDID of the connection
// the frame came on, and `v` is always 1. Little-endian throughout:
//
//   "TST" 0x01 | 0x01 | ts i64 | frameSeq u64 | L u16 | lock token (L bytes, UTF-8)
//   | N u16 | N records of: id u16, phase u8, x u16, y u16, kind u8,
//                           force flag u8, [force u16 when flag == 1], timestamp µs u64
//
// Positions and force travel as 16-bit fractions of 0...1; timestamps as
// whole microseconds. Neither direction says why it failed: a sender falls
// back to the JSON envelope, a receiver tries to decode the bytes as JSON.
// Pure functions; the decoder checks every length and count against the
// bytes it was given before it allocates or reads.
//
//   if (auto frame = RawTouchFrameCodec::encode(envelope)) send(*frame); else sendJson(envelope);
//   auto envelope = RawTouchFrameCodec::decode(bytes, connectionUdid);   // nullopt when not a frame
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/command_envelope.h"

namespace tessaran::RawTouchFrameCodec {

// The smallest frame: header with no lock token and no records.
inline constexpr std::size_t kMinimumFrameSize = 25;
inline constexpr std::size_t kRecordSizeWithoutForce = 17;
inline constexpr std::size_t kRecordSizeWithForce = 19;

// The frame for a multiTouch envelope; nothing for any other payload, for a
// lock token of 65,536 UTF-8 bytes or more, for 65,536 events or more, and
// for a coordinate or force that is not a number.
std::optional<std::vector<std::uint8_t>> encode(const CommandEnvelope& envelope);

// The envelope a well-formed frame carries, with `udid` filled in; nothing for
// any malformed, truncated or over-long frame.
std::optional<CommandEnvelope> decode(std::span<const std::uint8_t> bytes, std::string udid);

}  // namespace tessaran::RawTouchFrameCodec
