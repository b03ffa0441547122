/*
 * Gives the logging runtime the means to build its two standard sinks and decides what fills the
 * system-log slot. Installing builds no sink: it hands over two factories, and the one for the
 * system log checks the journal when it is called.
 */
#include "logging/standard_log_sinks.h"

#include "logging/log_system.h"
#include "logging/system_log_sink.h"
#include "platform/system_log/system_log.h"

namespace tessaran {

std::shared_ptr<LogSink> makeSystemLogSlotSink(LogPrivacy privacy, bool systemLogReachable,
                                               StdoutSink::Writer standardError) {
  if (systemLogReachable) {
    return std::make_shared<OSLogSink>(privacy, std::nullopt, LogSystem::sinkErrorReporter("OSLogSink"));
  }
  if (!standardError) {
    // defaultWriter() picks the stream from its flag, so the event's own flag is ignored here;
    // otherwise info lines would go to standard output.
    standardError = [](std::string_view line, bool) { StdoutSink::defaultWriter(line, true); };
  }
  // One compact line per event, as the default bootstrap formats them; the
  // runtime has filtered the levels before any sink.
  return std::make_shared<StdoutSink>(StdoutFormat::text, LogConfiguration(LogLevel::info, false, false),
                                      std::make_shared<DefaultLogFormatter>(),
                                      std::nullopt, std::nullopt, LogSystem::sinkErrorReporter("StderrSink"),
                                      std::move(standardError));
}

void installStandardLogSinks() {
  LogSystem::SinkFactories factories;
  factories.systemLog = [](LogPrivacy privacy) -> std::shared_ptr<LogSink> {
    // Reachability is settled once per sink: one made while the journal was away keeps writing to
    // standard error.
    return makeSystemLogSlotSink(privacy, system_log::isJournalReachable());
  };
  factories.standardOutput = [](StdoutFormat format, const LogConfiguration& configuration,
                                LogSinkErrorCallback onError) -> std::shared_ptr<LogSink> {
    // With no writer given, the constructor falls back to defaultWriter(), which splits lines
    // between the two streams by level.
    return std::make_shared<StdoutSink>(format, configuration, std::make_shared<DefaultLogFormatter>(), std::nullopt,
                                        std::nullopt, std::move(onError));
  };
  LogSystem::setSinkFactories(std::move(factories));
}

}  // namespace tessaran
