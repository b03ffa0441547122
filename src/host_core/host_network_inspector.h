// host_network_inspector.h: the host's live addresses, its tailnet addresses
// and its MagicDNS name.
//
// fetchInfo() walks the interfaces (getifaddrs, numeric addresses written by
// getnameinfo, so a scoped IPv6 address keeps its "%eth0" zone), sorts them
// by interface and address, classifies them (HostNetworkFilter) and merges
// what the Tailscale tool reports: tailnet addresses no interface carries are
// added under the interface "tailscale", and the MagicDNS name is taken over.
// The status comes through the shared TailscaleStatusThrottle, so a refresh
// every 10 s starts the tool at most every 30 s. An interface walk that fails
// is the info's interfaceError, not an empty list. fetchInfo() never fails; it
// blocks (up to about 3 s per tool run, two runs at most) on the executor it
// is given, which must be one kept for blocking work. Log category
// "host-network".
//
// A plain value: the members are what tests replace (how tools run, the tool
// root, the clock, the throttle, the environment and the interface walk).
//
//   HostNetworkInfo info = co_await HostNetworkInspector{}.fetchInfo(blocking.get_executor());
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "host_core/host_network.h"
#include "host_core/process_run_function.h"
#include "host_core/tailscale_status_throttle.h"
#include "host_core/tool_root.h"

namespace tessaran {

struct TailscaleStatusCommandResult {
  std::string stdout;  // UTF-8, empty when the tool wrote anything else
  std::string stderr;  // likewise
  std::int32_t status = -1;  // -1: the command could not be launched
  bool timedOut = false;

  bool operator==(const TailscaleStatusCommandResult&) const = default;

  // Exit status 127, or "not found" / "no such file or directory" in the
  // lower-cased standard error (standard output when that is empty).
  bool looksLikeMissingTool() const;
  // Exit status 126: "/usr/bin/env" found a `tailscale` on the path but
  // could not run it (not executable, say). The system's reason, as env
  // wrote it at the end of its line ("Permission denied"; empty when it
  // wrote none); nothing for any other outcome.
  std::optional<std::string> toolThatCannotRun() const;
};

// Every address of every interface that is up, without repeated (interface,
// address) pairs, sorted by interface, then by address, as plain text.
// Throws std::system_error when the system cannot list them (out of file
// descriptors, out of memory): that is no empty list.
std::vector<HostNetworkAddress> enumerateInterfaceAddresses();

struct HostNetworkInspector {
  using Environment = std::map<std::string, std::string>;

  static constexpr double kCommandTimeoutSeconds = 3.0;

  ProcessRunFunction run = runProcess;
  ToolRoot toolRoot = ToolRoot::process();
  std::shared_ptr<TailscaleStatusThrottle> throttle = TailscaleStatusThrottle::shared();
  ContinuousNow now = ContinuousClock::now;
  // Absent: the process's own environment at each call.
  std::optional<Environment> environment;
  std::function<std::vector<HostNetworkAddress>()> interfaceAddresses = enumerateInterfaceAddresses;

  // Runs fetchInfoNow() on `blocking`; the caller resumes on its own executor.
  asio::awaitable<HostNetworkInfo> fetchInfo(asio::any_io_executor blocking) const;
  // The whole inspection on the calling thread (blocks).
  HostNetworkInfo fetchInfoNow() const;

  // The throttled status; nothing while backing off or after any failure.
  std::optional<TailscaleStatusSummary> fetchTailscaleStatus() const;
  // "/usr/bin/env tailscale status --json", then the tool found directly when that reads as a missing tool.
  TailscaleStatusCommandResult fetchTailscaleStatusCommandResult(const Environment& environment) const;

  // The interface list classified, with the summary's addresses and name merged in. Logs the merge.
  static HostNetworkInfo merge(std::vector<HostNetworkAddress> all, const std::optional<TailscaleStatusSummary>& summary);
};

}  // namespace tessaran
