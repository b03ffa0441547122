/*
 * Encodes H.265 by handing pictures to LibX265Encoder and joining the NAL units it returns into
 * one Annex-B buffer; the size and thread count are fixed at opening, while the bitrate can change
 * later.
 */
#include "webrtc/hvcc_to_annexb.h"
#include "webrtc/software_video_encoders.h"

namespace tessaran {

X265VideoEncoder::X265VideoEncoder() : SoftwareVideoEncoder("H265") {}

// Closes here because encoder_ is destroyed before the base class's destructor runs.
X265VideoEncoder::~X265VideoEncoder() { closeCodec(); }

bool X265VideoEncoder::openCodec(int width, int height, const Rates& rates, int threads) {
  return encoder_.open(LibX265Encoder::Settings{.width = width,
                                                .height = height,
                                                .fps = rates.framerate,
                                                .bitrateBps = rates.bitrateBps,
                                                // As H264: sized by a fifth of a second of the rate alone.
                                                .sizedByBufferAlone = true,
                                                .bufferMs = 200,
                                                // Key frames only when asked: the longest interval x265 takes.
                                                .maxKeyframeInterval = std::int64_t{1} << 20,
                                                .threads = threads});
}

void X265VideoEncoder::closeCodec() { encoder_.close(); }

std::optional<SoftwareVideoEncoder::Output> X265VideoEncoder::encodePicture(I420Buffer& picture, std::int64_t pts,
                                                                           bool forceKeyframe) {
  // No unit gives no Output at all, whereas a unit without NAL units gives an Output with empty
  // bytes.
  auto unit = encoder_.encode(picture, pts, forceKeyframe);
  if (!unit) return std::nullopt;
  Output output;
  output.isKeyframe = unit->isKeyframe;
  output.qp = unit->qp;
  for (const auto& nal : unit->nalUnits) {
    // Each NAL unit gets its own start code, since that is what separates units in Annex B: units
    // of 10 and 20 bytes become 30 bytes plus two start codes.
    output.bytes.insert(output.bytes.end(), HVCCToAnnexB::startCode.begin(), HVCCToAnnexB::startCode.end());
    output.bytes.insert(output.bytes.end(), nal.bytes.begin(), nal.bytes.end());
  }
  return output;
}

// Hands on the bitrate alone; rates.framerate reaches the encoder only through openCodec.
void X265VideoEncoder::changeRates(const Rates& rates) { encoder_.changeBitrate(rates.bitrateBps, std::nullopt); }

}  // namespace tessaran
