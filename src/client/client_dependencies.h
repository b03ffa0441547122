// client_dependencies.h: the client records an application looks up by key,
// with their live, preview and test values: hostAPI, and the socket clients
// hostControl, hostSignaling and hostVideo.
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

#include "client/host_api_client.h"
#include "client/host_socket_clients.h"

namespace tessaran {

class ClientDependencies {
 public:
  static ClientDependencies live(asio::any_io_executor executor);
  static ClientDependencies preview();
  static ClientDependencies test() { return preview(); }

  const HostAPIClient& hostAPI() const noexcept { return hostAPI_; }
  ClientDependencies& setHostAPI(HostAPIClient client) {
    hostAPI_ = std::move(client);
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
  HostControlClient hostControl_ = HostControlClient::preview();
  HostSignalingClient hostSignaling_ = HostSignalingClient::preview();
  HostVideoClient hostVideo_ = HostVideoClient::preview();
};

}  // namespace tessaran
