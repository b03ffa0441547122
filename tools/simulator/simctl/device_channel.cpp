// How simctl reaches a running device process.
#include "models/json/json_writer.h"
#include "simctl/simctl.h"

namespace tessaran::simctl {

void deliverToDevice(const Context&, const sim::DeviceRecord&, const json::Json&) {
  // The device process takes input on its socket; until it listens there the
  // journal is the record of the request.
}

std::string screenshotPng(const Context&, const sim::DeviceRecord&) {
  simError("Unable to take screenshot: the device has no framebuffer", 2);
}

int spawn(const Context&, Arguments) { usage("simctl spawn: only `log stream` is supported by the stand-in"); }

}  // namespace tessaran::simctl
