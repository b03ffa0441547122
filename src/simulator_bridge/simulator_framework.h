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
// This header gathers the layer's pieces; include the one you need:
//   fb_future.h             FBControlCoreError, FBFuture
//   framework_log.h         the output the host hands the layer for its messages
//   fb_control_core.h       loggers, global configuration, developer directory, loader
//   fb_simulator_control.h  the control object, the set and its simulators
//   fb_simulator_hid.h      a simulator's HID interface and its events
//   fb_framebuffer.h        a simulator's framebuffer, surfaces and consumers
//
// Threads: every object may be used from any thread. A future's block() waits
// on the caller's thread. Framebuffer consumers are called through the
// executor given at attach time, never two calls at once for one consumer.
//
//   FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(developerDir, &error);
//   auto control = FBSimulatorControl::withConfiguration(
//       FBSimulatorControlConfiguration::configurationWithDeviceSetPath(std::nullopt, logger, nullptr));
//   auto simulator = control->set()->simulatorWithUDID(udid);
//   auto hid = FBSimulatorHID::hidForSimulator(simulator).block();
//   hid->connect().block();
//   FBSimulatorHIDEvent::tapAtX(100, 200)->performOnHID(hid).block();
#pragma once

#include "simulator_bridge/fb_control_core.h"
#include "simulator_bridge/fb_framebuffer.h"
#include "simulator_bridge/fb_future.h"
#include "simulator_bridge/fb_simulator_control.h"
#include "simulator_bridge/fb_simulator_hid.h"
#include "simulator_bridge/framework_log.h"
