// build_info.h: what the build stamped into the program.
#pragma once

#include <optional>
#include <string>

namespace tessaran {

// The project's version as the build configured it ("0.1.0"); nothing when
// the build gave none.
std::optional<std::string> buildAppVersion();

}  // namespace tessaran
