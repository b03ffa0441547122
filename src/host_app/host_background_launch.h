// host_background_launch.h: the owner's "open at login" choice applied to
// both ways the host starts without the owner: the autostart entry (the
// login item) and the keep-alive unit; and the expected-exit marker left on
// the owner's own quit.
//
// The choice is the setting "tessaran.host.launchAtLogin" (false when
// unset). apply() and prepareForExpectedTermination() never fail outward:
// each failure is logged (category "background-launch") and the launch or
// quit goes on; the last apply()'s keep-alive failure stays readable, from
// any thread, for the health checks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host_app/host_launch_agent.h"
#include "logging/log.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class UserDefaultsBacking;

class HostBackgroundLaunchManager {
 public:
  static constexpr std::string_view kLaunchAtLoginKey = "tessaran.host.launchAtLogin";

  HostBackgroundLaunchManager(LoginItemClient loginItem, HostLaunchAgentManager launchAgentManager,
                              std::shared_ptr<UserDefaultsBacking> defaults);

  bool launchAtLoginPreference() const;
  // Switches the login item, clears the marker, then installs and loads the
  // unit (enabled) or unloads and deletes it. Blocks up to two systemctl runs.
  void apply(bool enabled) const;
  // Leaves a fresh marker.
  void prepareForExpectedTermination() const;
  // The line the last apply() logged when the keep-alive unit could not be
  // updated ("keepalive update failed: ..."); nothing before any apply() and
  // after one that succeeded.
  std::optional<std::string> keepAliveFailure() const;

  const HostLaunchAgentManager& launchAgentManager() const noexcept { return launchAgentManager_; }
  const LoginItemClient& loginItem() const noexcept { return loginItem_; }

 private:
  LoginItemClient loginItem_;
  HostLaunchAgentManager launchAgentManager_;
  std::shared_ptr<UserDefaultsBacking> defaults_;
  Log log_{"background-launch"};
  mutable std::mutex mutex_;
  mutable std::optional<std::string> keepAliveFailure_;  // mutex_ only; what the last apply() met
};

}  // namespace tessaran
