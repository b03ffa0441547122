/*
 * Implements a simulator-control interface on top of a device set, a HID socket per device and a
 * shared framebuffer. The frameworks must be loaded before withConfiguration() gives out a control
 * object; its set makes FBSimulator objects, from which a HID channel or a framebuffer is opened
 * for a booted device. HID events are JSON request texts that performOnHID() sends one after
 * another through FBSimulatorHID. FBFramebuffer subscribes over its own connection to that socket,
 * and a listener thread passes the notices to its consumers' queues.
 */
#include "platform/simulator/simulator_framework.h"

#include <cstdlib>
#include <iostream>

#include "logging/log.h"
#include "models/json/json_reader.h"
#include "models/json/json_writer.h"
#include "models/simctl_device_list.h"

namespace tessaran::sim {
namespace {

std::mutex& globalMutex() {
  static std::mutex mutex;
  return mutex;
}
// Returns a reference to shared state, so its users hold globalMutex() while they touch it.
std::shared_ptr<FBControlCoreLogger>& defaultLoggerSlot() {
  static std::shared_ptr<FBControlCoreLogger> logger;
  return logger;
}

}  // namespace

// ---- FBControlCore

void FBControlCoreLogger::log(const std::string& message) const {
  // The frameworks' system logger writes to the system log, which is ours.
  static const Log systemLog("FBControlCore");
  if (debugLogging_) {
    systemLog.debug(message);
  } else {
    systemLog.info(message);
  }
  if (writeToStderr_) std::cerr << message << "\n";
}

std::shared_ptr<FBControlCoreLogger> FBControlCoreLoggerFactory::systemLoggerWritingToStderr(bool writeToStderr, bool debugLogging) {
  return std::make_shared<FBControlCoreLogger>(writeToStderr, debugLogging);
}

void FBControlCoreGlobalConfiguration::setDefaultLogger(std::shared_ptr<FBControlCoreLogger> logger) {
  std::lock_guard lock(globalMutex());
  defaultLoggerSlot() = std::move(logger);
}

// The shared_ptr is copied under the lock, so the caller's logger lives on when another thread
// replaces the default.
std::shared_ptr<FBControlCoreLogger> FBControlCoreGlobalConfiguration::defaultLogger() {
  std::lock_guard lock(globalMutex());
  return defaultLoggerSlot();
}

// An argument wins over DEVELOPER_DIR even when it is empty: "" gives nullopt without a look at
// the environment, while nullopt falls back to it. The path is returned as it was given, once it
// proves to be a directory.
std::optional<std::string> FBXcodeConfiguration::getDeveloperDirectoryIfExists(std::optional<std::string> developerDir) {
  if (!developerDir) {
    // Read only: DEVELOPER_DIR is written once at start-up, before threads.
    if (const char* value = std::getenv("DEVELOPER_DIR")) developerDir = std::string(value);
  }
  if (!developerDir || developerDir->empty()) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_directory(*developerDir, error)) return std::nullopt;
  return developerDir;
}

FBSimulatorControlFrameworkLoader& FBSimulatorControlFrameworkLoader::xcodeFrameworks() {
  static FBSimulatorControlFrameworkLoader loader;
  return loader;
}

bool FBSimulatorControlFrameworkLoader::hasLoadedFrameworks() const {
  std::lock_guard lock(mutex_);
  return loadedFrom_.has_value();
}

bool FBSimulatorControlFrameworkLoader::loadPrivateFrameworks(const std::optional<std::string>& developerDir, std::string* error,
                                                              const std::shared_ptr<FBControlCoreLogger>& logger) {
  std::lock_guard lock(mutex_);
  // The first success is kept: later calls return true without looking at developerDir. A failure
  // leaves loadedFrom_ empty, so a later call tries again.
  if (loadedFrom_) return true;
  auto directory = FBXcodeConfiguration::getDeveloperDirectoryIfExists(developerDir);
  if (!directory) {
    if (error) *error = "No Xcode developer directory to load the simulator frameworks from";
    return false;
  }
  auto marker = std::filesystem::path(*directory) / kMarker;
  std::error_code fileError;
  if (!std::filesystem::is_regular_file(marker, fileError)) {
    std::string reason = "The simulator frameworks were not found in " + *directory + " (missing " + kMarker + ")";
    if (logger) logger->log(reason);
    if (error) *error = std::move(reason);
    return false;
  }
  if (logger) logger->log("Loaded the stand-in simulator frameworks from " + *directory);
  loadedFrom_ = *directory;
  return true;
}

// ---- FBSimulatorControl

unsigned FBSimulator::state() const {
  // Asked of the set on every call, while record_ was handed over when this object was made; a
  // device that boots later shows as booted here.
  return static_cast<unsigned>(set_.isBooted(record_.udid) ? FBiOSTargetState::booted : FBiOSTargetState::shutdown);
}

FBOSVersion FBSimulator::osVersion() const {
  return {SimctlRuntime::displayName(record_.runtimeIdentifier), SimctlRuntime::version(record_.runtimeIdentifier).value_or("")};
}

std::optional<FBSimulatorScreenInfo> FBSimulator::screenInfo() const {
  if (record_.screen.widthPixels == 0 || record_.screen.heightPixels == 0) return std::nullopt;
  return FBSimulatorScreenInfo{record_.screen.widthPixels, record_.screen.heightPixels, static_cast<float>(record_.screen.scale)};
}

FBFuture<std::shared_ptr<FBFramebuffer>> FBSimulator::connectToFramebuffer() const {
  try {
    // The capture's initialiser runs here, not when the future is read, so the framebuffer is
    // opened inside this try and an FBControlCoreError becomes a failed future. The deferred task
    // only hands over the result.
    return FBFuture<std::shared_ptr<FBFramebuffer>>(
        std::async(std::launch::deferred, [framebuffer = FBFramebuffer::mainScreenSurfaceForSimulator(*this, nullptr)] {
          return framebuffer;
        }).share());
  } catch (const FBControlCoreError& error) {
    return FBFuture<std::shared_ptr<FBFramebuffer>>::failed(error.what());
  }
}

// Makes new objects on every call, so two results for one device are different pointers; compare
// them by UDID.
std::vector<std::shared_ptr<FBSimulator>> FBSimulatorSet::allSimulators() const {
  std::vector<std::shared_ptr<FBSimulator>> simulators;
  for (auto& record : set_.devices()) simulators.push_back(std::make_shared<FBSimulator>(set_, std::move(record)));
  return simulators;
}

std::shared_ptr<FBSimulator> FBSimulatorSet::simulatorWithUDID(const std::string& udid) const {
  auto record = set_.device(udid);
  if (!record) return nullptr;
  return std::make_shared<FBSimulator>(set_, std::move(*record));
}

FBSimulatorControlConfiguration FBSimulatorControlConfiguration::configurationWithDeviceSetPath(
    std::optional<std::string> path, std::shared_ptr<FBControlCoreLogger> logger, std::nullptr_t) {
  return {std::move(path), std::move(logger)};
}

std::shared_ptr<FBSimulatorControl> FBSimulatorControl::withConfiguration(const FBSimulatorControlConfiguration& configuration) {
  // loadPrivateFrameworks() must have succeeded once in this process before this call.
  if (!FBSimulatorControlFrameworkLoader::xcodeFrameworks().hasLoadedFrameworks()) {
    throw FBControlCoreError("The simulator frameworks are not loaded");
  }
  DeviceSet set = configuration.deviceSetPath ? DeviceSet(*configuration.deviceSetPath) : DeviceSet::fromEnvironment();
  return std::shared_ptr<FBSimulatorControl>(new FBSimulatorControl(std::make_shared<FBSimulatorSet>(std::move(set))));
}

// ---- HID

FBFuture<std::shared_ptr<FBSimulatorHID>> FBSimulatorHID::hidForSimulator(const std::shared_ptr<FBSimulator>& simulator) {
  if (!simulator) return FBFuture<std::shared_ptr<FBSimulatorHID>>::failed("No simulator to open a HID channel for");
  if (simulator->state() != static_cast<unsigned>(FBiOSTargetState::booted)) {
    return FBFuture<std::shared_ptr<FBSimulatorHID>>::failed("Simulator " + simulator->udid() + " is not booted");
  }
  // The channel only gets its socket's path here; send() refuses until connect() has stored a
  // connection.
  std::shared_ptr<FBSimulatorHID> hid(new FBSimulatorHID(simulator->file(DeviceFiles::kHidSocket)));
  std::promise<std::shared_ptr<FBSimulatorHID>> promise;
  promise.set_value(std::move(hid));
  return FBFuture<std::shared_ptr<FBSimulatorHID>>(promise.get_future().share());
}

// The task uses a plain `this`, so the caller keeps this object alive until it has run.
FBFuture<bool> FBSimulatorHID::connect() {
  return FBFuture<bool>::run([this] {
    std::lock_guard lock(mutex_);
    try {
      auto connection = std::make_unique<HidConnection>(HidConnection::connect(socket_));
      auto hello = connection->request({{"type", "hello"}});
      size_ = {hello.at("widthPixels").get<double>(), hello.at("heightPixels").get<double>()};
      scale_ = hello.at("scale").get<float>();
      // Stored last: if the connection, the hello or one of its fields fails, connection_ keeps
      // its former value.
      connection_ = std::move(connection);
    } catch (const std::exception& error) {
      throw FBControlCoreError(std::string("HID connection failed: ") + error.what());
    }
    return true;
  });
}

FBSimulatorHID::Size FBSimulatorHID::mainScreenSize() const {
  std::lock_guard lock(mutex_);
  return size_;
}

float FBSimulatorHID::mainScreenScale() const {
  std::lock_guard lock(mutex_);
  return scale_;
}

void FBSimulatorHID::send(const std::string& requestJson) {
  // Held through the whole request, so events from several threads go out one at a time.
  std::lock_guard lock(mutex_);
  if (!connection_ || connection_->closed()) throw FBControlCoreError("The HID channel is not connected");
  try {
    connection_->request(json::parse(requestJson));
  } catch (const HidError& error) {
    throw FBControlCoreError(std::string("HID event failed: ") + error.what());
  }
}

namespace {

// Event requests get their text here, which gives each the same source field: tapAtX(10, 20)
// becomes type tap, x 10, y 20, source hid.
std::string requestText(json::Json request) {
  request["source"] = "hid";
  return json::serialize(request);
}

}  // namespace

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::tapAtX(double x, double y) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent({requestText({{"type", "tap"}, {"x", x}, {"y", y}})}));
}

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::tapAtX(double x, double y, double duration) {
  return std::shared_ptr<FBSimulatorHIDEvent>(
      new FBSimulatorHIDEvent({requestText({{"type", "tap"}, {"x", x}, {"y", y}, {"duration", duration}})}));
}

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::swipe(double xStart, double yStart, double xEnd, double yEnd,
                                                                double delta, double duration) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent({requestText(
      {{"type", "swipe"}, {"xStart", xStart}, {"yStart", yStart}, {"xEnd", xEnd}, {"yEnd", yEnd}, {"delta", delta}, {"duration", duration}})}));
}

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::shortKeyPress(std::uint32_t keyCode) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent({requestText({{"type", "key"}, {"keyCode", keyCode}})}));
}

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::shortButtonPress(unsigned button) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent({requestText({{"type", "button"}, {"button", button}})}));
}

// A touch keeps its steps under events, here just one, where eventWithEvents() looks for them to
// join with others.
std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::touchDownAtX(double x, double y) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent(
      {requestText({{"type", "touch"}, {"events", {{{"phase", "down"}, {"x", x}, {"y", y}}}}})}));
}

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::touchUpAtX(double x, double y) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent(
      {requestText({{"type", "touch"}, {"events", {{{"phase", "up"}, {"x", x}, {"y", y}}}}})}));
}

// Given down, up, tap, down this yields three requests: a touch with the steps down and up, the
// tap, and a touch with the last down. Composite events are flattened, as their requests are
// walked in the same way. Null events are skipped.
std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::eventWithEvents(std::vector<std::shared_ptr<FBSimulatorHIDEvent>> events) {
  // Touch steps merge into one touch sequence, delivered at once; anything
  // else keeps its own request, in order.
  std::vector<std::string> requests;
  json::Json touches = json::Json::array();
  auto flushTouches = [&] {
    if (touches.empty()) return;
    requests.push_back(requestText({{"type", "touch"}, {"events", touches}}));
    // Starts a new sequence; otherwise the steps just queued would go out again in the next one.
    touches = json::Json::array();
  };
  for (const auto& event : events) {
    if (!event) continue;
    for (const auto& request : event->requests_) {
      auto parsed = json::parse(request);
      if (parsed.value("type", std::string()) == "touch") {
        for (const auto& step : parsed["events"]) touches.push_back(step);
      } else {
        // The steps gathered so far came before this request, so they go first.
        flushTouches();
        requests.push_back(request);
      }
    }
  }
  flushTouches();
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent(std::move(requests)));
}

FBFuture<bool> FBSimulatorHIDEvent::performOnHID(const std::shared_ptr<FBSimulatorHID>& hid) const {
  if (!hid) return FBFuture<bool>::failed("No HID channel");
  // The task owns a reference to the channel and a copy of the requests, so neither the event nor
  // the caller's pointer has to last. When send() throws, the requests after it are not sent.
  return FBFuture<bool>::run([hid, requests = requests_] {
    for (const auto& request : requests) hid->send(request);
    return true;
  });
}

// ---- Framebuffer

std::optional<FrameInfo> IOSurface::copyPixels(std::span<std::uint8_t> destination) const {
  auto frame = buffer_->copyFrame(destination);
  // The surface stands for one generation of the buffer. If the device has moved on, nothing is
  // returned though destination may already hold newer pixels, so its content must not be used.
  if (!frame || frame->generation != info_.generation) return std::nullopt;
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
  return std::shared_ptr<FBFramebuffer>(new FBFramebuffer(file, simulator.file(DeviceFiles::kHidSocket), std::move(buffer)));
}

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
    // Only the step from no consumer to one starts the listener; a second consumer shares it.
    start = consumers_.empty();
    consumers_.push_back({consumer, std::move(queue)});
  }
  // Outside the block above, because listen() and extractImmediatelyAvailableSurface() lock mutex_
  // themselves.
  if (start) listen();
  return extractImmediatelyAvailableSurface();
}

void FBFramebuffer::detachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer) {
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(consumers_, [&](const Attached& attached) { return attached.consumer == consumer; });
    stop = consumers_.empty();
  }
  // stopListening() locks mutex_ and joins a thread that takes it too, so the lock is released
  // first.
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
  // A plain pointer is enough for the thread: subscription_ owns the connection and
  // stopListening() resets it only after the join.
  auto* reader = connection.get();
  {
    std::lock_guard lock(mutex_);
    subscription_ = std::move(connection);
  }
  listener_ = std::thread([this, reader] {
    // Runs until stopListening() shuts the connection down or the device stops.
    for (;;) {
      auto notice = reader->nextNotice(std::chrono::seconds(1));
      // No notice means either that a second went by or that the connection closed; only the
      // latter ends the thread.
      if (!notice) {
        if (reader->closed()) return;
        continue;
      }
      std::vector<Attached> targets;
      {
        std::lock_guard lock(mutex_);
        // Copied so that the queues are called without the lock, as a callback run at once may ask
        // for a surface, which takes mutex_. A consumer detached after the copy can still get this
        // notice; the copied shared_ptr keeps it alive.
        targets = consumers_;
      }
      if ((*notice)["notice"] == "surface") {
        // Described afresh for each surface notice, so the new IOSurface carries the current
        // generation while copyPixels() on earlier ones returns nothing. The consumers share this
        // one object.
        auto surface = std::make_shared<IOSurface>(buffer_, buffer_->describe());
        for (auto& target : targets) target.queue([consumer = target.consumer, surface] { consumer->didChangeIOSurface(surface); });
      } else if ((*notice)["notice"] == "damage") {
        // A field left out of the notice counts as 0.
        FBDamageRect rect{(*notice).value("x", 0.0), (*notice).value("y", 0.0), (*notice).value("width", 0.0),
                          (*notice).value("height", 0.0)};
        for (auto& target : targets) target.queue([consumer = target.consumer, rect] { consumer->didReceiveDamageRect(rect); });
      }
    }
  });
}

// Has nothing to stop when no listener runs, so the destructor may call it after the last detach.
// It must be called from a thread other than the listener, which it joins.
void FBFramebuffer::stopListening() {
  {
    std::lock_guard lock(mutex_);
    if (subscription_) subscription_->shutdown();
  }
  // Joined without the lock, since the listener needs mutex_ to copy consumers_ and could not
  // finish. The reset below has to wait for the join, as the thread reads through the connection.
  if (listener_.joinable()) listener_.join();
  std::lock_guard lock(mutex_);
  subscription_.reset();
}

}  // namespace tessaran::sim
