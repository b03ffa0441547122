#include "host_app/host_background_launch.h"

#include <variant>

#include "host_app/truncated_message.h"
#include "platform/defaults/user_defaults.h"
#include "platform/files/private_files.h"

namespace tessaran {

HostBackgroundLaunchManager::HostBackgroundLaunchManager(LoginItemClient loginItem,
                                                         HostLaunchAgentManager launchAgentManager,
                                                         std::shared_ptr<UserDefaultsBacking> defaults)
    : loginItem_(std::move(loginItem)), launchAgentManager_(std::move(launchAgentManager)), defaults_(std::move(defaults)) {}

bool HostBackgroundLaunchManager::launchAtLoginPreference() const {
  auto value = defaults_->object(kLaunchAtLoginKey);
  if (!value) return false;
  if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
  if (const std::int64_t* number = std::get_if<std::int64_t>(&*value)) return *number != 0;
  if (const double* number = std::get_if<double>(&*value)) return *number != 0;
  const std::string& text = std::get<std::string>(*value);
  return text == "1" || text == "true" || text == "YES" || text == "yes";
}

void HostBackgroundLaunchManager::apply(bool enabled) const {
  try {
    loginItem_.setEnabled(enabled);
  } catch (const std::exception& error) {
    log_.error("login item update failed: " + truncatedMessage(error.what()));
  }
  std::optional<std::string> failure;
  try {
    // Only a unit that will run needs the program copied out of a
    // temporary folder; taking a unit down names the unit and the data
    // folder alone, so nothing is copied for it.
    HostLaunchAgentSpec spec = enabled ? launchAgentManager_.resolvedSpec() : launchAgentManager_.providedSpec();
    HostLaunchAgentManager::clearExpectedExitMarker(spec);
    if (enabled) {
      launchAgentManager_.installUnitFile(spec);
      launchAgentManager_.bootstrapAgent(spec);
    } else {
      // Every launch with the setting off comes here: with no unit file
      // there is no unit of ours to take down, and systemctl is not asked.
      // Where the file's presence cannot be told, it is taken down anyway.
      std::error_code unknown;
      if (std::filesystem::exists(spec.unitPath, unknown) || unknown) launchAgentManager_.bootoutAgent(spec);
      HostLaunchAgentManager::removeUnitFile(spec);
    }
  } catch (const std::exception& error) {
    failure = "keepalive update failed: " + truncatedMessage(error.what());
    log_.error(*failure);
  }
  std::lock_guard lock(mutex_);
  keepAliveFailure_ = std::move(failure);
}

std::optional<std::string> HostBackgroundLaunchManager::keepAliveFailure() const {
  std::lock_guard lock(mutex_);
  return keepAliveFailure_;
}

void HostBackgroundLaunchManager::prepareForExpectedTermination() const {
  try {
    // The marker lives in the data folder: no copy of the program is needed for it.
    HostLaunchAgentSpec spec = launchAgentManager_.providedSpec();
    auto marker = HostLaunchAgentManager::expectedExitMarkerPath(spec);
    std::filesystem::create_directories(marker.parent_path());
    files::writeFileAtomically(marker, std::string_view(), 0600);
  } catch (const std::exception& error) {
    log_.error("keepalive termination prep failed: " + truncatedMessage(error.what()));
  }
}

}  // namespace tessaran
