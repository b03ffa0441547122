/*
 * Carries the simulator framework layer's messages into the host's log at the level of the same
 * name. The installer hands over one shared adapter whose write swallows exceptions itself: it is
 * noexcept, so a throw while copying the text or logging it would otherwise end the process.
 */
#include "host_core/simulator_framework_log.h"

#include <string>

#include "logging/log.h"

namespace tessaran {
namespace {

class FrameworkLogToHostLog final : public sim::FrameworkLogOutput {
 public:
  void write(sim::FrameworkLogLevel level, std::string_view message) noexcept override {
    try {
      // Made on first use, once logging runs.
      static const Log log_("FBControlCore");
      std::string text(message);
      switch (level) {
        case sim::FrameworkLogLevel::debug:
          log_.debug(text);
          break;
        case sim::FrameworkLogLevel::info:
          log_.info(text);
          break;
        case sim::FrameworkLogLevel::error:
          log_.error(text);
          break;
      }
    } catch (...) {
      // Logging never fails its caller.
    }
  }
};

}  // namespace

std::shared_ptr<sim::FrameworkLogOutput> makeSimulatorFrameworkLog() { return std::make_shared<FrameworkLogToHostLog>(); }

void installSimulatorFrameworkLog() { sim::setFrameworkLogOutput(makeSimulatorFrameworkLog()); }

}  // namespace tessaran
