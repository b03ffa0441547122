// headless_host.h: tessaran-host without a window: builds the host's
// services, serves the API over TLS and tells the owner on standard output
// how to pair a device, until SIGINT or SIGTERM.
//
// Before it, main() has resolved the Xcode developer directory, exported it
// as DEVELOPER_DIR (once, before any thread) and checked that the simulator
// frameworks load from it; the directory comes in as a value.
//
// In order: a pool of threads for blocking work (simctl, walks over the
// simulator set), the simulator inventory on it, the secret store (the desktop's, or files in --secrets-dir), the
// host identity and TLS identity in the data folder, the pairing store, the
// control locks (30 s idle time-out) and the stream registry, then the HTTP
// server on the port asked for (any free port when it is taken), advertised
// by DNS-SD unless --no-bonjour. Standard output then carries the port, the
// certificate's fingerprint, the pairing code and the connect link, and a new
// code and link whenever the code changes (it expires, is used, or is
// replaced after repeated wrong guesses). The code appears nowhere else: the
// log never holds a code or a token.
//
// Failures to start are printed to standard error in one log-safe line and
// give exit status 1; a listener that fails later stops the host with status 1.
//
//   return runHeadlessHost(options, std::cout, std::cerr);
#pragma once

#include <ostream>
#include <string>

#include "host_app/host_app_options.h"

namespace tessaran {

// Blocks until the host stops; the process's exit status. Installs the
// SIGINT and SIGTERM handling itself; call it once, from main.
int runHeadlessHost(const HostAppOptions& options, const std::string& developerDir, std::ostream& out, std::ostream& err);

}  // namespace tessaran
