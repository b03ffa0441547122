/*
 * Decodes the JSON text of a Tailscale status and derives from it log messages about the backend,
 * a MagicDNS name and a filtered address list. decodeTailscaleStatus() comes first, and
 * logTailscaleBackendIssue() and magicDNSName() then work on its result without changing it. Text
 * from the status goes through ProcessOutputSanitizer before it is logged. The one object the
 * functions share is the logger.
 */
#include "host_core/tailscale_status.h"

#include <algorithm>
#include <set>

#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_core/process_output_sanitizer.h"
#include "logging/log.h"
#include "models/address_classification.h"

namespace tessaran {
namespace {

constexpr int kLogTextLength = 240;

std::string logSafe(std::string_view text) { return ProcessOutputSanitizer::sanitize(text, kLogTextLength); }

// Trimmed of whitespace and newlines, then of dots at both ends, lower-cased; nothing when empty.
std::optional<std::string> dnsLabel(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view value = unicode::trimmed(*text);
  while (!value.empty() && value.front() == '.') value.remove_prefix(1);
  while (!value.empty() && value.back() == '.') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Inner dots are kept, so the same helper serves a host name and a whole suffix:
  // ".Example.TS.net." becomes "example.ts.net".
  return unicode::lowercased(value);
}

}  // namespace

TailscaleNode TailscaleNode::decode(const json::JsonReader& reader) {
  return {reader.get<std::optional<std::string>>("DNSName"), reader.get<std::optional<std::string>>("HostName"),
          reader.get<std::optional<std::vector<std::string>>>("TailscaleIPs")};
}

TailscaleTailnet TailscaleTailnet::decode(const json::JsonReader& reader) {
  return {reader.get<std::optional<std::string>>("MagicDNSSuffix")};
}

TailscaleStatus TailscaleStatus::decode(const json::JsonReader& reader) {
  // The values fill the struct by position, so their order must follow the order of its members.
  return {reader.get<std::optional<TailscaleNode>>("Self"),
          reader.get<std::optional<std::string>>("MagicDNSSuffix"),
          reader.get<std::optional<TailscaleTailnet>>("CurrentTailnet"),
          reader.get<std::optional<std::string>>("BackendState"),
          reader.get<std::optional<std::string>>("AuthURL"),
          reader.get<std::optional<std::vector<std::string>>>("Health")};
}

const Log& hostNetworkLog() {
  // Built on the first call, once even when several threads make it together; later calls return
  // the same object.
  static const Log log("host-network");
  return log;
}

std::optional<TailscaleStatus> decodeTailscaleStatus(std::string_view stdoutText) {
  try {
    return json::decodeText<TailscaleStatus>(stdoutText);
  } catch (const std::exception& error) {
    // A decoding exception ends here as a warning, so callers recognise unreadable output by the
    // empty result.
    hostNetworkLog().warning("tailscale status decode failed: " +
                             ProcessOutputSanitizer::sanitizeError(error, kLogTextLength, "unknown error"));
    return std::nullopt;
  }
}

// "Needs Login" and "NeedsLogin" both give "needslogin", the form logTailscaleBackendIssue()
// compares with. An absent or blank state gives an empty string.
std::string normalizedBackendState(const std::optional<std::string>& backendState) {
  std::string state(unicode::trimmed(backendState.value_or("")));
  if (state.empty()) return state;
  state = unicode::lowercased(state);
  state.erase(std::remove(state.begin(), state.end(), ' '), state.end());
  return state;
}

void logTailscaleBackendIssue(const TailscaleStatus& status) {
  std::string state = normalizedBackendState(status.backendState);
  // "unknown" matches no branch below, so an absent state is reported by the last one.
  if (state.empty()) state = "unknown";
  const Log& log = hostNetworkLog();
  if (state == "needslogin") {
    log.warning("tailscale needs login; run `tailscale up`");
  } else if (state == "needsmachineauth") {
    log.warning("tailscale node requires machine authorization in admin console");
  } else if (state == "stopped" || state == "nostate") {
    log.warning("tailscale daemon is not running");
  } else if (state == "starting") {
    log.info("tailscale backend is starting");
  } else {
    log.warning("tailscale backend state is " + logSafe(state));
  }
  // Only the first entry is logged. The vector must be tested for emptiness before front(), which
  // is undefined on an empty one.
  if (status.health && !status.health->empty() && !status.health->front().empty()) {
    log.warning("tailscale health: " + logSafe(status.health->front()));
  }
}

// The node's own DNS name is tried first. When it is absent, blank or refused by isMagicDNSName(),
// a name is put together from the host name and the tailnet's suffix and must pass the same check.
std::optional<std::string> magicDNSName(const TailscaleStatus& status) {
  if (status.selfNode && status.selfNode->dnsName) {
    std::string_view name = unicode::trimmed(*status.selfNode->dnsName);
    if (!name.empty()) {
      // A fully qualified name ends with the root's dot: "Mac.tail1.ts.net." is checked and
      // returned as "mac.tail1.ts.net".
      if (name.back() == '.') name.remove_suffix(1);
      std::string candidate = unicode::lowercased(name);
      if (TailscaleHost::isMagicDNSName(candidate)) return candidate;
    }
  }
  auto label = dnsLabel(status.selfNode ? status.selfNode->hostName : std::nullopt);
  if (!label) return std::nullopt;
  // A top-level suffix that is present wins even when empty.
  std::optional<std::string> suffixSource =
      status.magicDNSSuffix ? status.magicDNSSuffix
                            : (status.currentTailnet ? status.currentTailnet->magicDNSSuffix : std::nullopt);
  auto suffix = dnsLabel(suffixSource);
  // A top-level suffix that is present but blank ends the search here, without a look at the
  // current tailnet's.
  if (!suffix) return std::nullopt;
  std::string candidate = *label + "." + *suffix;
  if (TailscaleHost::isMagicDNSName(candidate)) return candidate;
  return std::nullopt;
}

std::vector<std::string> normalizedTailscaleAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> taken;
  std::set<std::string> seen;
  for (const auto& entry : addresses) {
    std::string address = unicode::lowercased(unicode::trimmed(entry));
    if (address.empty() || !TailscaleHost::isTailnetAddress(address)) continue;
    // insert() copies the address into the set, so it can still be moved into the result.
    // Comparing after trimming and lower-casing makes " FD7A::1" and "fd7a::1" one entry, at the
    // place of the first.
    if (seen.insert(address).second) taken.push_back(std::move(address));
  }
  return taken;
}

}  // namespace tessaran
