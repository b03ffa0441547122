// Frames from a simulator's capture into every stream session of the
// simulator, through the simulator's one-slot mailbox.
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

std::shared_ptr<HostWebRTCSessionManager::FrameMailbox> HostWebRTCSessionManager::mailbox(const std::string& udid) {
  std::lock_guard lock(mailboxesMutex_);
  auto& box = mailboxes_[udid];
  if (!box) box = std::make_shared<FrameMailbox>(udid);
  return box;
}

HostIOSurfaceFrameHandler HostWebRTCSessionManager::frameSink(const std::string& udid) {
  // Runs on the capture's thread: it only stores the frame (by reference,
  // never copied) and starts a drain when none runs.
  return [weak = weak_from_this(), box = mailbox(udid)](PixelBufferRef frame, std::int64_t timestampNs,
                                                          bool isContentFrame) {
    if (!box->put({std::move(frame), timestampNs, isContentFrame})) return;
    auto self = weak.lock();
    if (!self) {
      box->abandon();  // the manager is gone: the frame is dropped
      return;
    }
    self->spawn(drainMailbox(self, box));
  };
}

std::uint64_t HostWebRTCSessionManager::replacedFrameCount(const std::string& udid) const {
  std::lock_guard lock(mailboxesMutex_);
  auto found = mailboxes_.find(udid);
  return found == mailboxes_.end() ? 0 : found->second->replacedCount();
}

asio::awaitable<void> HostWebRTCSessionManager::drainMailbox(Self self, std::shared_ptr<FrameMailbox> box) {
  while (auto frame = box->take()) {
    try {
      auto handling = handleCapturedFrame(self, box->udid, std::move(frame->pixelBuffer), frame->timestampNs,
                                          frame->isContentFrame);
      co_await std::move(handling);
    } catch (const std::exception& error) {
      // One frame's failure must not leave the mailbox marked as draining.
      self->hostWebRTCLogger_.error("frame forwarding failed: " + manager_text::description(error));
    }
  }
}

asio::awaitable<void> HostWebRTCSessionManager::handleCapturedFrame(Self self, std::string udid,
                                                                    PixelBufferRef pixelBuffer, std::int64_t timestampNs,
                                                                    bool isContentFrame) {
  auto capture = self->capturesByUDID_.find(udid);
  if (capture == self->capturesByUDID_.end() || !pixelBuffer) co_return;

  const Instant arrival = self->dependencies_.clock();
  const auto bytes = static_cast<std::int64_t>(pixelBuffer->byteCount());
  const std::int64_t width = pixelBuffer->width();
  const std::int64_t height = pixelBuffer->height();
  CaptureState& state = capture->second;
  if (!state.didLogFirstFrame) {
    self->hostWebRTCLogger_.info("capture first frame (udid=" + manager_text::udid(udid) +
                                 " mode=" + std::string(captureModeText(state.captureMode)) +
                                 " size=" + std::to_string(width) + "x" + std::to_string(height) +
                                 " bytes=" + std::to_string(bytes) + ")");
    state.didLogFirstFrame = true;
  }
  state.lastFrameAt = arrival;
  if (isContentFrame) state.lastContentFrameAt = arrival;

  std::vector<std::shared_ptr<WebRTCStreamSession>> receivers;
  if (auto ids = self->sessionIDsByUDID_.find(udid); ids != self->sessionIDsByUDID_.end()) {
    for (const auto& id : ids->second) {
      auto found = self->sessions_.find(id);
      if (found == self->sessions_.end()) continue;
      StreamStatsAccumulator& stats = found->second.stats;
      stats.lastWidth = width;
      stats.lastHeight = height;
      stats.samples.push_back({arrival, bytes});
      stats.pruneSamples(arrival);
      receivers.push_back(found->second.session);
    }
  }
  if (receivers.empty()) co_return;
  // One visit to the main strand pushes the frame into every session, in the
  // sessions' order; a session closed meanwhile is closed there in order too,
  // so it gets the frame only if its close came after.
  auto push = [receivers = std::move(receivers), pixelBuffer, timestampNs] {
    for (const auto& receiver : receivers) receiver->push(pixelBuffer, RtcVideoRotation::r0, timestampNs);
  };
  auto pushing = self->onMain(std::move(push));
  co_await std::move(pushing);
}

}  // namespace tessaran
