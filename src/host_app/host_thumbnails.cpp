#include "host_app/host_thumbnails.h"

#include <asio/strand.hpp>

#include "host_core/host_stream_registry.h"
#include "host_core/host_thumbnail_captures.h"

namespace tessaran {
namespace {

constexpr auto kThumbnailInterval = std::chrono::seconds(2);
static_assert(kHostThumbnailDeviceListReuse < kThumbnailInterval, "a refresh must never be answered by the last one's list");
constexpr double kThumbnailMaxPixelSize = 1080;
// The background refresh keeps going while somebody reads the thumbnails at
// least every third round (6 s); an idle host then lists no devices until
// the next reader, who gets a capture made for it.
constexpr std::size_t kThumbnailRestAfterUnreadRounds = 3;

// Thumbnail work never competes with streaming.
asio::awaitable<bool> streamsAreIdle(std::shared_ptr<HostStreamRegistry> streams) {
  auto counts = co_await streams->viewerCounts();
  co_return counts.empty();
}

}  // namespace

std::shared_ptr<HostThumbnailManager> makeHostThumbnailManager(asio::any_io_executor executor,
                                                               asio::any_io_executor blocking,
                                                               std::shared_ptr<SimulatorInventory> inventory,
                                                               std::shared_ptr<HostStreamRegistry> streams) {
  HostCaptureExecutors captureExecutors{asio::make_strand(executor), std::move(blocking)};
  auto captures =
      HostThumbnailCaptures::make(captureExecutors, HostThumbnailCaptures::liveDependencies(captureExecutors));
  HostThumbnailManager::ShouldRefresh noStreams = [streams] { return streamsAreIdle(streams); };
  return HostThumbnailManager::create(std::move(executor), std::move(inventory), captures->service(),
                                      {.interval = kThumbnailInterval,
                                       .maxPixelSize = kThumbnailMaxPixelSize,
                                       .shouldRefresh = std::move(noStreams),
                                       .restAfterUnreadRounds = kThumbnailRestAfterUnreadRounds});
}

}  // namespace tessaran
