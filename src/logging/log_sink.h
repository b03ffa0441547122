// log_sink.h: the contract between the logging runtime and every sink.
//
// The runtime calls write() and flush() from its single consumer thread, one
// call at a time and in acceptance order, and waits for each call to return
// before the next sink or event: a sink needs no lock for its own state, and
// a slow sink slows only the consumer, never the threads that log. Events
// arrive already filtered (by the configuration and by filter()) and
// redacted (by the configuration's keys together with redactionKeys()); a
// sink never filters or redacts by itself. filter() and redactionKeys() are
// read once, when the sink is registered.
//
// write() and flush() never throw: a sink reports its own failures through an
// error callback, usually LogSystem::sinkErrorReporter("MySink"). A sink must
// not call LogSystem::flush(), shutdown() or sinkDroppedCounts() from write()
// or flush() (they wait for the consumer it is running on).
//
//   class LineCounter final : public LogSink {
//    public:
//     void write(const LogEvent&) override { ++lines_; }
//     void flush() override {}
//    private:
//     std::uint64_t lines_ = 0;
//   };
//   LogSystem::addSink(std::make_shared<LineCounter>());
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "logging/log_event.h"
#include "logging/log_filter.h"

namespace tessaran {

// Told of every failure a sink meets (an encode or write error); never thrown.
using LogSinkErrorCallback = std::function<void(const std::exception& error)>;

class LogSink {
 public:
  virtual ~LogSink() = default;

  virtual void write(const LogEvent& event) = 0;
  virtual void flush() = 0;
  virtual std::optional<LogFilter> filter() const { return std::nullopt; }
  virtual std::optional<LogStringSet> redactionKeys() const { return std::nullopt; }
};

}  // namespace tessaran
