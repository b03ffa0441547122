// stdout_sink.h: one line per event on standard output or standard error.
//
// Format text writes the formatter's text for (event, configuration); json
// and jsonl (the same) write the event as one compact JSON object through the
// shared log event encoder. Each line ends with a line feed and goes to the
// writer in one call, with isError set for error and critical events (the
// default writer then uses standard error, otherwise standard output).
//
// An event that cannot be encoded (a NaN or infinite double in its metadata)
// is reported to `onError` once and replaced by a fallback line:
//   {"schemaVersion":1,"level":"error","message":"StdoutSink JSON encode failed","error":"<description>"}
// with the description escaped as a JSON string. A writer that fails (throws)
// is reported too; the line is not retried.
//
// The runtime calls write() from its consumer thread, one call at a time, so
// lines of one sink never interleave.
//
//   auto sink = std::make_shared<StdoutSink>(StdoutFormat::jsonl, configuration);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "logging/log_configuration.h"
#include "logging/log_event_encoder.h"
#include "logging/log_formatter.h"
#include "logging/log_sink.h"
#include "logging/log_text_style.h"

namespace tessaran {

class StdoutSink final : public LogSink {
 public:
  // Puts one finished line somewhere; throws to report a failure.
  using Writer = std::function<void(std::string_view line, bool isError)>;

  StdoutSink(StdoutFormat format, LogConfiguration configuration,
             std::shared_ptr<const LogFormatter> formatter = std::make_shared<DefaultLogFormatter>(),
             std::optional<LogFilter> filter = std::nullopt, std::optional<LogStringSet> redactionKeys = std::nullopt,
             LogSinkErrorCallback onError = nullptr, Writer writer = nullptr);

  // Writes the line to standard error (isError) or standard output; throws
  // std::system_error when the descriptor refuses it.
  static void defaultWriter(std::string_view line, bool isError);

  void write(const LogEvent& event) override;
  void flush() override {}
  std::optional<LogFilter> filter() const override { return filter_; }
  std::optional<LogStringSet> redactionKeys() const override { return redactionKeys_; }
  StdoutFormat format() const noexcept { return format_; }

 private:
  std::string lineFor(const LogEvent& event) const;

  const StdoutFormat format_;
  const LogConfiguration configuration_;
  const std::shared_ptr<const LogFormatter> formatter_;
  const std::optional<LogFilter> filter_;
  const std::optional<LogStringSet> redactionKeys_;
  const LogSinkErrorCallback onError_;
  const Writer writer_;
  const LogEventEncoder encoder_;
};

}  // namespace tessaran
