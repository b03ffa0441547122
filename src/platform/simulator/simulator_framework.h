// simulator_framework.h: the simulator frameworks' operations, on the stand-in.
//
// The host's simulator code (inventory, HID queue, framebuffer capture) calls
// the operations of FBControlCore and FBSimulatorControl by name. This layer
// offers exactly those operations, implemented against the stand-in device
// set (device_set.h), the device processes' input sockets (hid_protocol.h)
// and their shared framebuffers (shared_framebuffer.h). Names follow the
// frameworks' so a caller reads call for call; failures throw FBControlCoreError
// whose what() is the error's localised description.
//
// Threads: every object may be used from any thread. A future's block() waits
// on the caller's thread. Framebuffer consumers are called through the
// executor given at attach time, never two calls at once for one consumer.
//
//   FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(developerDir);
//   auto control = FBSimulatorControl::withConfiguration(
//       FBSimulatorControlConfiguration::configurationWithDeviceSetPath(std::nullopt, logger, nullptr));
//   auto simulator = control->set()->simulatorWithUDID(udid);
//   auto hid = FBSimulatorHID::hidForSimulator(simulator).block();
//   hid->connect().block();
//   FBSimulatorHIDEvent::tapAtX(100, 200)->performOnHID(hid).block();
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/simulator/device_set.h"
#include "platform/simulator/hid_protocol.h"
#include "platform/simulator/shared_framebuffer.h"

namespace tessaran::sim {

struct FBControlCoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value that may still be computed; block() waits for it, or throws its error.
template <class T>
class FBFuture {
 public:
  explicit FBFuture(std::shared_future<T> future) : future_(std::move(future)) {}
  // Runs `work` on a thread of its own.
  template <class Work>
  static FBFuture run(Work&& work) {
    return FBFuture(std::async(std::launch::async, std::forward<Work>(work)).share());
  }
  static FBFuture failed(const std::string& description) {
    std::promise<T> promise;
    promise.set_exception(std::make_exception_ptr(FBControlCoreError(description)));
    return FBFuture(promise.get_future().share());
  }
  // The value; rethrows the operation's failure.
  decltype(auto) block() const { return future_.get(); }

 private:
  std::shared_future<T> future_;
};

// ---- FBControlCore: logging, configuration, loading

class FBControlCoreLogger {
 public:
  FBControlCoreLogger(bool writeToStderr, bool debugLogging) : writeToStderr_(writeToStderr), debugLogging_(debugLogging) {}
  void log(const std::string& message) const;
  bool debugLogging() const { return debugLogging_; }

 private:
  bool writeToStderr_;
  bool debugLogging_;
};

struct FBControlCoreLoggerFactory {
  static std::shared_ptr<FBControlCoreLogger> systemLoggerWritingToStderr(bool writeToStderr, bool debugLogging);
};

struct FBControlCoreGlobalConfiguration {
  static void setDefaultLogger(std::shared_ptr<FBControlCoreLogger> logger);
  static std::shared_ptr<FBControlCoreLogger> defaultLogger();
};

struct FBXcodeConfiguration {
  // The developer directory the frameworks would use: the given one, else the
  // process's DEVELOPER_DIR; nothing when empty or not an existing folder.
  static std::optional<std::string> getDeveloperDirectoryIfExists(std::optional<std::string> developerDir = std::nullopt);
};

// Loads the stand-in's "private frameworks": present exactly when the
// developer directory holds the stand-in's marker file.
class FBSimulatorControlFrameworkLoader {
 public:
  static constexpr const char* kMarker = "Library/Tessaran/StandInSimulator.json";

  static FBSimulatorControlFrameworkLoader& xcodeFrameworks();
  bool hasLoadedFrameworks() const;
  // true when loaded (now or before); otherwise false with the reason in `error`.
  bool loadPrivateFrameworks(const std::optional<std::string>& developerDir, std::string* error,
                             const std::shared_ptr<FBControlCoreLogger>& logger = nullptr);

 private:
  FBSimulatorControlFrameworkLoader() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> loadedFrom_;
};

// ---- FBSimulatorControl: the set and its simulators

struct FBOSVersion {
  std::string name;           // "iOS 18.2"
  std::string versionString;  // "18.2"
};

struct FBSimulatorScreenInfo {
  std::uint64_t widthPixels = 0;
  std::uint64_t heightPixels = 0;
  float scale = 1;
};

// The frameworks' state numbers; other values are other states.
enum class FBiOSTargetState : unsigned { creating = 0, shutdown = 1, booting = 2, booted = 3, shuttingDown = 4 };

class FBFramebuffer;

class FBSimulator {
 public:
  FBSimulator(DeviceSet set, DeviceRecord record) : set_(std::move(set)), record_(std::move(record)) {}
  const std::string& udid() const { return record_.udid; }
  const std::string& name() const { return record_.name; }
  // Read afresh on each call: booted only while the device process runs.
  unsigned state() const;
  FBOSVersion osVersion() const;
  std::optional<FBSimulatorScreenInfo> screenInfo() const;
  // The device's framebuffer, once it is booted.
  FBFuture<std::shared_ptr<FBFramebuffer>> connectToFramebuffer() const;

  const DeviceSet& deviceSet() const { return set_; }
  std::filesystem::path file(const char* name) const { return set_.file(record_.udid, name); }

 private:
  DeviceSet set_;
  DeviceRecord record_;
};

class FBSimulatorSet {
 public:
  explicit FBSimulatorSet(DeviceSet set) : set_(std::move(set)) {}
  // Every simulator of the set, in the set's order (by name).
  std::vector<std::shared_ptr<FBSimulator>> allSimulators() const;
  std::shared_ptr<FBSimulator> simulatorWithUDID(const std::string& udid) const;

 private:
  DeviceSet set_;
};

struct FBSimulatorControlConfiguration {
  std::optional<std::string> deviceSetPath;  // absent: the user's default set
  std::shared_ptr<FBControlCoreLogger> logger;

  static FBSimulatorControlConfiguration configurationWithDeviceSetPath(std::optional<std::string> path,
                                                                         std::shared_ptr<FBControlCoreLogger> logger,
                                                                         std::nullptr_t reporter);
};

class FBSimulatorControl {
 public:
  // Fails with FBControlCoreError while the frameworks are not loaded.
  static std::shared_ptr<FBSimulatorControl> withConfiguration(const FBSimulatorControlConfiguration& configuration);
  std::shared_ptr<FBSimulatorSet> set() const { return set_; }

 private:
  explicit FBSimulatorControl(std::shared_ptr<FBSimulatorSet> set) : set_(std::move(set)) {}
  std::shared_ptr<FBSimulatorSet> set_;
};

// ---- HID

inline constexpr double DEFAULT_SWIPE_DELTA = 10.0;

class FBSimulatorHID {
 public:
  struct Size {
    double width = 0;
    double height = 0;
  };

  static FBFuture<std::shared_ptr<FBSimulatorHID>> hidForSimulator(const std::shared_ptr<FBSimulator>& simulator);
  // Connects to the device; afterwards the screen size and scale are known.
  FBFuture<bool> connect();
  // The main screen in pixels, and its scale; zero before connect().
  Size mainScreenSize() const;
  float mainScreenScale() const;

  // Sends one request and waits for the device to apply it (internal to events).
  void send(const std::string& requestJson);

 private:
  explicit FBSimulatorHID(std::filesystem::path socket) : socket_(std::move(socket)) {}
  std::filesystem::path socket_;
  mutable std::mutex mutex_;
  std::unique_ptr<HidConnection> connection_;
  Size size_;
  float scale_ = 0;
};

class FBSimulatorHIDEvent {
 public:
  // Coordinates in points (the screen size divided by its scale), durations in seconds.
  static std::shared_ptr<FBSimulatorHIDEvent> tapAtX(double x, double y);
  static std::shared_ptr<FBSimulatorHIDEvent> tapAtX(double x, double y, double duration);
  static std::shared_ptr<FBSimulatorHIDEvent> swipe(double xStart, double yStart, double xEnd, double yEnd, double delta,
                                                    double duration);
  static std::shared_ptr<FBSimulatorHIDEvent> shortKeyPress(std::uint32_t keyCode);
  // 2 is the home button, 3 the lock button.
  static std::shared_ptr<FBSimulatorHIDEvent> shortButtonPress(unsigned button);
  static std::shared_ptr<FBSimulatorHIDEvent> touchDownAtX(double x, double y);
  static std::shared_ptr<FBSimulatorHIDEvent> touchUpAtX(double x, double y);
  // One event made of several, delivered in list order as one.
  static std::shared_ptr<FBSimulatorHIDEvent> eventWithEvents(std::vector<std::shared_ptr<FBSimulatorHIDEvent>> events);

  // Resolves once the device has applied the event.
  FBFuture<bool> performOnHID(const std::shared_ptr<FBSimulatorHID>& hid) const;
  // The request(s) this event sends, as JSON text lines (for inspection).
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  explicit FBSimulatorHIDEvent(std::vector<std::string> requests) : requests_(std::move(requests)) {}
  std::vector<std::string> requests_;
};

// ---- Framebuffer

// One surface of a device's framebuffer; replaced (a new object) when the
// device's surface changes size or orientation.
class IOSurface {
 public:
  IOSurface(std::shared_ptr<SharedFramebuffer> buffer, FrameInfo info) : buffer_(std::move(buffer)), info_(info) {}
  std::uint32_t width() const { return info_.width; }
  std::uint32_t height() const { return info_.height; }
  std::uint32_t bytesPerRow() const { return info_.width * 4; }
  std::uint32_t pixelFormat() const { return FramebufferHeader::kFormatBGRA; }
  std::uint32_t generation() const { return info_.generation; }
  // IOSurfaceGetSeed: changes whenever the content changes.
  std::uint32_t seed() const { return buffer_->seed(); }
  // Copies one whole, consistent frame of this surface into `destination`
  // (height × bytesPerRow bytes); nothing once the surface has been replaced
  // or when no consistent copy could be made.
  std::optional<FrameInfo> copyPixels(std::span<std::uint8_t> destination) const;

 private:
  std::shared_ptr<SharedFramebuffer> buffer_;
  FrameInfo info_;
};

struct FBDamageRect {
  double x = 0, y = 0, width = 0, height = 0;
};

class FBFramebufferConsumer {
 public:
  virtual ~FBFramebufferConsumer() = default;
  virtual void didChangeIOSurface(std::shared_ptr<IOSurface> surface) = 0;
  virtual void didReceiveDamageRect(FBDamageRect rect) = 0;
};

// Runs a callback on the consumer's queue.
using FBQueue = std::function<void(std::function<void()>)>;

class FBFramebuffer : public std::enable_shared_from_this<FBFramebuffer> {
 public:
  // Fails with FBControlCoreError when the simulator is not booted.
  static std::shared_ptr<FBFramebuffer> mainScreenSurfaceForSimulator(const FBSimulator& simulator,
                                                                      const std::shared_ptr<FBControlCoreLogger>& logger);
  ~FBFramebuffer();

  // The current surface when the device is running, else nullptr.
  std::shared_ptr<IOSurface> extractImmediatelyAvailableSurface() const;
  // Registers the consumer for damage and surface changes, called on `queue`;
  // returns the current surface.
  std::shared_ptr<IOSurface> attachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer, FBQueue queue);
  void detachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer);

 private:
  FBFramebuffer(std::filesystem::path framebufferFile, std::filesystem::path socket, std::shared_ptr<SharedFramebuffer> buffer)
      : framebufferFile_(std::move(framebufferFile)), socket_(std::move(socket)), buffer_(std::move(buffer)) {}
  void listen();
  void stopListening();

  struct Attached {
    std::shared_ptr<FBFramebufferConsumer> consumer;
    FBQueue queue;
  };

  std::filesystem::path framebufferFile_;
  std::filesystem::path socket_;
  std::shared_ptr<SharedFramebuffer> buffer_;
  mutable std::mutex mutex_;
  std::vector<Attached> consumers_;
  std::unique_ptr<HidConnection> subscription_;
  std::thread listener_;
};

}  // namespace tessaran::sim
