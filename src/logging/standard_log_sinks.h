// standard_log_sinks.h: tells the logging runtime how to make the sinks of
// its ready-made and automatic bootstraps: the system-log sink (journald) and
// the standard-output sink. Call once at start-up, before the first bootstrap
// or the first event; until then those bootstraps install no sink.
//
// Where no system log is reachable (no journald socket: a container, a
// session without systemd), the system-log slot gets a sink that writes
// every event as a text line to standard error instead, so the log is never
// written to nowhere.
//
//   installStandardLogSinks();
//   LogSystem::bootstrapDefault();
#pragma once

#include <memory>

#include "logging/log_sink.h"
#include "logging/stdout_sink.h"

namespace tessaran {

// The system-log sink reports refused entries under "OSLogSink"; the
// standard-output sink uses the stock formatter and the process's streams.
void installStandardLogSinks();

// The sink of the system-log slot: journald when `systemLogReachable`, else
// text lines on standard error (`standardError`; empty: the process's),
// every level, refusals reported under "StderrSink".
std::shared_ptr<LogSink> makeSystemLogSlotSink(LogPrivacy privacy, bool systemLogReachable,
                                               StdoutSink::Writer standardError = nullptr);

}  // namespace tessaran
