// screen_content_encoder.h: HEVC for simulator screens through one
// compression session, and the encoder factory that offers it.
//
// ScreenContentEncoder turns frames into compression requests, pairs each
// output with the frame that produced it, converts it to Annex-B and hands it
// to the callback as an EncodedImage, recording an encode sample. At most two
// frames that are not key-frame requests are in flight; more are dropped.
// Outputs are paired with the pending frame of their presentation time, and
// older pending frames (whose outputs failed or never came) are retired then,
// so a lost output never shifts later frames' timestamps or blocks the queue.
// An output whose frame is no longer pending (it arrived after a later
// frame's output) is dropped rather than sent out of order without its values.
//
// ScreenContentEncoderFactory makes a ScreenContentEncoder for "H265"/"HEVC"
// (any case) and defers every other codec to the default factory.
//
// Thread-safe: one lock guards the callback, the settings, the pending list
// and the session; it is never held while a frame is encoded or the callback
// runs. Lock order: this encoder's lock, then the session's.
//
//   auto factory = std::make_shared<ScreenContentEncoderFactory>(telemetry);
//   auto session = WebRTCStreamSession::create(strand, makeGstRtcPeerFactory(), factory);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/video_encoder.h"
#include "webrtc/video_toolbox_hevc_session.h"

namespace tessaran {

class TelemetryEngine;

class ScreenContentEncoder : public IVideoEncoder, public std::enable_shared_from_this<ScreenContentEncoder> {
 public:
  struct PendingFrame {
    std::int64_t presentationTimestampNs = 0;
    std::uint32_t timestampRtp = 0;
    std::int64_t captureTimeMs = 0;
    RtcVideoRotation rotation = RtcVideoRotation::r0;
    std::int64_t encodeStartMs = 0;
    bool operator==(const PendingFrame&) const = default;
  };

  // Makes the compression session of one start; tests give a stub.
  using SessionMaker = std::function<std::shared_ptr<VideoToolboxHEVCSession>(
      VideoToolboxHEVCSession::Configuration, VideoToolboxHEVCSession::OutputCallback)>;

  static constexpr const char* kImplementationName = "Tessaran/HEVC-VT";
  static constexpr std::size_t kMaxPendingFrames = 2;

  static std::shared_ptr<ScreenContentEncoder> create(std::shared_ptr<TelemetryEngine> telemetry,
                                                      SessionMaker makeSession = nullptr);

  void setCallback(Callback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const RtcVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int releaseEncoder() override;
  std::string implementationName() const override { return kImplementationName; }
  int resolutionAlignment() const override { return 2; }

  std::vector<PendingFrame> pendingFrames() const;
  std::shared_ptr<VideoToolboxHEVCSession> hevcSession() const;

 private:
  ScreenContentEncoder(std::shared_ptr<TelemetryEngine> telemetry, SessionMaker makeSession);
  void handleOutput(VideoToolboxHEVCSession::Output output, std::int64_t presentationTimestampNs);
  // Removes the entry of that presentation time and every older one; gives the entry.
  std::optional<PendingFrame> retireThrough(std::int64_t presentationTimestampNs);

  const std::shared_ptr<TelemetryEngine> telemetry_;
  const SessionMaker makeSession_;
  mutable std::mutex mutex_;
  std::shared_ptr<VideoToolboxHEVCSession> hevcSession_;  // mutex_
  Callback callback_;                                     // mutex_
  std::optional<VideoEncoderSettings> currentSettings_;   // mutex_
  std::deque<PendingFrame> pendingFrames_;                // mutex_
};

// Lists the default factory's codecs, without H265 and HEVC when no HEVC
// encoder can be opened (probed at every call).
class ScreenContentEncoderFactory : public IVideoEncoderFactory {
 public:
  explicit ScreenContentEncoderFactory(std::shared_ptr<TelemetryEngine> telemetry);

  std::vector<RtcVideoCodecInfo> supportedCodecs() const override;
  std::unique_ptr<IVideoEncoder> createEncoder(const RtcVideoCodecInfo& codec) override;

 private:
  const std::shared_ptr<DefaultVideoEncoderFactory> fallback_;
  const std::shared_ptr<TelemetryEngine> telemetry_;
};

}  // namespace tessaran
