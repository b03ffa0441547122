// local_addresses.h: this machine's own addresses that a phone could reach,
// read from the network interfaces (getifaddrs) at the moment of the call.
//
// The host runtime uses them to name itself in its connect link, its
// certificate and its DNS-SD record; loopback, unspecified and zone-bound
// (link-local IPv6) addresses are left out. IPv4 addresses come first, each
// family in the system's interface order, without repeats. `lan` and
// `tailscale` sort them with HostNetworkFilter's classifiers.
#pragma once

#include "host_core/host_network.h"

namespace tessaran {

HostNetworkInfo reachableLocalAddresses();

}  // namespace tessaran
