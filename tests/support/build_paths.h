// build_paths.h: where this build put the programs the tests run. The build
// writes these paths into a file of its own (tests/support/CMakeLists.txt)
// rather than into every test's compile line: the tests' objects then do not
// depend on the build's folder, and a clone in another folder takes them
// from the compiler cache.
//
//   HostProcessRunner{.executablePath = testing::hostExecutable().string(), ...}
#pragma once

#include <filesystem>

namespace tessaran::testing {

// The root of the stand-in simulator toolchain (tools/simulator).
std::filesystem::path standInToolRoot();
// tessaran-host.
std::filesystem::path hostExecutable();
// The stand-in tailscale tool (tools/tailscale).
std::filesystem::path fakeTailscaleExecutable();

}  // namespace tessaran::testing
