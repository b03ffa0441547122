/*
 * Gives the uptime clock's current reading as a plain integer.
 */
#include "host_core/host_capture_session.h"

#include "base/clock/clock.h"

namespace tessaran {

std::int64_t hostUptimeNanoseconds() { return UptimeClock::now().time_since_epoch().count(); }

}  // namespace tessaran
