// host_endpoint.h: one concrete address of a host (scheme, host, port), as the
// client's HTTP and WebSocket code connects to it.
// Values only; copy them freely between threads.
//
//   HostEndpoint endpoint{.host = "192.168.1.20", .port = 4280, .scheme = HostEndpoint::Scheme::https};
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/raw_enum.h"

namespace tessaran {

struct HostEndpoint {
  // Travels as its exact lower-case raw text; "HTTPS" is not a scheme.
  enum class Scheme { http, https };

  std::string host;
  std::int64_t port = 0;
  Scheme scheme = Scheme::https;

  // Host texts compare exactly: no case folding, no bracket handling.
  bool operator==(const HostEndpoint&) const = default;
};

template <>
struct RawEnumTable<HostEndpoint::Scheme> {
  static constexpr std::array entries{
      RawCase{HostEndpoint::Scheme::http, "http"},
      RawCase{HostEndpoint::Scheme::https, "https"},
  };
};

}  // namespace tessaran
