/*
 * Opens a booted simulator's shared framebuffer and passes its damage and surface changes on to
 * the attached consumers. The first consumer starts a listener thread that subscribes on the
 * device's socket and gives each notice to deliver(); detaching the last one stops it. mutex_
 * guards the consumer list and the subscription, and is never held while the thread is joined or a
 * consumer's queue is called.
 */
#include "simulator_bridge/fb_framebuffer.h"

#include "base/json/json_reader.h"
#include "simulator_bridge/framework_log.h"

namespace tessaran::sim {

std::optional<FrameInfo> IOSurface::copyPixels(std::span<std::uint8_t> destination) const {
  auto frame = buffer_->copyFrame(destination);
  // The copy may be whole and yet come from the surface that replaced this one, say generation 4
  // when this is 3. The destination has then been written to, so its contents do not count.
  if (!frame || frame->generation != info_.generation) return std::nullopt;
  return frame;
}

std::optional<FrameInfo> IOSurface::readPixels(const SharedFramebuffer::FrameReader& read) const {
  // A frame of a replacing surface is not this surface's.
  const auto frame = buffer_->readFrame([&](std::span<const std::uint8_t> pixels, const FrameInfo& info) {
    // The generation is compared first, so read never sees pixels laid out for another size.
    return info.generation == info_.generation && read(pixels, info);
  });
  return frame;
}

std::shared_ptr<FBFramebuffer> FBFramebuffer::mainScreenSurfaceForSimulator(const FBSimulator& simulator,
                                                                          const std::shared_ptr<FBControlCoreLogger>&) {
  if (simulator.state() != static_cast<unsigned>(FBiOSTargetState::booted)) {
    throw FBControlCoreError("Simulator " + simulator.udid() + " is not booted; it has no framebuffer");
  }
  auto file = simulator.file(DeviceFiles::kFramebuffer);
  auto buffer = SharedFramebuffer::open(file);
  if (!buffer) throw FBControlCoreError("Simulator " + simulator.udid() + " has no readable framebuffer");
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<FBFramebuffer>(new FBFramebuffer(file, simulator.file(DeviceFiles::kHidSocket), std::move(buffer)));
}

// The listener uses this object through a plain pointer, so it must have ended before the members
// go. The last reference must not be dropped on the listener thread, which cannot join itself.
FBFramebuffer::~FBFramebuffer() { stopListening(); }

std::shared_ptr<IOSurface> FBFramebuffer::extractImmediatelyAvailableSurface() const {
  std::lock_guard lock(mutex_);
  if (!std::filesystem::exists(socket_)) return nullptr;  // the device has stopped
  return std::make_shared<IOSurface>(buffer_, buffer_->describe());
}

std::shared_ptr<IOSurface> FBFramebuffer::attachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer, FBQueue queue) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    start = consumers_.empty();
    consumers_.push_back({consumer, std::move(queue)});
  }
  // Called after the lock is released, since listen() takes mutex_ itself.
  if (start) listen();
  // Taken after subscribing, so a surface change in between arrives as a notice. The consumer may
  // therefore be called before this returns.
  return extractImmediatelyAvailableSurface();
}

void FBFramebuffer::detachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer) {
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    // Removes every entry of this consumer, even if it was attached twice. Callbacks already
    // handed to its queue can still run.
    std::erase_if(consumers_, [&](const Attached& attached) { return attached.consumer == consumer; });
    stop = consumers_.empty();
  }
  if (stop) stopListening();
}

void FBFramebuffer::listen() {
  std::unique_ptr<HidConnection> connection;
  try {
    connection = std::make_unique<HidConnection>(HidConnection::connect(socket_));
    connection->request({{"type", "subscribe"}});
  } catch (const HidError&) {
    return;  // a stopped device sends no callbacks
  }
  // The thread reads through this pointer without mutex_. It stays valid because stopListening()
  // resets the subscription only after the join.
  auto* reader = connection.get();
  {
    std::lock_guard lock(mutex_);
    subscription_ = std::move(connection);
  }
  listener_ = std::thread([this, reader] {
    // Runs until stopListening() shuts the connection down or the device
    // stops. Nothing may leave this thread: an exception here would end the host.
    try {
      for (;;) {
        auto notice = reader->nextNotice(std::chrono::seconds(1));
        // A quiet second also yields nothing; only a closed connection ends the loop.
        if (!notice) {
          if (reader->closed()) return;
          continue;
        }
        deliver(*notice);
      }
    } catch (const std::exception& error) {
      frameworkLog(FrameworkLogLevel::error, std::string("framebuffer listener stopped: ") + error.what());
    } catch (...) {
      frameworkLog(FrameworkLogLevel::error, "framebuffer listener stopped");
    }
  });
}

void FBFramebuffer::deliver(const json::Json& line) {
  std::optional<HidNotice> notice;
  try {
    notice = decodeHidNotice(line);
  } catch (const HidError& error) {
    frameworkLog(FrameworkLogLevel::error, std::string("dropped a framebuffer notice: ") + error.what());
    return;
  }
  if (!notice) return;
  std::vector<Attached> targets;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the queues run without mutex_: one that runs its callback at once may then
    // ask this object for its surface.
    targets = consumers_;
  }
  if (std::holds_alternative<HidSurfaceNotice>(*notice)) {
    // Describes the buffer as it is now, not as it was when the notice was sent. All consumers
    // share the one object.
    auto surface = std::make_shared<IOSurface>(buffer_, buffer_->describe());
    // The callback holds the consumer, which therefore lives until it has run, even when detached
    // meanwhile.
    for (auto& target : targets) target.queue([consumer = target.consumer, surface] { consumer->didChangeIOSurface(surface); });
  } else {
    const auto& damage = std::get<HidDamageNotice>(*notice);
    FBDamageRect rect{damage.x, damage.y, damage.width, damage.height};
    for (auto& target : targets) target.queue([consumer = target.consumer, rect] { consumer->didReceiveDamageRect(rect); });
  }
}

void FBFramebuffer::stopListening() {
  {
    std::lock_guard lock(mutex_);
    if (subscription_) subscription_->shutdown();
  }
  // Joined without mutex_, because the listener may be waiting for it in deliver(). With no
  // listener running, this and the reset do nothing.
  if (listener_.joinable()) listener_.join();
  std::lock_guard lock(mutex_);
  subscription_.reset();
}

}  // namespace tessaran::sim
