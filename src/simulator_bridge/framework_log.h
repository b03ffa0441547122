// framework_log.h: where the framework layer's own messages go.
//
// The layer sits below the host's logging library and knows nothing of it:
// the host hands it an output at start-up (before any thread), and the
// frameworks' loggers and the framebuffer listener write through it. Without
// an output, messages are dropped. write() may be called from any thread and
// must not throw.
//
//   sim::setFrameworkLogOutput(std::make_shared<MyOutput>());
//   sim::frameworkLog(sim::FrameworkLogLevel::error, "dropped a malformed notice");
#pragma once

#include <memory>
#include <string_view>

namespace tessaran::sim {

enum class FrameworkLogLevel { debug, info, error };

class FrameworkLogOutput {
 public:
  virtual ~FrameworkLogOutput() = default;
  virtual void write(FrameworkLogLevel level, std::string_view message) noexcept = 0;
};

// Process-wide; set it once, before the layer is used from several threads.
void setFrameworkLogOutput(std::shared_ptr<FrameworkLogOutput> output);
std::shared_ptr<FrameworkLogOutput> frameworkLogOutput();
// Writes to the installed output, if any; never throws.
void frameworkLog(FrameworkLogLevel level, std::string_view message) noexcept;

}  // namespace tessaran::sim
