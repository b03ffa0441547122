// process_run_function.h: how a component runs a tool, so tests can stand in.
//
// Components that run tools hold a ProcessRunFunction and build the
// HostProcessRunner themselves; the real function runs it. A test replaces it
// to inject an outcome (a time-out, a launch failure, a given status) or to
// add what its private device set needs to the child's environment.
//
//   ProcessRunFunction run = runProcess;             // the real one
//   HostProcessResult result = run(HostProcessRunner{.executablePath = "/usr/bin/xcrun", ...});
#pragma once

#include <functional>

#include "host_core/process_runner.h"

namespace tessaran {

using ProcessRunFunction = std::function<HostProcessResult(const HostProcessRunner&)>;

// Runs the tool (HostProcessRunner::run()); blocks the calling thread.
inline HostProcessResult runProcess(const HostProcessRunner& runner) { return runner.run(); }

}  // namespace tessaran
