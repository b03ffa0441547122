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
// The recording signposter keeps every mark in memory for tests. A signposter
// may be used from any thread.
//
//   auto signposter = signposts::makeProbeSignposter("io.tessaran.host", "capture");
//   auto id = signposter->makeSignpostID();
//   if (signposter->isEnabled()) signposter->beginInterval("encode", id, "%{public}s", "frame 12");
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One mark as the recording signposter saw it.
struct SignpostRecord {
  enum class Kind { beginInterval, endInterval, event };
  Kind kind;
  std::string subsystem;
  std::string category;
  std::string name;
  SignpostID id;
  std::string format;
  std::optional<std::string> argument;

  friend bool operator==(const SignpostRecord&, const SignpostRecord&) = default;
};

// Shared by every signposter a test makes, so that the marks of several
// subsystems and categories come out in one order.
class SignpostRecorder {
 public:
  void setEnabled(bool enabled);
  bool isEnabled() const;
  std::vector<SignpostRecord> records() const;
  void clear();

  std::unique_ptr<Signposter> makeSignposter(std::string subsystem, std::string category);

 private:
  friend class RecordingSignposter;
  void record(SignpostRecord record);

  mutable std::mutex mutex_;
  bool enabled_ = true;
  std::vector<SignpostRecord> records_;
};

}  // namespace tessaran::signposts
