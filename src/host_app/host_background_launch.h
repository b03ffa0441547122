// host_background_launch.h: the owner's "open at login" choice applied to
// both ways the host starts without the owner: the autostart entry (the
// login item) and the keep-alive unit; and the expected-exit marker left on
// the owner's own quit.
//
// The choice is the setting "tessaran.host.launchAtLogin" (false when
// unset). apply() and prepareForExpectedTermination() never fail outward:
// each failure is logged (category "background-launch") and the launch or
// quit goes on.
#pragma once

#include <memory>

#include "client/system_clients.h"
#include "host_app/host_launch_agent.h"
#include "logging/log.h"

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

  const HostLaunchAgentManager& launchAgentManager() const noexcept { return launchAgentManager_; }
  const LoginItemClient& loginItem() const noexcept { return loginItem_; }

 private:
  LoginItemClient loginItem_;
  HostLaunchAgentManager launchAgentManager_;
  std::shared_ptr<UserDefaultsBacking> defaults_;
  Log log_{"background-launch"};
};

}  // namespace tessaran
