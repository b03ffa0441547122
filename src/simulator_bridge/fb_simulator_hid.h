// fb_simulator_hid.h: a simulator's HID interface on the stand-in: the
// device process's input socket (hid_protocol.h) and the events sent over it.
//
// One FBSimulatorHID serialises its sends; events resolve once the device
// has applied them. Coordinates in points, durations in seconds.
//
//   auto hid = FBSimulatorHID::hidForSimulator(simulator).block();
//   hid->connect().block();
//   FBSimulatorHIDEvent::tapAtX(100, 200)->performOnHID(hid).block();
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator_bridge/fb_future.h"
#include "simulator_bridge/fb_simulator_control.h"
#include "simulator_bridge/hid_protocol.h"

namespace tessaran::sim {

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

}  // namespace tessaran::sim
