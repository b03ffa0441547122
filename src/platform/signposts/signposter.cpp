/*
 * Fires static USDT probes for intervals and events and hands out the process's signpost ids. A
 * ProbeSignposter passes its subsystem and category with each mark, and isEnabled() reads the
 * counters that tracers raise. The mark methods build their strings without checking it, so
 * callers ask isEnabled() first to avoid that cost.
 */
#include "platform/signposts/signposter.h"

#include <atomic>

// Has to come before sys/sdt.h, which then ties each probe to its semaphore.
#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

// Tracers raise these counters while they are attached to the probe of the
// same name; they must live in the .probes section under exactly these names.
extern "C" {
__extension__ unsigned short tessaran_interval_begin_semaphore __attribute__((unused, section(".probes")));
__extension__ unsigned short tessaran_interval_end_semaphore __attribute__((unused, section(".probes")));
__extension__ unsigned short tessaran_event_semaphore __attribute__((unused, section(".probes")));
}

namespace tessaran::signposts {
namespace {

std::atomic<SignpostID> nextSignpostID{1};

// The argument replaces the format and is not substituted into it: "%{public}s" with "frame 12"
// gives "frame 12", and a plain message without an argument is passed as it is.
std::string messageText(std::string_view format, std::optional<std::string_view> argument) {
  return argument ? std::string(*argument) : std::string(format);
}

class ProbeSignposter final : public Signposter {
 public:
  ProbeSignposter(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  bool isEnabled() const override {
    // A tracer on any one of the three probes enables all marks.
    return tessaran_interval_begin_semaphore != 0 || tessaran_interval_end_semaphore != 0 ||
           tessaran_event_semaphore != 0;
  }

  SignpostID makeSignpostID() override { return nextProcessSignpostID(); }

  void beginInterval(std::string_view name, SignpostID id, std::string_view format,
                     std::optional<std::string_view> argument) override {
    // A string_view need not end in NUL, so the probe gets c_str() of copies that live until it
    // has fired.
    const std::string nameText(name), message = messageText(format, argument);
    STAP_PROBE5(tessaran, interval_begin, subsystem_.c_str(), category_.c_str(), nameText.c_str(), id, message.c_str());
  }
  void endInterval(std::string_view name, SignpostID id, std::string_view format,
                   std::optional<std::string_view> argument) override {
    const std::string nameText(name), message = messageText(format, argument);
    STAP_PROBE5(tessaran, interval_end, subsystem_.c_str(), category_.c_str(), nameText.c_str(), id, message.c_str());
  }
  void emitEvent(std::string_view name, SignpostID id, std::string_view format,
                 std::optional<std::string_view> argument) override {
    const std::string nameText(name), message = messageText(format, argument);
    STAP_PROBE5(tessaran, event, subsystem_.c_str(), category_.c_str(), nameText.c_str(), id, message.c_str());
  }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace

std::unique_ptr<Signposter> makeProbeSignposter(std::string subsystem, std::string category) {
  return std::make_unique<ProbeSignposter>(std::move(subsystem), std::move(category));
}

// The atomic fetch_add alone keeps ids distinct; relaxed order suffices as no other data is
// published through the counter.
SignpostID nextProcessSignpostID() { return nextSignpostID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tessaran::signposts
