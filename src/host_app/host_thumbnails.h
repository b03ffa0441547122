// host_thumbnails.h: the host's thumbnail manager with its live captures.
//
// The captures (framebuffer first, then the window) run on a capture strand
// of their own; the manager refreshes every 2 s, at most 1080 pixels on the
// longer side, and only while no simulator is streamed.
//
//   auto thumbnails = makeHostThumbnailManager(executor, blocking, inventory, streams);
//   co_await thumbnails->startBackgroundRefresh();   // ... co_await thumbnails->stopAll();
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "host_services/host_thumbnail_manager.h"

namespace tessaran {

class HostStreamRegistry;

// How long one device list answers the manager's inventory: a refresh lists
// the devices for its targets and for its simulators, and the two share the
// list; the next refresh, at least the 2 s interval later, lists anew.
inline constexpr std::chrono::seconds kHostThumbnailDeviceListReuse{1};

std::shared_ptr<HostThumbnailManager> makeHostThumbnailManager(asio::any_io_executor executor,
                                                               asio::any_io_executor blocking,
                                                               std::shared_ptr<SimulatorInventory> inventory,
                                                               std::shared_ptr<HostStreamRegistry> streams);

}  // namespace tessaran
