// os_release.h: the machine's operating system as os-release(5) names it.
//
// The host reports its system to clients by the distribution's own words:
// NAME ("Debian GNU/Linux") and VERSION ("12 (bookworm)"), falling back to
// VERSION_ID, then to the kernel's release when the file gives no version.
// The file is /etc/os-release, else /usr/lib/os-release. Pure parsing plus one
// read; any thread.
//
//   HostOSInfo os = currentOSInfo();   // {"Debian GNU/Linux", "12 (bookworm)"}
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "models/host_descriptors.h"

namespace tessaran {

// KEY=VALUE lines; "#" comments and blank lines are skipped, as are lines
// whose key is not letters, digits and "_". A value may be in double quotes
// (where a backslash escapes $ " \ and `) or single quotes (taken literally);
// unquoted, a backslash escapes the next character.
std::map<std::string, std::string> parseOSRelease(std::string_view text);

// NAME, else ID, else "Linux"; VERSION, else VERSION_ID, else the kernel
// release. Each made log-safe: one line of at most 128 characters.
HostOSInfo osInfo(const std::map<std::string, std::string>& release, std::string_view kernelRelease);

HostOSInfo currentOSInfo();

}  // namespace tessaran
