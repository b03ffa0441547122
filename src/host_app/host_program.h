// host_program.h: the whole life of a host process, shared by tessaran-host
// and the desktop app tessaran: options, the Xcode developer directory
// (exported once, before any thread), logging, registered settings, then the
// runtime until it stops (host_app_runner.h).
//
//   int main(int argc, char** argv) { return runHostProgram(argc, argv, "tessaran-host", nullptr); }
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "host_app/host_app_runner.h"

namespace tessaran {

// Made after the start-up preparation; nullptr serves without a front end.
using HostFrontEndFactory = std::function<std::unique_ptr<HostFrontEnd>(int& argc, char** argv)>;

// The process's exit status. `program` names it in messages and --version.
int runHostProgram(int argc, char** argv, std::string_view program, const HostFrontEndFactory& makeFrontEnd);

}  // namespace tessaran
