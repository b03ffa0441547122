// host_app_launch.h: tessaran-host from its options to its exit status,
// with the application's lifecycle around the runtime (host_app_delegate.h):
// the launch decision, the instance lock held while serving, the control
// socket, the expected-exit marker on the owner's quit, and the requests
// that the command line sends to the running host.
//
//   if (options.request) return runHostAppRequest(options, std::cin, isatty(0), std::cout, std::cerr);
//   return launchHostApp(options, arguments, std::cout);
#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "host_app/host_app_options.h"
#include "host_app/host_app_runner.h"

namespace tessaran {

// Serves unless the launch decision or the instance lock says otherwise
// (exit 0 then). `arguments` are the program's own, for relaunch(). A front
// end (the desktop app's) runs on the main thread while the host serves.
int launchHostApp(const HostAppOptions& options, std::span<const std::string> arguments, std::ostream& out,
                  HostFrontEnd* frontEnd = nullptr);

// --diagnostics, --quit, --factory-reset: sent to the running host; a
// factory reset runs in this process when no host runs. A reset needs
// --yes or a "y" from an interactive terminal.
int runHostAppRequest(const HostAppOptions& options, std::istream& in, bool interactive, std::ostream& out,
                      std::ostream& err);

}  // namespace tessaran
