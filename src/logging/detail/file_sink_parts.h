// file_sink_parts.h: what the parts of FileSink (file_sink.cpp, the rotation
// and the flush timer) share.
#pragma once

#include <cmath>
#include <memory>

#include "logging/file_sink.h"

namespace tessaran::detail {

// A negative or NaN number of seconds reads as 0.
inline double nonNegativeSeconds(double seconds) { return std::isnan(seconds) || seconds < 0 ? 0 : seconds; }

// The flush timer of a sink that is given none: a thread of its own, started
// on the first flush it is asked for.
std::unique_ptr<FileSink::FlushTimer> makeThreadFlushTimer();

}  // namespace tessaran::detail
