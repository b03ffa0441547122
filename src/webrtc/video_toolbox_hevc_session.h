// video_toolbox_hevc_session.h: one HEVC compression session for real-time
// screen content, as the screen-content encoder uses it.
//
// It runs libx265 with the session's properties: zero latency, no frame
// reordering, the expected frame rate, a key-frame interval, an average
// bitrate with a data-rate limit (the VBV: bytes per second), a largest frame
// QP and the Main profile. Each output is a compressed sample like the
// platform's: the NAL units with 4-byte lengths, the VPS, SPS and PPS in its
// format description, and a "DependsOnOthers" attachment that is false for
// key frames. libx265 has no long-term references: `enableLTR` is kept in the
// configuration and not applied.
//
// Thread-safe. The lock guards the session reference only; a frame is
// encoded after the lock is released, and outputs are handed to the output
// callback on the thread that encodes, before encode() returns.
//
//   VideoToolboxHEVCSession session(configuration, [](auto output, std::int64_t ptsNs) { ... });
//   session.start();                                     // SessionError
//   session.encode(frame, ptsNs, /*forceKeyframe=*/true);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/typed_error.h"
#include "platform/imaging/pixel_buffer.h"
#include "webrtc/hvcc_to_annexb.h"

namespace tessaran {

enum class VideoToolboxHEVCSessionErrorCase { createSessionFailed, prepareToEncodeFailed, encodeFailed, sessionInvalid };

class VideoToolboxHEVCSession {
 public:
  struct Configuration {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 60;
    std::int64_t maxBitrateBps = 0;
    std::int64_t maxKeyframeInterval = 600;
    std::int64_t qpCap = 38;
    bool enableLTR = false;
    bool operator==(const Configuration&) const = default;
  };

  // The compression properties as last applied.
  struct Properties {
    bool realTime = true;
    bool allowFrameReordering = false;
    std::int64_t expectedFrameRate = 0;
    std::int64_t maxKeyFrameInterval = 0;
    std::int64_t averageBitRate = 0;
    std::int64_t dataRateLimitBytes = 0;  // per dataRateLimitSeconds
    std::int64_t dataRateLimitSeconds = 1;
    std::int64_t maxAllowedFrameQP = 0;
    std::int64_t maxFrameDelayCount = 0;
    bool operator==(const Properties&) const = default;
  };

  struct EncodedFrame {
    HevcSample sampleBuffer;
    bool isKeyframe = false;
    std::int64_t bitsOut = 0;
    std::int64_t presentationTimestampNs = 0;
  };

  class SessionError : public TypedError<VideoToolboxHEVCSessionErrorCase> {
   public:
    SessionError(Case errorCase, std::int32_t status);
    std::int32_t status() const { return status_; }

   private:
    std::int32_t status_;
  };

  using Output = std::variant<EncodedFrame, SessionError>;
  // The output of the frame with that presentation time, or its failure.
  using OutputCallback = std::function<void(Output output, std::int64_t presentationTimestampNs)>;

  VideoToolboxHEVCSession(Configuration configuration, OutputCallback outputCallback);
  virtual ~VideoToolboxHEVCSession();
  VideoToolboxHEVCSession(const VideoToolboxHEVCSession&) = delete;
  VideoToolboxHEVCSession& operator=(const VideoToolboxHEVCSession&) = delete;

  // Throws SessionError(createSessionFailed); does nothing when running.
  virtual void start();
  // Throws SessionError(sessionInvalid) without a session, (encodeFailed) when refused.
  virtual void encode(PixelBufferRef pixelBuffer, std::int64_t presentationTimeNs, bool forceKeyframe);
  virtual void updateRates(std::int64_t bitrateBps, std::int64_t fps);
  virtual void invalidate();

  const Configuration& configuration() const { return configuration_; }
  std::optional<Properties> properties() const;
  bool isRunning() const;

  // Whether an encoder of that size can be opened here.
  static bool isHardwareHEVCSupported(std::int64_t width, std::int64_t height);

 protected:
  const OutputCallback& outputCallback() const { return outputCallback_; }

 private:
  struct Compressor;
  void deliver(Compressor& compressor, PixelBufferRef pixelBuffer, std::int64_t presentationTimeNs,
               bool forceKeyframe);

  const Configuration configuration_;
  const OutputCallback outputCallback_;
  mutable std::mutex mutex_;
  std::shared_ptr<Compressor> session_;  // mutex_
  std::optional<Properties> properties_;  // mutex_
};

}  // namespace tessaran
