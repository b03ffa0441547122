#include "logging/standard_log_sinks.h"

#include "logging/log_system.h"
#include "logging/stdout_sink.h"
#include "logging/system_log_sink.h"

namespace tessaran {

void installStandardLogSinks() {
  LogSystem::SinkFactories factories;
  factories.systemLog = [](LogPrivacy privacy) -> std::shared_ptr<LogSink> {
    return std::make_shared<OSLogSink>(privacy, std::nullopt, LogSystem::sinkErrorReporter("OSLogSink"));
  };
  factories.standardOutput = [](StdoutFormat format, const LogConfiguration& configuration,
                                LogSinkErrorCallback onError) -> std::shared_ptr<LogSink> {
    return std::make_shared<StdoutSink>(format, configuration, std::make_shared<DefaultLogFormatter>(), std::nullopt,
                                        std::nullopt, std::move(onError));
  };
  LogSystem::setSinkFactories(std::move(factories));
}

}  // namespace tessaran
