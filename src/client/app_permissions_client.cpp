/*
 * Answers whether the local network may be browsed by running a short Bonjour browse and turning
 * its callbacks into statuses. The browser's handlers yield into a buffered stream, firstDecided()
 * reads it until a status other than unknown arrives, and probe() races that read against a timer.
 * When the stream ends, its termination hook cancels the browser through a BrowserStore. Camera
 * access and the settings shortcut are constant answers in both the live and the preview value.
 */
#include "client/app_permissions_client.h"

#include <utility>

#include "base/async/ready.h"
#include "client/browser_store.h"
#include "client/redacted_preview.h"
#include "logging/log.h"
#include "models/bonjour.h"

namespace tessaran {
namespace {

// Every decided status is final for the probe; a few cover any burst of
// results before the probe reads the first.
constexpr std::size_t kBufferedStatuses = 8;

const Log& permissionsLog() {
  static const Log log("permissions");
  return log;
}

asio::awaitable<LocalNetworkPermissionStatus> firstDecided(UpdateStream<LocalNetworkPermissionStatus> updates) {
  while (auto status = co_await updates.next()) {
    if (status->kind != LocalNetworkPermissionStatus::Kind::unknown) co_return *status;
  }
  co_return LocalNetworkPermissionStatus::unknown();
}

// The listener against the timer: the first decided status, or unknown.
// Whichever loses is cancelled; the listener's end stops the browser.
asio::awaitable<LocalNetworkPermissionStatus> probe(asio::any_io_executor executor,
                                                    std::shared_ptr<BonjourBrowsing> browsing, SleepFunction sleep) {
  // The argument is evaluated here, so the browse starts before the timer does; firstDecided()
  // then owns the stream in its own frame.
  auto listener = firstDecided(localNetworkProbeUpdates(executor, browsing));
  auto decided = co_await withDeadline(std::move(listener), AppPermissionsClient::kProbeTimeout, std::move(sleep));
  co_return decided.value_or(LocalNetworkPermissionStatus::unknown());
}

}  // namespace

std::string LocalNetworkPermissionStatus::text() const {
  switch (kind) {
    case Kind::failed:
      return "failed(" + message + ")";
    case Kind::unknown:
      return "unknown";
    case Kind::allowed:
      return "allowed";
    case Kind::blocked:
      return "blocked";
    case Kind::unavailable:
      return "unavailable";
  }
  return "unknown";
}

LocalNetworkPermissionStatus localNetworkStatus(const BonjourBrowserError& error, std::string_view domain) {
  if (error.accessDenied() && TessaranBonjour::normalizedDomain(domain) == TessaranBonjour::domain) {
    return LocalNetworkPermissionStatus::blocked();
  }
  return LocalNetworkPermissionStatus::failed(redactedPreview(error.description, 256, "unknown error"));
}

UpdateStream<LocalNetworkPermissionStatus> localNetworkProbeUpdates(asio::any_io_executor executor,
                                                                    const std::shared_ptr<BonjourBrowsing>& browsing) {
  auto [stream, producer] = UpdateStream<LocalNetworkPermissionStatus>::make(kBufferedStatuses);
  BonjourBrowserHandlers handlers;
  // The list is ignored, so even an empty report yields allowed.
  handlers.results = [producer](std::vector<BonjourBrowseResult>) {
    permissionsLog().info("local network permission probe received browse results");
    producer.yield(LocalNetworkPermissionStatus::allowed());
  };
  handlers.state = [producer](BonjourBrowserState state) {
    const BonjourBrowserError error = state.error.value_or(BonjourBrowserError{});
    switch (state.kind) {
      // Ready decides nothing: if nothing follows, the probe runs into its deadline and answers
      // unknown.
      case BonjourBrowserState::Kind::ready:
        permissionsLog().info("local network permission probe ready (waiting for queries)");
        break;
      case BonjourBrowserState::Kind::waiting: {
        // Only a block is yielded from waiting. Any other error is just logged, because
        // firstDecided() would take a yielded failed as the final answer and miss results that
        // could still come.
        auto status = localNetworkStatus(error, TessaranBonjour::domain);
        if (status.kind == LocalNetworkPermissionStatus::Kind::blocked) {
          permissionsLog().warning("local network permission probe blocked");
          producer.yield(std::move(status));
        } else {
          permissionsLog().info("local network permission probe waiting status=" + status.text());
        }
        break;
      }
      case BonjourBrowserState::Kind::failed: {
        // After a failure either outcome is yielded, so the probe ends at once instead of waiting
        // out the timer.
        auto status = localNetworkStatus(error, TessaranBonjour::domain);
        permissionsLog().warning("local network permission probe failed status=" + status.text());
        producer.yield(std::move(status));
        break;
      }
      case BonjourBrowserState::Kind::setup:
      case BonjourBrowserState::Kind::cancelled:
        break;
    }
  };
  auto store = BrowserStore::make(executor);
  store->add(browsing->browse(TessaranBonjour::serviceType, TessaranBonjour::domain, std::move(handlers)));
  // The hook's copy keeps the store, and with it the browser, after this function returns. It is
  // set after add() was posted, so the strand runs the registration before the cancellation.
  producer.onTermination([store] { store->cancelAll(); });
  // A structured binding is not moved implicitly on return.
  return std::move(stream);
}

AppPermissionsClient AppPermissionsClient::live(asio::any_io_executor executor,
                                                std::shared_ptr<BonjourBrowsing> browsing, SleepFunction sleep) {
  return {
      .cameraStatus = [] { return CameraPermissionStatus::unavailable; },
      .requestCameraAccess = [] { return ready(CameraPermissionStatus::unavailable); },
      .probeLocalNetwork =
          [executor = std::move(executor), browsing = std::move(browsing), sleep = std::move(sleep)] {
            // These are copied, not moved, so the stored function can be called again; each call
            // starts its own browse.
            return probe(executor, browsing, sleep);
          },
      .openAppSettings = [] { return ready(false); },
  };
}

AppPermissionsClient AppPermissionsClient::preview() {
  return {
      .cameraStatus = [] { return CameraPermissionStatus::authorized; },
      .requestCameraAccess = [] { return ready(CameraPermissionStatus::authorized); },
      .probeLocalNetwork = [] { return ready(LocalNetworkPermissionStatus::allowed()); },
      .openAppSettings = [] { return ready(true); },
  };
}

}  // namespace tessaran
