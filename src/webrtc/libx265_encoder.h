// libx265_encoder.h: one libx265 encoder configured for real-time screen
// content: zero latency, no B-frames, constant-bitrate VBV, Main profile.
// Both the plain H265 encoder and the HEVC compression session run on it.
//
// Not thread-safe: the owner serialises calls. Each encode gives the NAL units
// of one access unit (x265 keeps nothing back at zero latency), each without
// start code or length prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/i420_buffer.h"

struct x265_encoder;
struct x265_param;

namespace tessaran {

class LibX265Encoder {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    int fps = 30;
    std::int64_t bitrateBps = 1'000'000;
    // VBV peak rate; nullopt: the average rate.
    std::optional<std::int64_t> maxRateBps;
    // Sized by the buffer alone, at a constant quality no rate reaches,
    // instead of an average bitrate: each frame follows the peak rate from
    // the next one on.
    bool sizedByBufferAlone = false;
    // The VBV buffer, in milliseconds of the peak rate: the most one frame,
    // a key frame above all, may put on the link at once, and how long a
    // rate that has just fallen may still be exceeded.
    int bufferMs = 1000;
    std::int64_t maxKeyframeInterval = 600;
    std::optional<int> qpMax;
    int threads = 1;
  };
  struct NalUnit {
    int type = 0;  // 32 VPS, 33 SPS, 34 PPS, 19/20 IDR...
    std::vector<std::uint8_t> bytes;
  };
  struct AccessUnit {
    std::vector<NalUnit> nalUnits;
    bool isKeyframe = false;
    std::int64_t pts = 0;
    int qp = 0;
  };

  LibX265Encoder() = default;
  ~LibX265Encoder();
  LibX265Encoder(const LibX265Encoder&) = delete;
  LibX265Encoder& operator=(const LibX265Encoder&) = delete;

  bool open(const Settings& settings);
  void close();
  bool isOpen() const { return encoder_ != nullptr; }
  // nullopt when x265 fails; an access unit without NAL units when it produced none.
  std::optional<AccessUnit> encode(I420Buffer& picture, std::int64_t pts, bool forceKeyframe);
  // Average and peak bitrate in place, from the next picture on; the frame
  // rate and the buffer's length are fixed at open.
  void changeBitrate(std::int64_t bitrateBps, std::optional<std::int64_t> maxRateBps);

  // Whether an encoder of this size can be opened at all.
  static bool canEncode(int width, int height);

 private:
  x265_encoder* encoder_ = nullptr;
  x265_param* param_ = nullptr;
  int bufferMs_ = 1000;
  // The peak rate (kbit/s) and quantizer of the last picture encoded.
  int encodedPeakKbps_ = 0;
  double encodedQp_ = 0;
};

}  // namespace tessaran
