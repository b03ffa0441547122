/*
 * Checks the WebSocket frame encoder and decoder against hand-written bytes and against each
 * other. The encoder makes well-formed frames, a helper patches the first byte for malformed ones,
 * and the decoder works on a buffer that it shortens by one frame on success and leaves alone when
 * the frame is incomplete or refused. The tables cover the length forms, masking by role, control
 * frames, close payloads and the close code that belongs to each kind of decoding error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/websocket_frame.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;
using FrameCase = WebSocketError::Case;

using testing::bytesOf;

// The masked example of RFC 6455, section 5.7.
const Bytes kMaskedHello = {
    0x81,                    // FIN, text
    0x85,                    // MASK, length 5
    0x37, 0xFA, 0x21, 0x3D,  // masking key
    0x7F, 0x9F, 0x4D, 0x51, 0x58,  // "Hello" masked
};

// A client frame with the given first byte, masked with the key 00 00 00 00
// so the payload reads as is, and the given length field bytes.
Bytes clientFrame(std::uint8_t first, std::size_t length) {
  Bytes frame = WebSocketFrameEncoder::encode(WebSocketOpcode::binary, Bytes(length, 'x'), {0, 0, 0, 0});
  // The encoder sets the FIN bit itself, so header bytes it would not produce are written over its
  // own: 0x09 turns the frame into a ping without FIN, 0x00 into a continuation without FIN.
  // Length, key and payload stay as encoded.
  frame[0] = first;
  return frame;
}

// Gives the error case of a refused frame. The result is empty both when a frame was decoded and
// when more bytes are needed, so it cannot tell those two apart.
std::optional<FrameCase> decodeError(Bytes& buffer, std::uint64_t maximum = 65536,
                                WebSocketRole role = WebSocketRole::server) {
  // Copied before the call, since the decoder changes the buffer in place.
  const Bytes before = buffer;
  try {
    WebSocketFrameDecoder::decode(buffer, maximum, role);
  } catch (const WebSocketError& error) {
    EXPECT_EQ(buffer, before) << "a refused frame must leave the buffer untouched";
    return error.errorCase();
  }
  return std::nullopt;
}

TEST(WebSocketFrameDecoder, DecodesTheMaskedExampleOfTheRfc) {
  Bytes buffer = kMaskedHello;
  // Without a role argument the decoder accepts this masked frame, as it does for the server role.
  auto frame = WebSocketFrameDecoder::decode(buffer, 65536);
  ASSERT_TRUE(frame);
  // Each payload byte is XORed with the key byte at its index modulo 4: 0x7F ^ 0x37 is 0x48, "H",
  // and the fifth byte uses 0x37 again.
  EXPECT_EQ(*frame, (WebSocketFrame{WebSocketOpcode::text, bytesOf("Hello"), true}));
  // All 11 bytes are consumed: 2 of header, 4 of key and 5 of payload.
  EXPECT_TRUE(buffer.empty());
}

TEST(WebSocketFrameDecoder, IncompleteFramesLeaveTheBufferUntouched) {
  // Every proper prefix of a frame with each length form.
  for (std::size_t length : {std::size_t{5}, std::size_t{300}, std::size_t{70000}}) {
    const Bytes frame = clientFrame(0x82, length);
    // The longest header is 14 bytes (2, then 8 of length, then 4 of key), so the first 16 cuts go
    // byte by byte through every header field. Inside a long payload, steps of 997 keep the test
    // quick.
    for (std::size_t cut = 0; cut < frame.size(); cut += (cut < 16 ? 1 : 997)) {
      Bytes buffer(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
      const Bytes before = buffer;
      // The maximum of 1,048,576 is above all three lengths, so an empty result here can only mean
      // that bytes are missing. An incomplete frame is not an error: the caller keeps the buffer
      // and tries again after the next read.
      EXPECT_FALSE(WebSocketFrameDecoder::decode(buffer, 1 << 20)) << length << " cut at " << cut;
      EXPECT_EQ(buffer, before);
    }
    // The same frame uncut must decode, which shows that the empty results above came from the
    // cuts.
    Bytes whole = frame;
    EXPECT_TRUE(WebSocketFrameDecoder::decode(whole, 1 << 20));
  }
}

TEST(WebSocketFrameDecoder, TwoFramesInOneBuffer) {
  Bytes buffer = kMaskedHello;
  const Bytes second = WebSocketFrameEncoder::encode(WebSocketOpcode::ping, bytesOf("p"), {1, 2, 3, 4});
  buffer.insert(buffer.end(), second.begin(), second.end());
  ASSERT_TRUE(WebSocketFrameDecoder::decode(buffer, 65536));
  // One call takes exactly one frame. What is left must be the second frame from its first byte,
  // or the next call would read a header from the wrong place.
  EXPECT_EQ(buffer, second);
  auto ping = WebSocketFrameDecoder::decode(buffer, 65536);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, WebSocketOpcode::ping);
  EXPECT_EQ(ping->payload, bytesOf("p"));
  EXPECT_TRUE(buffer.empty());
}

TEST(WebSocketFrameDecoder, RefusedFrames) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::uint64_t maximum;
    FrameCase expected;
  };
  // 65,535 still fits the 16-bit form, so announcing it in the 64-bit form is refused for not
  // being the shortest.
  Bytes longForm65535 = {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The row using this sets the maximum to UINT64_MAX, so the length cannot be refused as too
  // large and the top bit alone has to be the reason.
  Bytes topBitSet = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
  // Several rows end before the masking key or the payload: the decoder must refuse as soon as the
  // header shows the fault, not wait for the rest. In the video row 0x20 0x01 is 8,193, one above
  // the maximum of 8,192. Bad UTF-8 gives invalidText in a text frame but invalidFrame in a close
  // reason.
  const std::vector<Row> rows = {
      {"unmasked client frame, two bytes only", {0x81, 0x05}, 65536, FrameCase::invalidFrame},
      {"16-bit form announcing 100", {0x81, 0xFE, 0x00, 0x64}, 65536, FrameCase::invalidFrame},
      {"64-bit form announcing 65,535", longForm65535, 1 << 20, FrameCase::invalidFrame},
      {"64-bit length with the top bit set", topBitSet, UINT64_MAX, FrameCase::invalidFrame},
      {"video channel: 8,193 announced, no payload yet", {0x82, 0xFE, 0x20, 0x01}, 8192, FrameCase::payloadTooLarge},
      {"ping in the 16-bit form", clientFrame(0x89, 126), 65536, FrameCase::invalidFrame},
      {"ping without FIN", clientFrame(0x09, 1), 65536, FrameCase::invalidFrame},
      {"text without FIN", clientFrame(0x01, 1), 65536, FrameCase::invalidFrame},
      {"continuation with FIN", clientFrame(0x80, 1), 65536, FrameCase::invalidFrame},
      {"continuation without FIN", clientFrame(0x00, 1), 65536, FrameCase::invalidFrame},
      {"RSV1 set (compressing client)", {0xC1, 0x80}, 65536, FrameCase::invalidFrame},
      {"RSV3 set", {0x91, 0x80}, 65536, FrameCase::invalidFrame},
      {"reserved opcode 0x3", {0x83, 0x80}, 65536, FrameCase::invalidFrame},
      {"reserved opcode 0xB", {0x8B, 0x80}, 65536, FrameCase::invalidFrame},
      {"close with a one-byte payload", WebSocketFrameEncoder::encode(WebSocketOpcode::close, Bytes{0x03}, {9, 9, 9, 9}),
       65536, FrameCase::invalidFrame},
      {"close with code 1005", WebSocketFrameEncoder::encode(WebSocketOpcode::close, Bytes{0x03, 0xED}, {9, 9, 9, 9}),
       65536, FrameCase::invalidFrame},
      {"close 4000 with a reason that is not UTF-8",
       WebSocketFrameEncoder::encode(WebSocketOpcode::close, Bytes{0x0F, 0xA0, 0xC3, 0x28}, {9, 9, 9, 9}), 65536,
       FrameCase::invalidFrame},
      {"text that is not UTF-8", WebSocketFrameEncoder::encode(WebSocketOpcode::text, Bytes{'o', 'k', 0xC3, 0x28}, {9, 9, 9, 9}),
       65536, FrameCase::invalidText},
      {"text cut inside a character", WebSocketFrameEncoder::encode(WebSocketOpcode::text, Bytes{'o', 'k', 0xF0, 0x9F}, {9, 9, 9, 9}),
       65536, FrameCase::invalidText},
  };
  for (const auto& row : rows) {
    Bytes buffer = row.bytes;
    // A row that decodes, or that the decoder waits on, yields an empty optional and fails the
    // comparison as well.
    EXPECT_EQ(decodeError(buffer, row.maximum), row.expected) << row.name;
  }
}

TEST(WebSocketFrameDecoder, LengthForms) {
  // 65,536 is the smallest length that needs the 64-bit form; the second byte is then the mask bit
  // 0x80 with the marker 127, which makes 0xFF.
  Bytes at65536 = clientFrame(0x82, 65536);
  ASSERT_EQ(at65536[1], 0xFF);
  auto frame = WebSocketFrameDecoder::decode(at65536, 65536);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), 65536u);

  // The maximum is inclusive; one byte more is refused from the header alone.
  Bytes atMaximum = clientFrame(0x82, 8192);
  EXPECT_TRUE(WebSocketFrameDecoder::decode(atMaximum, 8192));
  // These ten bytes stop before the key, so a correct refusal cannot depend on any payload having
  // arrived. Waiting instead would let a peer make the buffer grow towards the announced size.
  Bytes header{0x82, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};  // 2 GiB announced
  EXPECT_EQ(decodeError(header, 1 << 20), FrameCase::payloadTooLarge);
}

TEST(WebSocketFrameDecoder, ClosePayloads) {
  struct Row {
    const char* name;
    Bytes payload;
    bool valid;
  };
  // The first two bytes are the close code, high byte first: 0x03 0xE8 is 1000. Rows sit on both
  // sides of each border, such as 2999 and 3000, or 4999 and 5000. The broken reason fails because
  // 0xC3 opens a two-byte character and 0x28 cannot continue one.
  const std::vector<Row> rows = {
      {"empty", {}, true},
      {"one byte", {0x03}, false},
      {"1000 with reason bye", {0x03, 0xE8, 'b', 'y', 'e'}, true},
      {"1000 alone", {0x03, 0xE8}, true},
      {"1003", {0x03, 0xEB}, true},
      {"1004", {0x03, 0xEC}, false},
      {"1005", {0x03, 0xED}, false},
      {"1006", {0x03, 0xEE}, false},
      {"1007", {0x03, 0xEF}, true},
      {"1014", {0x03, 0xF6}, true},
      {"1015", {0x03, 0xF7}, false},
      {"999", {0x03, 0xE7}, false},
      {"2999", {0x0B, 0xB7}, false},
      {"3000", {0x0B, 0xB8}, true},
      {"4999", {0x13, 0x87}, true},
      {"5000", {0x13, 0x88}, false},
      {"4000 with UTF-8 reason", {0x0F, 0xA0, 0xC3, 0xA9}, true},
      {"4000 with a broken reason", {0x0F, 0xA0, 0xC3, 0x28}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isValidClosePayload(row.payload), row.valid) << row.name;
    // Refused payloads stop here; the valid ones also go through the encoder and decoder, so that
    // the decoder is seen to accept what the check accepts.
    if (!row.valid) continue;
    Bytes buffer = WebSocketFrameEncoder::encode(WebSocketOpcode::close, row.payload, {5, 6, 7, 8});
    auto frame = WebSocketFrameDecoder::decode(buffer, 65536);
    ASSERT_TRUE(frame) << row.name;
    EXPECT_EQ(frame->payload, row.payload) << row.name;
  }
}

TEST(WebSocketFrameEncoder, ServerFramesAreUnmaskedWithTheShortestLength) {
  // 0x8A is FIN (0x80) with the pong opcode 0xA, and an empty payload leaves a frame of just two
  // bytes.
  EXPECT_EQ(WebSocketFrameEncoder::encode(WebSocketOpcode::pong, {}), (Bytes{0x8A, 0x00}));
  // Without a key or role the frame is unmasked. 125 is the last length that fits the second byte
  // itself, giving 2 + 125 = 127 bytes in all.
  auto at125 = WebSocketFrameEncoder::encode(WebSocketOpcode::text, Bytes(125, 'a'));
  EXPECT_EQ(Bytes(at125.begin(), at125.begin() + 2), (Bytes{0x81, 0x7D}));
  EXPECT_EQ(at125.size(), 127u);
  // From 126 on, the second byte is only a marker: the first 0x7E selects the 16-bit form and 0x00
  // 0x7E is the length, which happens to be the same number.
  auto at126 = WebSocketFrameEncoder::encode(WebSocketOpcode::text, Bytes(126, 'a'));
  EXPECT_EQ(Bytes(at126.begin(), at126.begin() + 4), (Bytes{0x81, 0x7E, 0x00, 0x7E}));
  auto at65536 = WebSocketFrameEncoder::encode(WebSocketOpcode::text, Bytes(65536, 'a'));
  EXPECT_EQ(Bytes(at65536.begin(), at65536.begin() + 10), (Bytes{0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}));
  // Ten bytes of header and 65,536 of payload.
  EXPECT_EQ(at65536.size(), 65546u);
  for (auto [opcode, first] : {std::pair{WebSocketOpcode::binary, 0x82}, std::pair{WebSocketOpcode::close, 0x88},
                               std::pair{WebSocketOpcode::ping, 0x89}}) {
    EXPECT_EQ(WebSocketFrameEncoder::encode(opcode, {})[0], first);
  }
}

TEST(WebSocketFrameEncoder, ClientFramesAreMasked) {
  // With the RFC's key, "Hello" encodes to its masked example byte for byte.
  EXPECT_EQ(WebSocketFrameEncoder::encode(WebSocketOpcode::text, bytesOf("Hello"), {0x37, 0xFA, 0x21, 0x3D}),
            kMaskedHello);
  // A random key: the server's decoder reads the payload back.
  const Bytes payload(1024, 0x5A);
  // Passing the client role instead of a key makes the encoder choose the key itself.
  Bytes buffer = WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload, WebSocketRole::client);
  // 1,024 is above 125, so the second byte holds the mask bit and the 16-bit marker.
  EXPECT_EQ(buffer[1], 0x80 | 126);
  // Kept because decoding empties the buffer, and the key is compared further down.
  const Bytes sent = buffer;
  auto frame = WebSocketFrameDecoder::decode(buffer, 65536, WebSocketRole::server);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, payload);
  // Every frame gets a key of its own.
  const Bytes again = WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload, WebSocketRole::client);
  // In the 16-bit form the key follows two header and two length bytes, so it fills bytes 4 to 7.
  EXPECT_NE(Bytes(sent.begin() + 4, sent.begin() + 8), Bytes(again.begin() + 4, again.begin() + 8));
}

// Every length form, masked and not, byte for byte against a frame written
// a byte at a time; the lengths cross the word-at-a-time masking's edges.
TEST(WebSocketFrameEncoder, FramesOfEveryLengthFormByteForByte) {
  const std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
  // 7, 8 and 9 lie around one eight-byte word, 1,029 leaves a tail of five bytes after whole words
  // and 70,001 a tail of one. 125 to 127 and 65,535 to 65,536 lie on the borders between length
  // forms.
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 125u, 126u, 127u, 1029u, 65535u, 65536u, 70001u}) {
    Bytes payload(length);
    // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a byte that is
    // shifted, skipped or masked with the wrong key byte shows up.
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (const bool masked : {false, true}) {
      const std::uint8_t maskBit = masked ? 0x80 : 0x00;
      Bytes expected{0x82};
      if (length <= 125) {
        expected.push_back(static_cast<std::uint8_t>(maskBit | length));
      } else if (length <= 0xFFFF) {
        expected.insert(expected.end(), {static_cast<std::uint8_t>(maskBit | 126), static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length)});
      } else {
        expected.push_back(static_cast<std::uint8_t>(maskBit | 127));
        // Writes eight bytes, highest first. For 65,536 the shifts 56 to 24 give five zeros, 16
        // gives 1, and 8 and 0 give zeros. The widening keeps a shift of 56 defined even where
        // size_t has 32 bits.
        for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(std::uint64_t{length} >> shift));
      }
      if (masked) expected.insert(expected.end(), key.begin(), key.end());
      // The key index starts from 0 at the first payload byte, not at the start of the frame.
      for (std::size_t i = 0; i < length; ++i) expected.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
      const Bytes frame = masked ? WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload, key)
                                 : WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload);
      EXPECT_EQ(frame, expected) << length << (masked ? " masked" : " unmasked");
    }
  }
}

// The role names the side that is decoding, so the mask rule turns round: a client requires frames
// without a mask, a server frames with one.
TEST(WebSocketFrameDecoder, ClientRoleTakesUnmaskedServerFrames) {
  Bytes buffer = WebSocketFrameEncoder::encode(WebSocketOpcode::text, bytesOf("hi"));
  auto frame = WebSocketFrameDecoder::decode(buffer, 65536, WebSocketRole::client);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, bytesOf("hi"));
  // A masked frame is never what a server sends.
  Bytes masked = kMaskedHello;
  EXPECT_EQ(decodeError(masked, 65536, WebSocketRole::client), FrameCase::invalidFrame);
}

TEST(WebSocketCloseCode, ProtocolCloseBytes) {
  // Follows the path of a refused frame: the error case gives a close code, and the code becomes
  // two bytes, high byte first. 1002 is 0x03EA.
  EXPECT_EQ(webSocketClosePayload(WebSocketError(FrameCase::invalidFrame).closeCode()), (Bytes{0x03, 0xEA}));     // 1002
  EXPECT_EQ(webSocketClosePayload(WebSocketError(FrameCase::payloadTooLarge).closeCode()), (Bytes{0x03, 0xF1}));  // 1009
  EXPECT_EQ(webSocketClosePayload(WebSocketError(FrameCase::invalidText).closeCode()), (Bytes{0x03, 0xEF}));      // 1007
  // A reason is appended straight after the code, with no length or terminator of its own.
  EXPECT_EQ(webSocketClosePayload(WebSocketCloseCode::normalClosure, "bye"), (Bytes{0x03, 0xE8, 'b', 'y', 'e'}));
  // A whole server close frame with code 1009.
  EXPECT_EQ(WebSocketFrameEncoder::encode(WebSocketOpcode::close, webSocketClosePayload(WebSocketCloseCode::messageTooBig)),
            (Bytes{0x88, 0x02, 0x03, 0xF1}));
}

}  // namespace
}  // namespace tessaran
