// simulator_framework_log.h: the host's log as the simulator framework
// layer's output (subsystem "FBControlCore").
//
// The framework layer sits below the logging library and only knows its own
// small output interface; the host installs this one at start-up, before
// any thread, so the frameworks' messages and the framebuffer listener's
// complaints reach the host's log.
//
//   installSimulatorFrameworkLog();
#pragma once

#include <memory>

#include "simulator_bridge/framework_log.h"

namespace tessaran {

std::shared_ptr<sim::FrameworkLogOutput> makeSimulatorFrameworkLog();
// sim::setFrameworkLogOutput(makeSimulatorFrameworkLog()).
void installSimulatorFrameworkLog();

}  // namespace tessaran
