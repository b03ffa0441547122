// client_dependencies.h: the client records an application looks up by key,
// with their live, preview and test values.
//
// Keys: hostAPI, hostDiscovery, appPermissions, thumbnailCache,
// pinnedSimulators; the socket clients hostControl, hostSignaling and
// hostVideo; the system clients (system_clients.h) hostPermissions,
// loginItem, buildEnvironment, featureFlags and appReset. The application
// replaces live values once at start-up with installProcessWide() (the host
// its own system clients with installHostSystemClients(), system_clients.h);
// every live() value afterwards carries its replacements.
//
// live() hands out the live value of each key, built once per process on
// first use (against the shared connection services, warmer and session
// pool on that call's executor, and the credentials in the system's secret
// store under "com.tessaran.host-credentials"). preview() is also the test
// value: nothing in it reaches the network, the disk or the secret store.
// A value is a plain copy: overriding a key on a copy (a scope) leaves every
// other copy as it was.
//
//   auto dependencies = ClientDependencies::live(executor);
//   auto info = co_await dependencies.hostAPI().fetchHostInfo(host);
//   auto scoped = dependencies; scoped.setHostAPI(stub);   // a scoped override
#pragma once

#include <asio/any_io_executor.hpp>

#include "client/app_permissions_client.h"
#include "client/host_api_client.h"
#include "client/host_discovery.h"
#include "client/host_socket_clients.h"
#include "client/pinned_simulator_client.h"
#include "client/thumbnail_cache_client.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class ClientDependencies {
 public:
  static ClientDependencies live(asio::any_io_executor executor);
  static ClientDependencies preview();
  static ClientDependencies test();

  const HostAPIClient& hostAPI() const noexcept { return hostAPI_; }
  ClientDependencies& setHostAPI(HostAPIClient client) {
    hostAPI_ = std::move(client);
    return *this;
  }

  const HostDiscoveryClient& hostDiscovery() const noexcept { return hostDiscovery_; }
  ClientDependencies& setHostDiscovery(HostDiscoveryClient client) {
    hostDiscovery_ = std::move(client);
    return *this;
  }

  const AppPermissionsClient& appPermissions() const noexcept { return appPermissions_; }
  ClientDependencies& setAppPermissions(AppPermissionsClient client) {
    appPermissions_ = std::move(client);
    return *this;
  }

  const ThumbnailCacheClient& thumbnailCache() const noexcept { return thumbnailCache_; }
  ClientDependencies& setThumbnailCache(ThumbnailCacheClient client) {
    thumbnailCache_ = std::move(client);
    return *this;
  }

  const PinnedSimulatorClient& pinnedSimulators() const noexcept { return pinnedSimulators_; }
  ClientDependencies& setPinnedSimulators(PinnedSimulatorClient client) {
    pinnedSimulators_ = std::move(client);
    return *this;
  }

  // Replaces live values for the rest of the process (main, before any
  // lookup). A later call replaces the earlier installation.
  static void installProcessWide(std::function<void(ClientDependencies&)> install);

  const HostPermissionsClient& hostPermissions() const noexcept { return hostPermissions_; }
  ClientDependencies& setHostPermissions(HostPermissionsClient client) {
    hostPermissions_ = std::move(client);
    return *this;
  }
  const LoginItemClient& loginItem() const noexcept { return loginItem_; }
  ClientDependencies& setLoginItem(LoginItemClient client) {
    loginItem_ = std::move(client);
    return *this;
  }
  const BuildEnvironmentClient& buildEnvironment() const noexcept { return buildEnvironment_; }
  ClientDependencies& setBuildEnvironment(BuildEnvironmentClient client) {
    buildEnvironment_ = std::move(client);
    return *this;
  }
  const FeatureFlagService& featureFlags() const noexcept { return featureFlags_; }
  ClientDependencies& setFeatureFlags(FeatureFlagService service) {
    featureFlags_ = std::move(service);
    return *this;
  }
  const AppResetService& appReset() const noexcept { return appReset_; }
  ClientDependencies& setAppReset(AppResetService service) {
    appReset_ = std::move(service);
    return *this;
  }

  const HostControlClient& hostControl() const noexcept { return hostControl_; }
  ClientDependencies& setHostControl(HostControlClient client) {
    hostControl_ = std::move(client);
    return *this;
  }
  const HostSignalingClient& hostSignaling() const noexcept { return hostSignaling_; }
  ClientDependencies& setHostSignaling(HostSignalingClient client) {
    hostSignaling_ = std::move(client);
    return *this;
  }
  const HostVideoClient& hostVideo() const noexcept { return hostVideo_; }
  ClientDependencies& setHostVideo(HostVideoClient client) {
    hostVideo_ = std::move(client);
    return *this;
  }

 private:
  explicit ClientDependencies(HostAPIClient hostAPI) : hostAPI_(std::move(hostAPI)) {}

  HostAPIClient hostAPI_;
  HostDiscoveryClient hostDiscovery_ = HostDiscoveryClient::preview();
  AppPermissionsClient appPermissions_ = AppPermissionsClient::preview();
  ThumbnailCacheClient thumbnailCache_ = ThumbnailCacheClient::preview();
  PinnedSimulatorClient pinnedSimulators_ = PinnedSimulatorClient::preview();
  HostPermissionsClient hostPermissions_ = HostPermissionsClient::preview();
  LoginItemClient loginItem_ = LoginItemClient::preview();
  BuildEnvironmentClient buildEnvironment_ = BuildEnvironmentClient::preview();
  FeatureFlagService featureFlags_ = FeatureFlagService::live();
  AppResetService appReset_ = AppResetService::preview();
  HostControlClient hostControl_ = HostControlClient::preview();
  HostSignalingClient hostSignaling_ = HostSignalingClient::preview();
  HostVideoClient hostVideo_ = HostVideoClient::preview();
};

}  // namespace tessaran
