// device_ids.h: the device identifiers the host's route and socket tests
// address, one spelling for every suite file.
#pragma once

#include <string>

namespace tessaran::testing {

// The booted device most cases act on, and a second one they must not touch.
inline const std::string U = "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C";
inline const std::string OTHER = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

}  // namespace tessaran::testing
