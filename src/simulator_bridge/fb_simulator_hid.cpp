/*
 * Carries input events to a booted device over its HID socket. An event is a list of ready JSON
 * request texts, and performing it passes them one by one to the channel's send() on a separate
 * thread. The channel must have finished connect() first, since send() refuses to work without a
 * connection. One mutex guards the connection, size and scale, so requests of two events performed
 * together may alternate, but a request and its answer are not interrupted.
 */
#include "simulator_bridge/fb_simulator_hid.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran::sim {

// Checks the state and works out the socket path, but opens nothing; that is left to connect().
// The returned future is already resolved, and a null or unbooted simulator is reported through
// it.
FBFuture<std::shared_ptr<FBSimulatorHID>> FBSimulatorHID::hidForSimulator(const std::shared_ptr<FBSimulator>& simulator) {
  if (!simulator) return FBFuture<std::shared_ptr<FBSimulatorHID>>::failed("No simulator to open a HID channel for");
  if (simulator->state() != static_cast<unsigned>(FBiOSTargetState::booted)) {
    return FBFuture<std::shared_ptr<FBSimulatorHID>>::failed("Simulator " + simulator->udid() + " is not booted");
  }
  std::shared_ptr<FBSimulatorHID> hid(new FBSimulatorHID(simulator->file(DeviceFiles::kHidSocket)));
  std::promise<std::shared_ptr<FBSimulatorHID>> promise;
  promise.set_value(std::move(hid));
  return FBFuture<std::shared_ptr<FBSimulatorHID>>(promise.get_future().share());
}

FBFuture<bool> FBSimulatorHID::connect() {
  return FBFuture<bool>::run([this] {
    std::lock_guard lock(mutex_);
    try {
      auto connection = std::make_unique<HidConnection>(HidConnection::connect(socket_));
      auto hello = connection->request({{"type", "hello"}});
      size_ = {hello.at("widthPixels").get<double>(), hello.at("heightPixels").get<double>()};
      scale_ = hello.at("scale").get<float>();
      // Stored only after the hello answer gave all its fields, so a failed attempt leaves an
      // earlier connection in place.
      connection_ = std::move(connection);
    } catch (const std::exception& error) {
      // Socket, protocol and JSON field errors all become the one error type that callers of the
      // frameworks expect.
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

// The lock is held until the device answers, so other senders, and readers of the screen size or
// scale, wait as well.
void FBSimulatorHID::send(const std::string& requestJson) {
  std::lock_guard lock(mutex_);
  if (!connection_ || connection_->closed()) throw FBControlCoreError("The HID channel is not connected");
  try {
    connection_->request(json::parse(requestJson));
  } catch (const HidError& error) {
    throw FBControlCoreError(std::string("HID event failed: ") + error.what());
  }
}

namespace {

std::string requestText(json::Json request) {
  request["source"] = "hid";
  return json::serialize(request);
}

}  // namespace

// Sends no duration key at all, which differs from sending a duration of zero.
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

// The single step sits in an array so that eventWithEvents can join it with the steps of other
// touch events.
std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::touchDownAtX(double x, double y) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent(
      {requestText({{"type", "touch"}, {"events", {{{"phase", "down"}, {"x", x}, {"y", y}}}}})}));
}

std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::touchUpAtX(double x, double y) {
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent(
      {requestText({{"type", "touch"}, {"events", {{{"phase", "up"}, {"x", x}, {"y", y}}}}})}));
}

// For example, down, up, key, down becomes three requests: a touch with two steps, the key, and a
// touch with one step.
std::shared_ptr<FBSimulatorHIDEvent> FBSimulatorHIDEvent::eventWithEvents(std::vector<std::shared_ptr<FBSimulatorHIDEvent>> events) {
  // Touch steps merge into one touch sequence, delivered at once; anything
  // else keeps its own request, in order.
  std::vector<std::string> requests;
  json::Json touches = json::Json::array();
  auto flushTouches = [&] {
    // Without this check, two keys in a row would put an empty touch request between them.
    if (touches.empty()) return;
    requests.push_back(requestText({{"type", "touch"}, {"events", touches}}));
    touches = json::Json::array();
  };
  for (const auto& event : events) {
    if (!event) continue;
    for (const auto& request : event->requests_) {
      auto parsed = json::parse(request);
      if (parsed.value("type", std::string()) == "touch") {
        for (const auto& step : parsed["events"]) touches.push_back(step);
      } else {
        // Touches gathered so far go out before this request, or they would arrive after it.
        flushTouches();
        requests.push_back(request);
      }
    }
  }
  // Sends the touches that no other request followed. A list that is empty or holds only nulls
  // gives an event without requests, which performs successfully and sends nothing.
  flushTouches();
  return std::shared_ptr<FBSimulatorHIDEvent>(new FBSimulatorHIDEvent(std::move(requests)));
}

// The thread keeps its own copy of the requests and a share of the channel, so the caller may drop
// both. The first request that fails ends the run; those before it have already been applied.
FBFuture<bool> FBSimulatorHIDEvent::performOnHID(const std::shared_ptr<FBSimulatorHID>& hid) const {
  if (!hid) return FBFuture<bool>::failed("No HID channel");
  return FBFuture<bool>::run([hid, requests = requests_] {
    for (const auto& request : requests) hid->send(request);
    return true;
  });
}

}  // namespace tessaran::sim
