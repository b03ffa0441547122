// app_permissions_client.h: the client's view of camera and local-network
// access.
//
// The camera operations and the settings shortcut give fixed answers here
// (the live value: unavailable, unavailable, false). The local-network probe
// is real: a short browse for "_tessaran._tcp" in "local." that answers
// allowed at the first results, blocked when the daemon refuses access,
// failed(message) on another failure, and unknown when nothing decided
// within 6 s. Nothing is remembered between probes; no operation throws.
//
//   auto status = co_await dependencies.appPermissions().probeLocalNetwork();
//   if (status.kind == LocalNetworkPermissionStatus::Kind::blocked) ...
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/deadline.h"
#include "client/update_stream.h"
#include "platform/bonjour/bonjour_browser.h"

namespace tessaran {

enum class CameraPermissionStatus { authorized, notDetermined, denied, restricted, unavailable };

struct LocalNetworkPermissionStatus {
  enum class Kind { failed, unknown, allowed, blocked, unavailable };
  Kind kind = Kind::unknown;
  std::string message;  // with failed only

  static LocalNetworkPermissionStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static LocalNetworkPermissionStatus unknown() { return {Kind::unknown, {}}; }
  static LocalNetworkPermissionStatus allowed() { return {Kind::allowed, {}}; }
  static LocalNetworkPermissionStatus blocked() { return {Kind::blocked, {}}; }
  static LocalNetworkPermissionStatus unavailable() { return {Kind::unavailable, {}}; }

  // For log lines: "unknown", "allowed", "blocked", "unavailable", "failed(" + message + ")".
  std::string text() const;
  // The message counts only for failed.
  bool operator==(const LocalNetworkPermissionStatus& other) const {
    return kind == other.kind && (kind != Kind::failed || message == other.message);
  }
};

// A browser error of `domain`: blocked for an access refusal in "local.",
// else failed with the error's description shortened (at most 256
// characters plus "...", "unknown error" when nothing is left).
LocalNetworkPermissionStatus localNetworkStatus(const BonjourBrowserError& error, std::string_view domain);

// The probe's stream: allowed for every results report, blocked or failed as
// the browser's states map; ends (and cancels the browser) when its consumer
// stops.
UpdateStream<LocalNetworkPermissionStatus> localNetworkProbeUpdates(asio::any_io_executor executor,
                                                                    const std::shared_ptr<BonjourBrowsing>& browsing);

struct AppPermissionsClient {
  std::function<CameraPermissionStatus()> cameraStatus;
  std::function<asio::awaitable<CameraPermissionStatus>()> requestCameraAccess;
  std::function<asio::awaitable<LocalNetworkPermissionStatus>()> probeLocalNetwork;
  std::function<asio::awaitable<bool>()> openAppSettings;

  static constexpr std::chrono::seconds kProbeTimeout{6};

  // The probe browses with `browsing` and gives up after kProbeTimeout, slept with `sleep`.
  static AppPermissionsClient live(asio::any_io_executor executor, std::shared_ptr<BonjourBrowsing> browsing,
                                   SleepFunction sleep = steadySleep());
  static AppPermissionsClient preview();
};

}  // namespace tessaran
