/*
 * Turns the life of a span into a pair of log events that share one random id. The constructor
 * reads the clock, keeps what the end will need and emits the first event; endAt() claims the end
 * state shared by all copies, reads the clock again and emits the second event with the elapsed
 * time. The clock override is shared by the whole process and has its own mutex, separate from the
 * lock of each span.
 */
#include "logging/span.h"

namespace tessaran {
namespace {

std::mutex clockMutex;
std::function<std::uint64_t()> clockOverride;  // clockMutex only

// The override runs while clockMutex is held, so it must not call setClock() or start or end a
// span itself: that would lock the same mutex twice on one thread.
std::uint64_t spanClock() {
  std::lock_guard lock(clockMutex);
  return clockOverride ? clockOverride() : monotonicUptimeNanoseconds();
}

LogValue locationObject(const LogCallSite& site) {
  const SourceLocation location = site.sourceLocation();
  return LogValue::object({{"file_id", location.fileID},
                           {"function", location.function},
                           {"line", static_cast<std::int64_t>(location.line)}});
}

LogValue::Object reservedFields(const std::string& name, const std::string& spanID, std::string_view phase) {
  return {{std::string(LogReservedMetadata::kind), LogValue(LogReservedMetadata::span)},
          {std::string(LogReservedMetadata::name), LogValue(name)},
          {std::string(LogReservedMetadata::phase), LogValue(phase)},
          {std::string(LogReservedMetadata::spanID), LogValue(spanID)}};
}

void emitSpanEvent(const Log& logger, LogLevel level, const std::vector<LogTag>& tags, LogMetadata metadata,
                   const std::string& message, const LogCallSite& site) {
  // Holds a reference to the parameter, so it may be called only until this function returns; each
  // call hands out a fresh copy.
  auto ready = [&metadata] { return metadata; };
  logger.emit(level, std::string_view(message), tags, ready, site);
}

}  // namespace

// start_ is set before the start event is built and emitted, so the time spent on that event
// counts towards the span's duration.
LogSpan::LogSpan(Log logger, std::string name, LogLevel level, std::vector<LogTag> tags, LogMetadata metadata,
                 std::source_location location)
    : logger_(std::move(logger)),
      name_(std::move(name)),
      spanID_(LogUUID::random().text()),
      level_(level),
      start_(spanClock()),
      tags_(std::move(tags)),
      metadata_(std::move(metadata)),
      site_(LogCallSite::from(location)),
      state_(std::make_shared<State>()) {
  // Works on a copy so that metadata_ stays as the caller gave it; endAt() builds its own event
  // from it, without the start's phase.
  LogMetadata startMetadata = metadata_;
  LogValue::Object reserved = reservedFields(name_, spanID_, LogReservedMetadata::start);
  reserved[std::string(LogReservedMetadata::startLocation)] = locationObject(site_);
  mergeReservedMetadata(startMetadata, reserved);
  emitSpanEvent(logger_, level_, tags_, std::move(startMetadata), "SPAN_START " + name_, site_);
}

void LogSpan::endAt(std::optional<std::string> status, std::exception_ptr error, const LogCallSite& endSite) const {
  {
    // The lock covers only the test and the set, so one caller wins and emits without holding it.
    // A caller that loses may return before the end event is written.
    std::lock_guard lock(state_->lock);
    if (state_->ended) return;
    state_->ended = true;
  }
  const std::uint64_t now = spanClock();
  LogMetadata endMetadata = metadata_;
  // Going through a signed value keeps a clock that stepped back readable: start 5,000,000 and now
  // 3,000,000 give -2.0, not a huge number. A caller's own "duration_ms" is replaced.
  endMetadata["duration_ms"] = static_cast<double>(static_cast<std::int64_t>(now - start_)) / 1'000'000.0;
  if (status) endMetadata["status"] = *status;
  if (error) endMetadata["error"] = LogValue::fromError(error);
  LogValue::Object reserved = reservedFields(name_, spanID_, LogReservedMetadata::end);
  reserved[std::string(LogReservedMetadata::startLocation)] = locationObject(site_);
  reserved[std::string(LogReservedMetadata::endLocation)] = locationObject(endSite);
  mergeReservedMetadata(endMetadata, reserved);
  emitSpanEvent(logger_, level_, tags_, std::move(endMetadata), "SPAN_END " + name_, endSite);
}

bool LogSpan::isEnded() const {
  std::lock_guard lock(state_->lock);
  return state_->ended;
}

// Applies from the next reading on, also to spans already started, whose duration then mixes two
// clocks.
void LogSpan::setClock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(clockMutex);
  clockOverride = std::move(clock);
}

namespace detail {

void endMeasuredSpan(const LogSpan& span, std::exception_ptr error, const std::source_location& location) {
  // The end names the library as its place, with the measure operation's
  // own function text; the start keeps the caller's.
  const LogCallSite site{location.file_name(), kMeasureFunctionText, location.line()};
  span.endAt(error ? std::optional<std::string>("error") : std::optional<std::string>("ok"), error, site);
}

}  // namespace detail

// The member id is initialised before logger, and this->id is read because the parameter of the
// same name has been moved from. Declaring logger first would break this.
LogScope::LogScope(std::string id, std::string_view tagPrefix, const Log& logger)
    : id(std::move(id)),
      logger(logger.withTags({LogTag(std::string(tagPrefix) + ":" + this->id)})
                 .withMetadata({{"correlation_id", LogValue(this->id)}})) {}

}  // namespace tessaran
