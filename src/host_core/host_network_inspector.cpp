/*
 * Builds the host's network picture from two sources, the system's interface list and the output
 * of `tailscale status --json`. fetchInfo() moves the blocking fetchInfoNow() to another executor;
 * that walks the interfaces, asks fetchTailscaleStatus() and hands both results to merge(). A
 * std::system_error from the walk or a failed status command costs only its own part of the
 * picture. The throttle is asked before a command starts and told the outcome afterwards, so every
 * path that follows a run must record a success or a failure before it returns.
 */
#include "host_core/host_network_inspector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/async/run_on.h"
#include "base/unicode/unicode.h"
#include "host_core/process_output_sanitizer.h"
#include "host_core/tailscale_cli.h"
#include "host_core/tailscale_status.h"
#include "logging/log.h"

namespace tessaran {
namespace {

constexpr int kLogTextLength = 240;
constexpr std::size_t kNameBufferSize = 1025;

std::string utf8OrEmpty(const std::string& bytes) { return unicode::isValidUtf8(bytes) ? bytes : std::string(); }

TailscaleStatusCommandResult runStatusCommand(const ProcessRunFunction& run, const std::string& executable,
                                              std::vector<std::string> arguments,
                                              const HostNetworkInspector::Environment& environment) {
  // The path is final: "/usr/bin/env" is the system's, a found tool is already under the tool root.
  HostProcessRunner runner{.executablePath = executable,
                           .arguments = std::move(arguments),
                           .environment = environment,
                           .timeout = HostNetworkInspector::kCommandTimeoutSeconds,
                           .toolRoot = ToolRoot()};
  // A launch that throws becomes an ordinary result with status -1 and the sanitised message as
  // its stderr. Callers thus need no handler of their own, and looksLikeMissingTool() can still
  // find "no such file or directory" in that text.
  try {
    HostProcessResult result = run(runner);
    return {utf8OrEmpty(result.stdout), utf8OrEmpty(result.stderr), result.status, result.timedOut};
  } catch (const std::exception& error) {
    return {"", ProcessOutputSanitizer::sanitizeError(error, kLogTextLength, "command launch failed"), -1, false};
  }
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const auto& item : texts) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

}  // namespace

bool TailscaleStatusCommandResult::looksLikeMissingTool() const {
  if (status == 127) return true;
  // Standard output counts only when standard error is empty. Lower-casing lets "No such file or
  // directory" match as well.
  const std::string text = unicode::lowercased(stderr.empty() ? stdout : stderr);
  return text.find("not found") != std::string::npos || text.find("no such file or directory") != std::string::npos;
}

std::optional<std::string> TailscaleStatusCommandResult::toolThatCannotRun() const {
  if (status != 126 || timedOut) return std::nullopt;
  // "/usr/bin/env: 'tailscale': Permission denied": the reason follows the last colon.
  std::string_view line = stderr;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.rfind(": ");
  // An empty string still means that the tool cannot run; only nullopt means that this is some
  // other outcome. The 2 skips the colon and the space.
  return colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 2));
}

std::vector<HostNetworkAddress> enumerateInterfaceAddresses() {
  std::vector<HostNetworkAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  if (list == nullptr) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface entry may come without an address, so the pointer is tested before its family
    // is read.
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // getnameinfo() needs the size of the structure that belongs to the family, not of a generic
    // sockaddr.
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[kNameBufferSize] = {};
    // NI_NUMERICHOST keeps this to formatting, with no name lookup. An entry that cannot be
    // written as text is skipped and the walk goes on.
    if (::getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string address(text);
    if (!unicode::isValidUtf8(address)) continue;
    // The name is copied because ifa_name belongs to the list, which is freed after the loop.
    std::string name = entry->ifa_name != nullptr ? std::string(entry->ifa_name) : std::string();
    if (!unicode::isValidUtf8(name)) name = "unknown";
    addresses.push_back({std::move(name), std::move(address), family == AF_INET ? HostIPFamily::ipv4 : HostIPFamily::ipv6});
  }
  ::freeifaddrs(list);
  std::set<std::string> seen;
  // insert() reports false for an id already seen, so the first of equal pairs stays. The same
  // address on two interfaces has two ids and is kept twice.
  std::erase_if(addresses, [&](const HostNetworkAddress& address) { return !seen.insert(address.id()).second; });
  std::stable_sort(addresses.begin(), addresses.end(), [](const HostNetworkAddress& a, const HostNetworkAddress& b) {
    if (a.interface != b.interface) return a.interface < b.interface;
    return a.address < b.address;
  });
  return addresses;
}

asio::awaitable<HostNetworkInfo> HostNetworkInspector::fetchInfo(asio::any_io_executor blocking) const {
  // Built outside the co_await: g++ 12 mis-copies a capturing lambda made inside one.
  auto inspect = [inspector = *this] { return inspector.fetchInfoNow(); };
  // The closure holds a copy of the inspector, so the work on `blocking` does not reach back into
  // this object. The copy still shares the throttle through its shared_ptr.
  auto inspection = runOn(blocking, std::move(inspect));
  co_return co_await std::move(inspection);
}

HostNetworkInfo HostNetworkInspector::fetchInfoNow() const {
  std::vector<HostNetworkAddress> all;
  std::optional<std::string> interfaceError;
  // When the walk fails `all` stays empty and the Tailscale status is still asked for, so tailnet
  // addresses can be reported without any interface list. Exceptions of other types pass through.
  try {
    all = interfaceAddresses();
  } catch (const std::system_error& error) {
    interfaceError = error.code().message();
  }
  HostNetworkInfo info = merge(std::move(all), fetchTailscaleStatus());
  // Set after merge(), which builds a new info and knows nothing of the walk's failure.
  info.interfaceError = std::move(interfaceError);
  return info;
}

HostNetworkInfo HostNetworkInspector::merge(std::vector<HostNetworkAddress> all,
                                            const std::optional<TailscaleStatusSummary>& summary) {
  HostNetworkInfo info;
  info.all = std::move(all);
  // The two tests are independent, so an address can land in both lists: fd7a:115c:a1e0::1 begins
  // with 0xfd, which is in the LAN ranges, and is a tailnet address too.
  for (const auto& address : info.all) {
    if (HostNetworkFilter::isLANAddress(address.address)) info.lan.push_back(address);
    if (HostNetworkFilter::isTailnetAddress(address.address)) info.tailscale.push_back(address);
  }
  const std::vector<std::string> cliAddresses = summary ? summary->addresses : std::vector<std::string>();
  if (!cliAddresses.empty()) {
    std::set<std::string> known;
    // Compared in lower case because the hex digits of an IPv6 address may be written either way.
    for (const auto& address : info.tailscale) known.insert(unicode::lowercased(address.address));
    std::vector<std::string> recovered;
    for (const auto& address : cliAddresses) {
      if (known.contains(unicode::lowercased(address))) continue;
      in_addr ipv4{};
      in6_addr ipv6{};
      std::optional<HostIPFamily> family;
      // inet_pton() both checks the text and tells the family: it returns 1 only for a valid
      // address. Text that is neither IPv4 nor IPv6 is left out.
      if (::inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
        family = HostIPFamily::ipv4;
      } else if (::inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) {
        family = HostIPFamily::ipv6;
      }
      if (!family) continue;
      // Added to `tailscale` alone; `all` keeps to what the interface walk found.
      info.tailscale.push_back({"tailscale", address, *family});
      recovered.push_back(address);
    }
    if (!recovered.empty()) hostNetworkLog().info("tailscale addresses recovered from CLI: " + joined(recovered));
    // Reached with an empty list only when no interface had a tailnet address and none of the
    // tool's addresses could be parsed.
    if (info.tailscale.empty()) {
      hostNetworkLog().warning("tailscale addresses empty after merge; cli=" + joined(cliAddresses));
    }
  }
  if (summary) info.tailscaleDNSName = summary->dnsName;
  return info;
}

// Lets env search the path first, and looks for the tool itself only when that attempt reads as a
// missing tool. Any other failure is returned as it stands, without a second run.
TailscaleStatusCommandResult HostNetworkInspector::fetchTailscaleStatusCommandResult(
    const Environment& commandEnvironment) const {
  auto first = runStatusCommand(run, "/usr/bin/env", {"tailscale", "status", "--json"}, commandEnvironment);
  if (first.status == 0 && !first.timedOut) return first;
  if (!first.looksLikeMissingTool()) return first;
  auto direct = TailscaleCLI::executablePath(commandEnvironment, toolRoot);
  if (!direct) {
    hostNetworkLog().info("tailscale cli not found; skipping MagicDNS lookup");
    // Handing back the first result keeps its missing-tool reading, by which
    // fetchTailscaleStatus() chooses what to record.
    return first;
  }
  // The executable is now the tool and not env, so the "tailscale" argument goes.
  return runStatusCommand(run, *direct, {"status", "--json"}, commandEnvironment);
}

std::optional<TailscaleStatusSummary> HostNetworkInspector::fetchTailscaleStatus() const {
  // One clock reading serves the cache test, the back-off test and the record, so what is recorded
  // carries the time the attempt began, not when the command ended.
  const auto started = now();
  if (auto cached = throttle->cachedSummary(started)) return cached;
  if (throttle->isBackingOff(started)) return std::nullopt;

  auto commandEnvironment = TailscaleCLI::commandEnvironment(environment.value_or(currentEnvironment()), toolRoot);
  const auto result = fetchTailscaleStatusCommandResult(commandEnvironment);
  const Log& log = hostNetworkLog();
  // Tested first, so a run that was cut short is recorded as a plain failure even if its partial
  // output would read as a missing tool.
  if (result.timedOut) {
    log.warning("tailscale status command timed out");
    throttle->recordFailure(started, false);
    return std::nullopt;
  }
  if (result.looksLikeMissingTool()) {
    // The only failure recorded with true, which tells the throttle that the tool is missing.
    throttle->recordFailure(started, true);
    return std::nullopt;
  }
  // Must come before the general status test, which would also catch 126 but log it without saying
  // that the tool was found. An empty reason still enters this branch.
  if (const auto reason = result.toolThatCannotRun()) {
    // Installed, as far as the path shows, yet not runnable: the owner has something to mend.
    const auto why = ProcessOutputSanitizer::sanitize(*reason, kLogTextLength, "");
    log.warning("tailscale cli found but cannot be run" + (why.empty() ? std::string() : " (" + why + ")") +
                "; skipping MagicDNS lookup");
    throttle->recordFailure(started, false);
    return std::nullopt;
  }
  if (result.status != 0) {
    // A failed launch, status -1, also ends here unless its message reads as a missing tool.
    log.warning("tailscale status failed: " +
                ProcessOutputSanitizer::sanitize(result.stderr.empty() ? result.stdout : result.stderr, kLogTextLength));
    throttle->recordFailure(started, false);
    return std::nullopt;
  }
  auto status = decodeTailscaleStatus(result.stdout);
  if (!status) {
    throttle->recordFailure(started, false);
    return std::nullopt;
  }
  const std::string state = normalizedBackendState(status->backendState);
  // A status without a state is let through as if running. Any other state drops the whole status,
  // even when it lists addresses.
  if (!state.empty() && state != "running") {
    logTailscaleBackendIssue(*status);
    throttle->recordFailure(started, false);
    return std::nullopt;
  }
  // The node and its address list may each be absent; either way the list is empty and the summary
  // may carry only a name.
  TailscaleStatusSummary summary{
      magicDNSName(*status),
      normalizedTailscaleAddresses(status->selfNode && status->selfNode->tailscaleIPs ? *status->selfNode->tailscaleIPs
                                                                                     : std::vector<std::string>())};
  if (!summary.dnsName && summary.addresses.empty()) log.warning("tailscale backend running but no dns/ips detected");
  // A summary with neither name nor addresses still counts as a success: it is recorded and
  // returned, and merge() then adds nothing from it.
  throttle->recordSuccess(summary, started);
  return summary;
}

}  // namespace tessaran
