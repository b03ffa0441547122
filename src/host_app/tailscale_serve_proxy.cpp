/*
 * Publishes the host's local port on the tailnet by running `tailscale serve`, and withdraws it
 * again. enable() and disable() post their work to a strand on the blocking executor; there the
 * IfNeeded methods hold the state's mutex while they run commands and update the key, which
 * records the mapping this object last set up. Before a mapping is removed or taken as still
 * present, the tool's status output is compared with that key. Copies of a proxy share one State,
 * and so one key and one order of work.
 */
#include "host_app/tailscale_serve_proxy.h"

#include <asio/strand.hpp>

#include <mutex>
#include <span>

#include "base/async/run_on.h"
#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_app/curl_library.h"
#include "host_app/settings_defaults.h"
#include "host_app/truncated_message.h"
#include "host_core/tailscale_cli.h"
#include "logging/log.h"

namespace tessaran {
namespace {

const Log& runtimeLog() {
  static const Log log("host-runtime");
  return log;
}

struct ServeHandler {
  std::optional<std::string> proxy;
  static ServeHandler decode(const json::JsonReader& reader) { return {reader.get<std::optional<std::string>>("Proxy")}; }
};

struct ServeWebEntry {
  std::map<std::string, ServeHandler> handlers;
  static ServeWebEntry decode(const json::JsonReader& reader) {
    return {reader.get<std::map<std::string, ServeHandler>>("Handlers")};
  }
};

struct ServeTCPEntry {
  std::optional<bool> https;
  static ServeTCPEntry decode(const json::JsonReader& reader) { return {reader.get<std::optional<bool>>("HTTPS")}; }
};

// What `tailscale serve status --json` prints; "{}" (nothing served) does not decode.
struct TailscaleServeStatus {
  std::map<std::string, ServeTCPEntry> tcp;
  std::map<std::string, ServeWebEntry> web;
  static TailscaleServeStatus decode(const json::JsonReader& reader) {
    return {reader.get<std::map<std::string, ServeTCPEntry>>("TCP"),
            reader.get<std::map<std::string, ServeWebEntry>>("Web")};
  }
};


// Prefers what the tool wrote to stderr; stdout serves only when stderr is empty.
std::string outputMessage(const HostProcessResult& result) {
  const std::string& text = result.stderr.empty() ? result.stdout : result.stderr;
  return truncatedMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The message is filled only for the two failures and stdout only for success, so callers look at
// the kind first.
struct CommandOutcome {
  enum class Kind { succeeded, failed, launchFailed } kind;
  std::string message;  // log-safe
  std::string stdout;
};

CommandOutcome runCommand(const ProcessRunFunction& run, const std::string& executable, std::vector<std::string> arguments,
                          const TailscaleServeProxy::Environment& environment) {
  HostProcessRunner runner{.executablePath = executable,
                           .arguments = std::move(arguments),
                           .environment = environment,
                           .timeout = TailscaleServeProxy::kCommandTimeoutSeconds,
                           // Already under the tool root (TailscaleCLI found it there).
                           .toolRoot = ToolRoot()};
  // A failed launch arrives as an exception and becomes an outcome here, so callers need only a
  // switch. A run that timed out counts as failed even if its status is 0.
  try {
    HostProcessResult result = run(runner);
    if (result.status != 0 || result.timedOut) return {CommandOutcome::Kind::failed, outputMessage(result), {}};
    return {CommandOutcome::Kind::succeeded, {}, std::move(result.stdout)};
  } catch (const std::exception& error) {
    return {CommandOutcome::Kind::launchFailed, truncatedMessage(error.what()), {}};
  }
}

}  // namespace

std::string TailscaleServeKey::text() const {
  // For public port 443 and a TLS server on local port 8080 this gives "443-https+insecure-8080".
  return std::to_string(publicPort) + "-" + backendScheme + "-" + std::to_string(localPort);
}

struct TailscaleServeProxy::State {
  explicit State(Dependencies dependencies) : dependencies(std::move(dependencies)) {
    // The parameter hides the member of the same name and has already been moved from, so this->
    // is required here. Without an executor there is no strand, and enable() and disable() throw.
    if (this->dependencies.blockingExecutor) order.emplace(asio::make_strand(this->dependencies.blockingExecutor));
  }
  const Dependencies dependencies;
  // enable() and disable() in the order awaited: a strand runs its work in the order posted.
  std::optional<asio::strand<asio::any_io_executor>> order;
  std::mutex mutex;                      // one operation, and so one command, at a time
  std::optional<TailscaleServeKey> key;  // mutex only
};

TailscaleServeProxy::TailscaleServeProxy(Dependencies dependencies)
    : state_(std::make_shared<State>(std::move(dependencies))) {}

std::optional<TailscaleServeKey> TailscaleServeProxy::configurationKey() const {
  // The mutex is held for whole operations, commands included, so this call can block until a
  // running one ends.
  std::lock_guard lock(state_->mutex);
  return state_->key;
}

asio::awaitable<void> TailscaleServeProxy::enable(std::uint16_t localPort, bool localServerUsesTLS,
                                                  HostNetworkBinding binding) const {
  // This function is not itself a coroutine, so the exception leaves the call directly and not the
  // later co_await.
  if (!state_->order) throw std::logic_error("the serve proxy has no blocking executor");
  // The work holds its own copy of the proxy, which keeps the shared State alive even if the
  // caller's proxy is destroyed first.
  return runOn(*state_->order, [proxy = *this, localPort, localServerUsesTLS, binding]() mutable {
    proxy.enableIfNeeded(localPort, localServerUsesTLS, binding);
  });
}

asio::awaitable<void> TailscaleServeProxy::disable() const {
  if (!state_->order) throw std::logic_error("the serve proxy has no blocking executor");
  return runOn(*state_->order, [proxy = *this]() mutable { proxy.disableIfNeeded(); });
}

bool TailscaleServeProxy::proxyMatchesLocalBackend(std::string_view proxy, std::string_view backendScheme,
                                                   std::uint16_t localPort) {
  // The flag is needed because "https+insecure" is not a scheme that curl supports, and parsing
  // would otherwise reject the URL.
  const auto url = CurlURL::parse(std::string(proxy), CURLU_NON_SUPPORT_SCHEME);
  if (!url) return false;
  auto scheme = url->part(CURLUPART_SCHEME);
  if (!scheme || unicode::asciiLowercased(*scheme) != unicode::asciiLowercased(backendScheme)) return false;
  auto port = url->part(CURLUPART_PORT);
  if (!port || *port != std::to_string(localPort)) return false;
  auto host = url->part(CURLUPART_HOST);
  if (!host) return false;
  std::string name = unicode::asciiLowercased(*host);
  // A URL writes an IPv6 host in brackets, so "[::1]" is reduced to "::1" before the comparison.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// Ownership needs both halves of the status: HTTPS switched on for the public port, and a web
// entry on that port whose root handler proxies to our backend. Status text that does not decode
// counts as not owned.
bool TailscaleServeProxy::statusOwnsProxy(std::string_view serveStatusJSON, const TailscaleServeKey& key) {
  TailscaleServeStatus status;
  try {
    status = json::decodeText<TailscaleServeStatus>(serveStatusJSON);
  } catch (const std::exception&) {
    return false;
  }
  const std::string port = std::to_string(key.publicPort);
  auto tcp = status.tcp.find(port);
  // The comparison with an optional also refuses an entry without the HTTPS field, since an empty
  // optional is not equal to true.
  if (tcp == status.tcp.end() || tcp->second.https != true) return false;
  for (const auto& [hostAndPort, entry] : status.web) {
    // The colon belongs to the match: "host:8443" ends with "443" but not with ":443", so it is
    // not mistaken for port 443.
    if (!hostAndPort.ends_with(":" + port)) continue;
    auto root = entry.handlers.find("/");
    if (root == entry.handlers.end() || !root->second.proxy) continue;
    if (proxyMatchesLocalBackend(*root->second.proxy, key.backendScheme, key.localPort)) return true;
  }
  return false;
}

// A status that cannot be read gives false. removeOwnMapping() then leaves everything alone, while
// enableIfNeeded() issues the serve command again.
bool TailscaleServeProxy::ownsProxy(const std::string& executable, const TailscaleServeKey& key,
                                    const Environment& environment) const {
  auto outcome = runCommand(state_->dependencies.run, executable, {"serve", "status", "--json"}, environment);
  switch (outcome.kind) {
    case CommandOutcome::Kind::launchFailed:
      runtimeLog().warning("tailscale serve status launch failed: " + outcome.message);
      return false;
    case CommandOutcome::Kind::failed:
      runtimeLog().warning("tailscale serve status check failed: " + outcome.message);
      return false;
    case CommandOutcome::Kind::succeeded:
      break;
  }
  return statusOwnsProxy(outcome.stdout, key);
}

void TailscaleServeProxy::removeOwnMapping(const std::string& executable, const TailscaleServeKey& key,
                                           const Environment& environment) {
  // `serve reset` would wipe the owner's own mappings too: only our port goes, and only while it is still ours.
  if (!ownsProxy(executable, key, environment)) return;
  auto outcome = runCommand(state_->dependencies.run, executable, {"serve", "--https", std::to_string(key.publicPort), "off"},
                            environment);
  // The outcome is only logged; the caller decides what happens to the key. The mutex must be held
  // by the caller, as this method does not lock it.
  switch (outcome.kind) {
    case CommandOutcome::Kind::launchFailed:
      runtimeLog().warning("tailscale serve reset launch failed: " + outcome.message);
      break;
    case CommandOutcome::Kind::failed:
      runtimeLog().warning("tailscale serve reset failed: " + outcome.message);
      break;
    case CommandOutcome::Kind::succeeded:
      runtimeLog().info("tailscale serve disabled");
      break;
  }
}

// Reads the environment and the settings anew on each call, so a changed switch or port takes
// effect at the next enable.
void TailscaleServeProxy::enableIfNeeded(std::uint16_t localPort, bool localServerUsesTLS, HostNetworkBinding binding) {
  const Environment environment = state_->dependencies.environment();
  const bool enabled = tailscaleServeEnabledSetting(*state_->dependencies.defaults);
  // The proxy connects from localhost, which every bind mode admits: under
  // lanOnly it would let tailnet peers past the filter.
  if (!enabled || binding == HostNetworkBinding::lanOnly) {
    // disableIfNeeded() locks the mutex itself. The mutex is not recursive, so this call has to
    // stay ahead of the lock below.
    disableIfNeeded();
    return;
  }
  std::lock_guard lock(state_->mutex);
  // The scheme is part of the key, so turning TLS on or off for the local server replaces the
  // mapping even when both ports stay the same. With "https+insecure", tailscale connects over TLS
  // without verifying the local certificate.
  const TailscaleServeKey desired{tailscaleServePortSetting(*state_->dependencies.defaults),
                                  localServerUsesTLS ? "https+insecure" : "http", localPort};
  auto executable = TailscaleCLI::executablePath(environment, state_->dependencies.toolRoot);
  if (!executable) {
    runtimeLog().warning("tailscale serve skipped: tailscale CLI not found on PATH");
    // The key is left as it was, so an earlier mapping is still remembered for a later call.
    return;
  }
  const std::string publicPort = std::to_string(desired.publicPort);
  auto& key = state_->key;
  // An unchanged key is not proof that the mapping still exists, because the tool's configuration
  // can be changed from outside. If the status no longer shows it, control falls through and the
  // mapping is made again.
  if (key == desired) {
    if (ownsProxy(*executable, desired, environment)) return;
    runtimeLog().warning("tailscale serve drift detected; reclaiming https://<tailnet>:" + publicPort);
  } else if (key) {
    // When the public port moves from 443 to 8443, the new command would not replace the mapping
    // on 443, so the old one is removed first.
    removeOwnMapping(*executable, *key, environment);
  }
  const std::string backend = desired.backendScheme + "://localhost:" + std::to_string(localPort);
  auto outcome = runCommand(state_->dependencies.run, *executable, {"serve", "--bg", "--https", publicPort, backend}, environment);
  switch (outcome.kind) {
    case CommandOutcome::Kind::launchFailed:
      runtimeLog().warning("tailscale serve launch failed: " + outcome.message);
      return;
    case CommandOutcome::Kind::failed:
      runtimeLog().warning("tailscale serve failed: " + outcome.message);
      return;
    case CommandOutcome::Kind::succeeded:
      break;
  }
  // Recorded only after the command succeeded. After a failure the key keeps its former value, so
  // the next enable does not take the desired mapping for an existing one.
  key = desired;
  runtimeLog().info("tailscale serve enabled on https://<tailnet>:" + publicPort);
}

void TailscaleServeProxy::disableIfNeeded() {
  std::lock_guard lock(state_->mutex);
  auto& key = state_->key;
  // Without a key this object has set nothing up, so no command runs and mappings made by others
  // stay untouched.
  if (!key) return;
  const Environment environment = state_->dependencies.environment();
  if (auto executable = TailscaleCLI::executablePath(environment, state_->dependencies.toolRoot)) {
    removeOwnMapping(*executable, *key, environment);
  }
  // The key is forgotten whatever the removal achieved, so a repeated disable does nothing and the
  // next enable starts from a clear state.
  key.reset();
}

}  // namespace tessaran
