// discovered_host.h: a found host's TXT record read into a DiscoveredHost.
// Pure, apart from the discovery that calls it, so a fuzzer builds it alone.
//
//   auto host = discoveredHost(R"(Studio\032Mac)", "_tessaran._tcp.", "local.", {{"port", "4280"}});
//   // host.displayName == "Studio Mac", host.port == 4280
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "models/bonjour.h"

namespace tessaran {

// A host from a found service and its TXT record. Never fails: a missing or
// unacceptable value leaves its field absent; displayName falls back to the
// unescaped service name.
DiscoveredHost discoveredHost(std::string_view name, std::string_view type, std::string_view domain,
                              const std::map<std::string, std::string>& txt);

}  // namespace tessaran
