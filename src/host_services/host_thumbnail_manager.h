// host_thumbnail_manager.h: the cache of simulator thumbnails, kept fresh
// while somebody wants them.
//
// Consumers register under an id; while at least one is registered and no
// suspension is held, a loop captures every booted simulator through the
// thumbnail service, pausing `interval` after each refresh. Anyone may ask
// for a one-off refresh of chosen simulators. Suspenders (session creation)
// stop the loop and make refreshes do nothing, keeping the cache; the
// owner's predicate can veto any refresh (while a simulator is streamed).
// A generation counter throws away the results of a loop that was stopped
// or replaced while it was capturing.
//
// With restAfterUnreadRounds set, a loop kept only by the background
// consumer rests once that many rounds in a row ended with nobody reading
// the cache (thumbnails, a one-off refresh): an idle host runs no simctl.
// The next reader wakes it: entries older than `interval` are dropped first
// (so the reader captures anew rather than get a picture the loop would
// have replaced), and the loop runs again.
//
// A simulator whose screen stamp (HostThumbnailService::screenStamp) is
// the one its cached picture was captured at is not captured again: its
// entry stands, dated anew as if just captured, so a refresh of still
// screens reads no pixels and encodes nothing.
//
// One-off refreshes run one at a time: a refresh whose simulators a running
// one-off refresh covers waits for that one and starts none of its own, so
// callers (paired clients asking for thumbnails) cannot pile up simctl runs
// and captures.
//
// An actor: all state lives on its strand; a refresh lets other operations
// in while it awaits the predicate, the fetches and the captures.
//
//   auto manager = HostThumbnailManager::create(executor, inventory, captures->service(),
//                                               {.interval = 2s, .maxPixelSize = 1080, .shouldRefresh = noStreams});
//   co_await manager->startBackgroundRefresh();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "base/async/strand_actor.h"
#include "base/async/task_scope.h"
#include "base/clock/clock.h"
#include "host_core/host_thumbnail_service.h"
#include "host_services/host_server_collaborators.h"

namespace tessaran {

class HostThumbnailManager final : public ThumbnailManager,
                                   public std::enable_shared_from_this<HostThumbnailManager> {
 public:
  using FetchTargets = std::function<asio::awaitable<std::vector<SimulatorTargetSummary>>()>;
  using FetchSimulators = std::function<asio::awaitable<std::vector<SimulatorInfo>>()>;
  using ShouldRefresh = std::function<asio::awaitable<bool>()>;

  struct Settings {
    std::chrono::nanoseconds interval = std::chrono::seconds(2);
    std::optional<double> maxPixelSize;
    ShouldRefresh shouldRefresh;  // absent: always
    SleepFunction sleep;          // absent: the continuous clock
    WallNow wallClock = std::chrono::system_clock::now;
    // Absent: the background loop never rests.
    std::optional<std::size_t> restAfterUnreadRounds;
  };

  static constexpr std::string_view kBackgroundConsumer = "host-thumbnail-manager/background";

  // Both fetches from the inventory: targets with their windows, and the simulators.
  static std::shared_ptr<HostThumbnailManager> create(asio::any_io_executor executor,
                                                      std::shared_ptr<SimulatorInventory> inventory,
                                                      HostThumbnailService thumbnailService, Settings settings);
  static std::shared_ptr<HostThumbnailManager> create(asio::any_io_executor executor, FetchTargets fetchTargets,
                                                      FetchSimulators fetchSimulators,
                                                      HostThumbnailService thumbnailService, Settings settings);

  asio::awaitable<void> startBackgroundRefresh();
  // Forgets every consumer, abandons the loop and empties the cache; suspensions stay.
  asio::awaitable<void> stopAll();
  asio::awaitable<void> addConsumer(std::string consumer) override;
  asio::awaitable<void> removeConsumer(std::string consumer) override;
  asio::awaitable<void> suspend(std::string consumer) override;
  asio::awaitable<void> resume(std::string consumer) override;

  asio::awaitable<std::optional<JPEGData>> thumbnailData(std::string udid);
  asio::awaitable<std::optional<CachedThumbnail>> cachedThumbnail(std::string udid) override;
  asio::awaitable<std::map<std::string, CachedThumbnail>> cachedThumbnails();

  // A one-off refresh now (all booted simulators when no set is given).
  asio::awaitable<void> refresh(std::optional<std::set<std::string>> udids);
  // One refresh; with a generation its results are stored only while that
  // generation is current and a consumer is registered.
  asio::awaitable<void> refresh(std::optional<std::set<std::string>> udids, std::optional<std::uint64_t> generation);
  // `force`: a one-off refresh, as refresh(udids); else refresh(udids, generation).
  asio::awaitable<void> refreshThumbnails(std::optional<std::set<std::string>> udids, std::uint64_t generation,
                                          bool force) override;

  // For tests and diagnostics.
  asio::awaitable<bool> isLoopRunning();
  asio::awaitable<std::uint64_t> loopGeneration();
  // Whether the loop rests until a reader comes.
  asio::awaitable<bool> isResting();

 private:
  // The one-off refresh in progress: what it covers (all when absent) and
  // the timer its waiters wait on, cancelled when it ends.
  struct OneOffRefresh {
    std::optional<std::set<std::string>> udids;
    std::shared_ptr<asio::steady_timer> done;
  };

  HostThumbnailManager(asio::any_io_executor executor, FetchTargets fetchTargets, FetchSimulators fetchSimulators,
                       HostThumbnailService thumbnailService, Settings settings);

  // Strand only.
  void startLoopIfNeeded();
  void abandonLoop();
  // A reader came: the rest, if any, ends.
  void noteRead();
  // After a loop round: whether the loop rests now.
  bool restsAfterRound();
  // What one round captured, with the stamps read before the captures, and
  // the simulators it found unchanged.
  struct RoundResults {
    std::map<std::string, JPEGData> captured;
    std::map<std::string, ScreenStamp> stamps;
    std::set<std::string> unchanged;
  };
  // The cache: a picture and the screen stamp it was captured at, when known.
  struct Entry {
    CachedThumbnail thumbnail;
    std::optional<ScreenStamp> stamp;
  };

  void store(const RoundResults& results, const std::optional<std::set<std::string>>& keeping);
  asio::awaitable<void> refreshRound(std::optional<std::set<std::string>> udids,
                                     std::optional<std::uint64_t> generation);
  asio::awaitable<void> oneOffRefresh(std::optional<std::set<std::string>> udids);
  asio::awaitable<void> runLoop(std::uint64_t generation);

  Strand strand_;
  FetchTargets fetchTargets_;
  FetchSimulators fetchSimulators_;
  HostThumbnailService thumbnailService_;
  std::chrono::nanoseconds interval_;
  std::optional<double> maxPixelSize_;
  ShouldRefresh shouldRefresh_;
  SleepFunction sleep_;
  WallNow wallClock_;

  std::map<std::string, Entry> cache_;
  // The refresh loop; a loop that was abandoned may still finish its round
  // (its results are thrown away) while the next one has begun.
  TaskSlot loop_;
  std::set<std::string> activeConsumers_;
  std::set<std::string> suspensionConsumers_;
  std::uint64_t loopGeneration_ = 0;
  std::optional<OneOffRefresh> oneOff_;
  std::optional<std::size_t> restAfterUnreadRounds_;
  std::size_t unreadRounds_ = 0;
  bool resting_ = false;
};

}  // namespace tessaran
