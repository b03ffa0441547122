// signposter.h: performance-trace marks for intervals and points in time,
// standing in for the platform's signposter.
//
// The probe signposter fires static USDT probes (provider "tessaran": probes
// "interval_begin", "interval_end" and "event", each with the arguments
// subsystem, category, name, signpost id and message text) that perf and
// bpftrace can attach to:
//   bpftrace -e 'usdt:./tessaran-host:tessaran:interval_begin { printf("%s %s\n", str(arg2), str(arg4)); }'
// The probes carry semaphores, so `isEnabled()` is true only while a tracer
// is attached, and an untraced process formats nothing.
//
// The recording signposter of tests (signpost_recorder.h, in the
// platform_signposts_testing library) keeps every mark in memory instead. A
// signposter may be used from any thread.
//
//   auto signposter = signposts::makeProbeSignposter("io.tessaran.host", "capture");
//   auto id = signposter->makeSignpostID();
//   if (signposter->isEnabled()) signposter->beginInterval("encode", id, "%{public}s", "frame 12");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran::signposts {

using SignpostID = std::uint64_t;

class Signposter {
 public:
  virtual ~Signposter() = default;

  // True while somebody listens; marks are worth emitting only then.
  virtual bool isEnabled() const = 0;
  // A new identifier, unique within the process.
  virtual SignpostID makeSignpostID() = 0;
  // `format` is "%{public}s" with its one `argument`, or empty without one;
  // an end may also carry a plain message as its format and no argument.
  virtual void beginInterval(std::string_view name, SignpostID id, std::string_view format,
                             std::optional<std::string_view> argument) = 0;
  virtual void endInterval(std::string_view name, SignpostID id, std::string_view format,
                           std::optional<std::string_view> argument) = 0;
  virtual void emitEvent(std::string_view name, SignpostID id, std::string_view format,
                         std::optional<std::string_view> argument) = 0;
};

std::unique_ptr<Signposter> makeProbeSignposter(std::string subsystem, std::string category);

// The next identifier of the one counter every signposter of the process draws from.
SignpostID nextProcessSignpostID();

}  // namespace tessaran::signposts
