// device_process.h: one booted device: framebuffer, input socket, journals, window.
//
// Single-threaded: one poll loop serves the input socket and its clients, a
// 100 ms timer (the clock redraws each second, a heartbeat goes to the log
// every 2 s; in motion the timer ticks 30 times a second and draws a frame
// each time), SIGTERM/SIGINT through a signalfd, and the X11 connection when
// there is a display. Every request is applied, drawn, published, journaled
// and logged before it is answered.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"
#include "device/canvas.h"
#include "device/home_screen.h"
#include "simulator_bridge/device_record.h"
#include "simulator_bridge/hid_protocol.h"
#include "simulator_bridge/shared_framebuffer.h"

namespace tessaran::device {

class DeviceWindow;

class DeviceProcess {
 public:
  DeviceProcess(std::filesystem::path folder, sim::DeviceRecord record);
  ~DeviceProcess();
  // Runs until SIGTERM or SIGINT; removes its socket and pid file on the way out.
  int run();

 private:
  struct Client {
    int fd = -1;
    sim::LineBuffer buffer;
    bool subscribed = false;
  };

  void setUp();
  void tearDown();
  void acceptClient();
  // false when the client is to be dropped.
  bool serveClient(Client& client);
  json::Json apply(const json::Json& request);
  void redraw(bool surfaceChanged = false);
  void setTickPeriod(long nanoseconds);
  void journal(const json::Json& request);
  void log(const std::string& category, const std::string& message, const char* process = "SpringBoard");
  void sendLine(Client& client, const json::Json& message);
  void notifySubscribers(const json::Json& notice);

  std::filesystem::path folder_;
  sim::DeviceRecord record_;
  HomeScreen screen_;
  Canvas canvas_;
  std::unique_ptr<sim::SharedFramebufferWriter> framebuffer_;
  std::unique_ptr<DeviceWindow> window_;
  int listener_ = -1;
  int timer_ = -1;
  int signals_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::ofstream events_;
  std::ofstream systemLog_;
  std::int64_t eventSequence_ = 0;
  std::int64_t heartbeat_ = 0;
  std::string lastDrawnClock_;
  long tickNanoseconds_ = 0;
  long ticks_ = 0;  // since the tick period was last set
};

}  // namespace tessaran::device
