// tailscale_serve_proxy.h: publishing the host's API on the tailnet over
// HTTPS with `tailscale serve`, and taking back only what this host set up.
//
// enableIfNeeded() makes the local Tailscale client proxy
// https://<tailnet name>:<public port> to the local server (backend
// "https+insecure://localhost:<port>" when the server speaks TLS with its
// self-signed identity, else "http://..."). It serves only when the owner
// allows it (setting "tessaran.host.tailscaleServeEnabled") and the bind
// mode admits tailnet peers (all, tailscaleOnly): the proxy reaches the
// server from localhost, which every bind mode admits, so under lanOnly it
// would let tailnet peers in past the filter. The key of the last proxy set
// up ("443-https+insecure-4280") is kept; with an unchanged key the serve
// status is checked and the proxy reclaimed only when it drifted.
//
// disableIfNeeded() (and a changed key, before serving anew) removes only the
// mapping this host made, and only while the serve status shows it still
// pointing at this host's local server: "serve --https <port> off". The
// owner's own mappings on other ports, or one that replaced ours, stay.
//
// Every operation blocks while the tool runs (5 s time-out per command, two
// commands at most) and holds the proxy's lock, so commands never overlap:
// call from a thread kept for blocking work. Log category "host-runtime".
// enable() and disable() are the same from a coroutine: they run on
// `blockingExecutor` one at a time, in the order they were awaited, so the
// take-back a stop asks for runs after every serve asked for before it (a
// start's last step, a network refresh) and has the last word.
//
// A value: copies share one proxy (its key and its order).
//
//   TailscaleServeProxy proxy({.defaults = FileUserDefaults::standard(), .blockingExecutor = pool.get_executor()});
//   proxy.enableIfNeeded(port, /*localServerUsesTLS=*/true, HostNetworkBinding::all);
//   co_await proxy.disable();   // at stop
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/host_network.h"
#include "host_core/process_run_function.h"
#include "host_core/tool_root.h"

namespace tessaran {

class UserDefaultsBacking;

// A serve proxy as this host sets it up.
struct TailscaleServeKey {
  std::uint16_t publicPort = 443;
  std::string backendScheme;  // "https+insecure" or "http"
  std::uint16_t localPort = 0;

  // "443-https+insecure-4280"
  std::string text() const;
  bool operator==(const TailscaleServeKey&) const = default;
};

class TailscaleServeProxy {
 public:
  using Environment = std::map<std::string, std::string>;

  static constexpr double kCommandTimeoutSeconds = 5.0;

  struct Dependencies {
    std::shared_ptr<UserDefaultsBacking> defaults;
    ProcessRunFunction run = runProcess;
    ToolRoot toolRoot = ToolRoot::process();
    // The environment the commands run with (and whose PATH finds the tool).
    std::function<Environment()> environment = currentEnvironment;
    // Where enable() and disable() run; the blocking calls need none.
    asio::any_io_executor blockingExecutor;
  };

  explicit TailscaleServeProxy(Dependencies dependencies);

  void enableIfNeeded(std::uint16_t localPort, bool localServerUsesTLS, HostNetworkBinding binding);
  void disableIfNeeded();

  // The two above on the blocking executor, in the order awaited; the
  // caller resumes on its own executor.
  asio::awaitable<void> enable(std::uint16_t localPort, bool localServerUsesTLS, HostNetworkBinding binding) const;
  asio::awaitable<void> disable() const;

  // The key of the proxy set up last, or nothing.
  std::optional<TailscaleServeKey> configurationKey() const;

  // True when a serve handler's proxy URL points at this host's local server
  // (scheme equal ignoring case, the local port, host localhost, 127.0.0.1 or [::1]).
  static bool proxyMatchesLocalBackend(std::string_view proxy, std::string_view backendScheme, std::uint16_t localPort);
  // True when `serveStatusJSON` (`serve status --json`) serves the key's proxy over HTTPS on its public port.
  static bool statusOwnsProxy(std::string_view serveStatusJSON, const TailscaleServeKey& key);

 private:
  // Runs the status command; false (after a warning) when it cannot tell.
  bool ownsProxy(const std::string& executable, const TailscaleServeKey& key, const Environment& environment) const;
  // Removes the key's mapping when the status shows it is still ours.
  void removeOwnMapping(const std::string& executable, const TailscaleServeKey& key, const Environment& environment);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaran
