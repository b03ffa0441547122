// frame_pacer.h: which offered frames a sender keeps to meet a target frame
// rate, by the frames' own timestamps.
//
// The pacer accumulates the time since each offered frame and keeps a frame
// once one frame interval is owed, carrying the remainder: a 24 fps target
// over a 30 fps capture keeps 4 frames of every 5, not every other one. The
// credit carried past a kept frame never exceeds one interval, so a pause
// gives no burst of frames after it. A timestamp that goes backwards starts the count afresh.
//
//   FramePacer pacer;
//   if (pacer.admit(frame.timeStampNs, 24.0)) encode(frame);
#pragma once

#include <cstdint>
#include <optional>

namespace tessaran {

class FramePacer {
 public:
  // True when the frame at `timestampNs` is kept for a target of `fps` (> 0).
  bool admit(std::int64_t timestampNs, double fps);
  // Forgets the history: the next frame is kept.
  void reset();

 private:
  std::optional<std::int64_t> lastNs_;
  double creditNs_ = 0;
};

}  // namespace tessaran
