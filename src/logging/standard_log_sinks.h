// standard_log_sinks.h: tells the logging runtime how to make the sinks of
// its ready-made and automatic bootstraps: the system-log sink (journald) and
// the standard-output sink. Call once at start-up, before the first bootstrap
// or the first event; until then those bootstraps install no sink.
//
//   installStandardLogSinks();
//   LogSystem::bootstrapDefault();
#pragma once

namespace tessaran {

// The system-log sink reports refused entries under "OSLogSink"; the
// standard-output sink uses the stock formatter and the process's streams.
void installStandardLogSinks();

}  // namespace tessaran
