// tailscale_status.h: what the host reads from `tailscale status --json`, and
// how it interprets it.
//
// TailscaleStatus holds the few keys the host needs; every one is optional
// (missing and null read alike), other keys are ignored, and a key with the
// wrong JSON type fails the whole decode. The interpretation gives the
// backend's state, the host's MagicDNS name and its clean tailnet addresses,
// and logs (category "host-network") why Tailscale is not usable. Text from
// the tool reaches the log only made log-safe and at most 240 characters
// long. Values and pure functions apart from logging; any thread.
//
//   auto status = decodeTailscaleStatus(stdoutText);        // logs and gives nothing when undecodable
//   if (normalizedBackendState(status->backendState) == "needslogin") logTailscaleBackendIssue(*status);
//   magicDNSName(*status);  // "mac-mini.example-tailnet.ts.net"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"

namespace tessaran {

class Log;

struct TailscaleNode {
  std::optional<std::string> dnsName;                    // "DNSName"
  std::optional<std::string> hostName;                   // "HostName"
  std::optional<std::vector<std::string>> tailscaleIPs;  // "TailscaleIPs"

  bool operator==(const TailscaleNode&) const = default;
  static TailscaleNode decode(const json::JsonReader& reader);
};

struct TailscaleTailnet {
  std::optional<std::string> magicDNSSuffix;  // "MagicDNSSuffix"

  bool operator==(const TailscaleTailnet&) const = default;
  static TailscaleTailnet decode(const json::JsonReader& reader);
};

struct TailscaleStatus {
  std::optional<TailscaleNode> selfNode;             // "Self"
  std::optional<std::string> magicDNSSuffix;         // "MagicDNSSuffix"
  std::optional<TailscaleTailnet> currentTailnet;    // "CurrentTailnet"
  std::optional<std::string> backendState;          // "BackendState"
  std::optional<std::string> authURL;                // "AuthURL"
  std::optional<std::vector<std::string>> health;    // "Health"

  bool operator==(const TailscaleStatus&) const = default;
  static TailscaleStatus decode(const json::JsonReader& reader);
};

// The logger of the network inspection and the Tailscale status: category "host-network".
const Log& hostNetworkLog();

// Logs "tailscale status decode failed: ..." and gives nothing for output that is not a status.
std::optional<TailscaleStatus> decodeTailscaleStatus(std::string_view stdoutText);

// Trimmed; when not empty, lower-cased with every space removed ("Needs Login" → "needslogin").
std::string normalizedBackendState(const std::optional<std::string>& backendState);

// One message for a backend that is not running, then the first health entry when there is one.
// A needed login is reported without the login link: the link lets whoever reads
// the log add a machine to the owner's tailnet.
void logTailscaleBackendIssue(const TailscaleStatus& status);

// The node's DNS name when it is a MagicDNS name, else host label + "." + suffix
// when that is one; lower case, no trailing dot.
std::optional<std::string> magicDNSName(const TailscaleStatus& status);

// Trimmed, lower-cased tailnet addresses without repeats, in input order.
std::vector<std::string> normalizedTailscaleAddresses(const std::vector<std::string>& addresses);

}  // namespace tessaran
