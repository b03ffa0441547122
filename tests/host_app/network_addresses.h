// network_addresses.h: the host's own addresses as its info and link tests
// write them.
#pragma once

#include <string>

#include "host_core/host_network.h"

namespace tessaran::testing {

inline HostNetworkAddress v4(std::string address, std::string interface = "eth0") {
  return {std::move(interface), std::move(address), HostIPFamily::ipv4};
}
inline HostNetworkAddress v6(std::string address, std::string interface = "eth0") {
  return {std::move(interface), std::move(address), HostIPFamily::ipv6};
}

}  // namespace tessaran::testing
