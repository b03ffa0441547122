/*
 * Keeps a cache of simulator screenshots by udid and refreshes it on one strand, which guards all
 * the mutable state. A background loop runs while at least one consumer is registered and no
 * suspension is held; callers can also ask for a one-off refresh. Both go through refreshRound,
 * which lists the targets, skips screens whose stamp is unchanged, captures the others and stores
 * the result. Starting or abandoning the loop raises loopGeneration_, so a round from an older
 * loop stores nothing. Reads count as interest: they postpone the loop's rest or wake it from one.
 */
#include "host_services/host_thumbnail_manager.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <utility>

#include "host_core/host_inventory_service.h"

namespace tessaran {
namespace {

// The simulator list for the screen map; a failure counts as an empty list.
asio::awaitable<std::vector<SimulatorInfo>> simulatorsOrNone(HostThumbnailManager::FetchSimulators fetch) {
  try {
    co_return co_await fetch();
  } catch (...) {
    co_return std::vector<SimulatorInfo>{};
  }
}

// A stamp that cannot be read is no stamp: the screen is captured.
asio::awaitable<std::optional<ScreenStamp>> stampOrNone(HostThumbnailService::ReadScreenStamp read, std::string udid) {
  // Without a reader no screen has a stamp, so each round captures all its targets.
  if (!read) co_return std::nullopt;
  try {
    // GCC12-COAWAIT: the awaitable is built in a statement of its own.
    auto reading = read(std::move(udid));
    co_return co_await std::move(reading);
  } catch (...) {
    co_return std::nullopt;
  }
}

// An empty optional means all simulators. A running refresh of {A, B} covers a wish for {A}; a
// running {A} does not cover a wish for all, even if A is the only simulator. std::includes needs
// sorted ranges, which the sets give.
bool covers(const std::optional<std::set<std::string>>& running, const std::optional<std::set<std::string>>& wanted) {
  if (!running) return true;
  if (!wanted) return false;
  return std::includes(running->begin(), running->end(), wanted->begin(), wanted->end());
}

}  // namespace

std::shared_ptr<HostThumbnailManager> HostThumbnailManager::create(asio::any_io_executor executor,
                                                                   std::shared_ptr<SimulatorInventory> inventory,
                                                                   HostThumbnailService thumbnailService,
                                                                   Settings settings) {
  // The lambdas share ownership of the inventory, so it lives as long as the manager that holds
  // them.
  FetchTargets fetchTargets = [inventory] { return inventory->fetchTargets(true); };
  FetchSimulators fetchSimulators = [inventory] { return inventory->fetchSimulators(); };
  return create(std::move(executor), std::move(fetchTargets), std::move(fetchSimulators), std::move(thumbnailService),
                std::move(settings));
}

std::shared_ptr<HostThumbnailManager> HostThumbnailManager::create(asio::any_io_executor executor,
                                                                   FetchTargets fetchTargets,
                                                                   FetchSimulators fetchSimulators,
                                                                   HostThumbnailService thumbnailService,
                                                                   Settings settings) {
  // The methods call shared_from_this, so the object has to be owned by a shared_ptr before the
  // first of them runs.
  return std::shared_ptr<HostThumbnailManager>(new HostThumbnailManager(std::move(executor), std::move(fetchTargets),
                                                                        std::move(fetchSimulators),
                                                                        std::move(thumbnailService), std::move(settings)));
}

// loop_ is built on strand_, so strand_ must be declared before it in the class. An empty
// settings.sleep selects continuousSleep; wallClock_ is called without a check and must hold a
// callable.
HostThumbnailManager::HostThumbnailManager(asio::any_io_executor executor, FetchTargets fetchTargets,
                                           FetchSimulators fetchSimulators, HostThumbnailService thumbnailService,
                                           Settings settings)
    : strand_(asio::make_strand(std::move(executor))),
      fetchTargets_(std::move(fetchTargets)),
      fetchSimulators_(std::move(fetchSimulators)),
      thumbnailService_(std::move(thumbnailService)),
      interval_(settings.interval),
      maxPixelSize_(settings.maxPixelSize),
      shouldRefresh_(std::move(settings.shouldRefresh)),
      sleep_(settings.sleep ? std::move(settings.sleep) : continuousSleep()),
      wallClock_(std::move(settings.wallClock)),
      loop_(strand_),
      restAfterUnreadRounds_(settings.restAfterUnreadRounds) {}

// Consumers and suspensions.

asio::awaitable<void> HostThumbnailManager::startBackgroundRefresh() {
  // The captured self keeps the manager alive until the queued step has run. The start is tried
  // even when the background consumer is already registered, so a repeated call also wakes a
  // resting loop.
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->activeConsumers_.insert(std::string(kBackgroundConsumer));
    self->startLoopIfNeeded();
  });
}

// Suspensions are not cleared: a loop wanted again after this still waits for the last resume.
asio::awaitable<void> HostThumbnailManager::stopAll() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->activeConsumers_.clear();
    self->abandonLoop();
    self->cache_.clear();
    self->resting_ = false;
  });
}

asio::awaitable<void> HostThumbnailManager::addConsumer(std::string consumer) {
  return runOnStrand(strand_, [self = shared_from_this(), consumer = std::move(consumer)] {
    // Names are held once and not counted: two adds of the same name are undone by one remove.
    if (self->activeConsumers_.insert(consumer).second) self->startLoopIfNeeded();
  });
}

asio::awaitable<void> HostThumbnailManager::removeConsumer(std::string consumer) {
  return runOnStrand(strand_, [self = shared_from_this(), consumer = std::move(consumer)] {
    // An unknown name, or another consumer still registered, leaves the loop and the cache as they
    // are.
    if (self->activeConsumers_.erase(consumer) == 0 || !self->activeConsumers_.empty()) return;
    self->abandonLoop();
    self->cache_.clear();
  });
}

asio::awaitable<void> HostThumbnailManager::suspend(std::string consumer) {
  return runOnStrand(strand_, [self = shared_from_this(), consumer = std::move(consumer)] {
    // The cache stays, so readers go on seeing the last thumbnails.
    if (self->suspensionConsumers_.insert(consumer).second) self->abandonLoop();
  });
}

asio::awaitable<void> HostThumbnailManager::resume(std::string consumer) {
  return runOnStrand(strand_, [self = shared_from_this(), consumer = std::move(consumer)] {
    // With suspensions a and b held, resume(a) changes nothing and resume(b) starts the loop,
    // provided a consumer is registered.
    if (self->suspensionConsumers_.erase(consumer) == 0 || !self->suspensionConsumers_.empty()) return;
    self->startLoopIfNeeded();
  });
}

// The cache.

asio::awaitable<std::optional<JPEGData>> HostThumbnailManager::thumbnailData(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)]() -> std::optional<JPEGData> {
    // Must precede the lookup: waking a resting loop drops outdated entries, so the reader gets
    // nothing rather than an old picture.
    self->noteRead();
    auto found = self->cache_.find(udid);
    if (found == self->cache_.end()) return std::nullopt;
    return found->second.thumbnail.data;
  });
}

asio::awaitable<std::optional<CachedThumbnail>> HostThumbnailManager::cachedThumbnail(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)]() -> std::optional<CachedThumbnail> {
    self->noteRead();
    auto found = self->cache_.find(udid);
    if (found == self->cache_.end()) return std::nullopt;
    return found->second.thumbnail;
  });
}

// Copies the entries on the strand, so the caller holds a snapshot that later rounds do not
// change.
asio::awaitable<std::map<std::string, CachedThumbnail>> HostThumbnailManager::cachedThumbnails() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->noteRead();
    std::map<std::string, CachedThumbnail> thumbnails;
    for (const auto& [udid, entry] : self->cache_) thumbnails.emplace(udid, entry.thumbnail);
    return thumbnails;
  });
}

asio::awaitable<bool> HostThumbnailManager::isLoopRunning() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->loop_.running(); });
}

asio::awaitable<bool> HostThumbnailManager::isResting() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->resting_; });
}

asio::awaitable<std::uint64_t> HostThumbnailManager::loopGeneration() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->loopGeneration_; });
}

// Merges a round into the cache. With A, B and C cached and keeping {A, B}, C is dropped, while A
// stays even if its capture failed. A refresh of chosen simulators passes no set and evicts
// nothing.
void HostThumbnailManager::store(const RoundResults& results, const std::optional<std::set<std::string>>& keeping) {
  if (keeping) {
    // Simulators still listed whose capture failed this time keep their last image.
    std::erase_if(cache_, [&](const auto& entry) { return !keeping->contains(entry.first); });
  }
  const Date now = wallClock_();
  // A picture of a screen that has not changed is as new as a capture made now.
  for (const auto& udid : results.unchanged) {
    // The entry may have gone while the round was capturing, so it is looked up and not created:
    // an unchanged screen brings no picture to store.
    if (auto entry = cache_.find(udid); entry != cache_.end()) entry->second.thumbnail.updatedAt = now;
  }
  for (const auto& [udid, data] : results.captured) {
    auto stamp = results.stamps.find(udid);
    cache_[udid] = Entry{.thumbnail = CachedThumbnail{data, now},
                         .stamp = stamp == results.stamps.end() ? std::nullopt : std::optional(stamp->second)};
  }
}

// Refreshing.

asio::awaitable<void> HostThumbnailManager::refresh(std::optional<std::set<std::string>> udids) {
  return callOnStrand(strand_, shared_from_this(), &HostThumbnailManager::oneOffRefresh, std::move(udids));
}

asio::awaitable<void> HostThumbnailManager::refresh(std::optional<std::set<std::string>> udids,
                                                    std::optional<std::uint64_t> generation) {
  // Without a generation the call joins the shared one-off path; with one it is a round of its
  // own, whose results are dropped if the loop has moved on.
  if (!generation) return refresh(std::move(udids));
  return callOnStrand(strand_, shared_from_this(), &HostThumbnailManager::refreshRound, std::move(udids), generation);
}

asio::awaitable<void> HostThumbnailManager::refreshThumbnails(std::optional<std::set<std::string>> udids,
                                                              std::uint64_t generation, bool force) {
  // A forced refresh ignores the generation, so its results are kept even if the loop is restarted
  // meanwhile.
  if (force) return refresh(std::move(udids));
  return refresh(std::move(udids), std::optional<std::uint64_t>(generation));
}

// Runs at most one one-off round at a time. A caller whose wish the running round covers waits for
// it and returns; the others wait and then try for a round of their own.
asio::awaitable<void> HostThumbnailManager::oneOffRefresh(std::optional<std::set<std::string>> udids) {
  auto self = shared_from_this();
  noteRead();
  // The state is judged afresh after each wait. If {A} is running while callers want {B} and {C},
  // the first to wake takes the slot and the other has to wait again.
  for (;;) {
    // While suspended a refresh does nothing: answer at once rather than
    // wait for one that started before the suspension.
    if (!suspensionConsumers_.empty()) co_return;
    if (!oneOff_) break;
    // Coverage and timer are copied before waiting, because oneOff_ is reset or replaced
    // meanwhile.
    const bool covered = covers(oneOff_->udids, udids);
    std::shared_ptr<asio::steady_timer> done = oneOff_->done;
    // Cancelling the timer is the wake-up signal; as_tuple delivers it as a result instead of an
    // exception.
    co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (covered) co_return;
  }
  // A timer that never expires serves as an event for any number of waiters.
  auto done = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  oneOff_ = OneOffRefresh{udids, done};
  try {
    co_await refreshRound(std::move(udids), std::nullopt);
  } catch (...) {
    // A refresh never fails towards its caller.
  }
  // Reached after a failure too, since waiters would otherwise hang. Nothing suspends between
  // these two lines, so a woken waiter finds the slot free or taken by another waiter.
  oneOff_.reset();
  done->cancel();
}

// One full pass: gates, lists, stamps, captures, store. No udids means all simulators; no
// generation means the results are stored whatever the loop does.
asio::awaitable<void> HostThumbnailManager::refreshRound(std::optional<std::set<std::string>> udids,
                                                         std::optional<std::uint64_t> generation) {
  auto self = shared_from_this();
  // Looked at only on entry. A suspension that comes later discards a loop round through the
  // generation check at the end.
  if (!suspensionConsumers_.empty()) co_return;
  if (shouldRefresh_) {
    bool allowed = co_await shouldRefresh_();
    if (!allowed) co_return;
  }

  auto executor = strand_;
  // Deferred operations start only when the group is awaited, so both fetches run together.
  auto targetsFetch = asio::co_spawn(executor, fetchTargets_(), asio::experimental::deferred);
  auto simulatorsFetch = asio::co_spawn(executor, simulatorsOrNone(fetchSimulators_), asio::experimental::deferred);
  // GCC12-COAWAIT: the group is built in a statement of its own.
  auto group = asio::experimental::make_parallel_group(std::move(targetsFetch), std::move(simulatorsFetch));
  // A failing target fetch cancels the simulator fetch and waits for it.
  auto [order, targetsError, targets, simulatorsError, simulators] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  (void)simulatorsError;
  // Leaving before the store keeps the whole cache. A list that is empty without an error would
  // instead evict everything in a full round.
  if (targetsError) co_return;

  if (udids) {
    std::erase_if(targets, [&](const SimulatorTargetSummary& target) { return !udids->contains(target.udid); });
  }
  std::map<std::string, SimulatorScreenInfo> screens;
  for (const auto& simulator : simulators) {
    if (simulator.screen) screens.emplace(simulator.udid, *simulator.screen);
  }
  std::optional<std::set<std::string>> keeping;
  // Taken before the loop below, which moves targets away and with them their udids.
  if (!udids) {
    keeping.emplace();
    for (const auto& target : targets) keeping->insert(target.udid);
  }
  RoundResults round;
  std::vector<SimulatorTargetSummary> capturing;
  for (auto& target : targets) {
    // GCC12-COAWAIT: the awaitable is built in a statement of its own.
    auto reading = stampOrNone(thumbnailService_.screenStamp, target.udid);
    std::optional<ScreenStamp> stamp = co_await std::move(reading);
    if (stamp) {
      auto cached = cache_.find(target.udid);
      // An entry cached without a stamp never equals a stamp just read, so its screen is captured
      // again.
      if (cached != cache_.end() && cached->second.stamp == stamp) {
        round.unchanged.insert(target.udid);
        continue;
      }
      // The stamp is read before the capture. If the screen changes in between, the older stamp is
      // stored and the next round captures again instead of missing the change.
      round.stamps.emplace(target.udid, *stamp);
    }
    capturing.push_back(std::move(target));
  }
  // With every screen unchanged no capture is made, but the store still renews their times.
  if (!capturing.empty()) {
    round.captured =
        co_await thumbnailService_.captureThumbnails(std::move(capturing), maxPixelSize_, std::move(screens));
  }

  // Nothing suspends between this check and the store, so the loop cannot be replaced in between.
  // Example: a round of generation 5 is dropped once a suspension has raised the counter to 6.
  if (generation && (*generation != loopGeneration_ || activeConsumers_.empty())) co_return;
  store(round, keeping);
}

void HostThumbnailManager::startLoopIfNeeded() {
  // Callers need not check these conditions. Returning here also leaves resting_ set, so a read
  // during a suspension does not lose the clean-up due at the next real start.
  if (activeConsumers_.empty() || loop_.running() || !suspensionConsumers_.empty()) return;
  if (std::exchange(resting_, false)) {
    // Nothing refreshed the cache while the loop rested: what the loop would
    // have replaced by now goes, so its reader gets a capture made now.
    const auto now = wallClock_();
    // With an interval of 10 s, a picture 10 s old goes and one 9 s old stays.
    std::erase_if(cache_, [&](const auto& entry) { return now - entry.second.thumbnail.updatedAt >= interval_; });
  }
  unreadRounds_ = 0;
  ++loopGeneration_;
  // The loop takes its generation now: the results of a round it finishes
  // after it was abandoned are thrown away.
  loop_.start(runLoop(loopGeneration_));
}

void HostThumbnailManager::noteRead() {
  // The reset makes the limit count consecutive unread rounds, not a total.
  unreadRounds_ = 0;
  startLoopIfNeeded();
}

bool HostThumbnailManager::restsAfterRound() {
  // With a limit of 3, the first two unread rounds return false and the third goes on. The count
  // is kept when another consumer prevents the rest, so the loop can rest after the next unread
  // round once that consumer has left.
  if (!restAfterUnreadRounds_ || ++unreadRounds_ < *restAfterUnreadRounds_) return false;
  // Any other consumer wants the pictures kept fresh whether read or not.
  if (activeConsumers_.size() != 1 || !activeConsumers_.contains(std::string(kBackgroundConsumer))) return false;
  // Tells the next start that the cache, which is kept while resting, may hold outdated pictures.
  resting_ = true;
  return true;
}

// Both steps are needed: cancelling ends only the wait between rounds, and the new generation
// voids a round still running.
void HostThumbnailManager::abandonLoop() {
  ++loopGeneration_;
  loop_.cancel();
}

// The first round starts at once, and the interval runs from the end of one round to the start of
// the next: 3 s of work and a 10 s interval give a round every 13 s.
asio::awaitable<void> HostThumbnailManager::runLoop(std::uint64_t generation) {
  auto self = shared_from_this();
  // A refresh already running is not interrupted by the loop's cancellation;
  // the generation check throws its results away.
  co_await onlyWaitsCancellable();
  for (;;) {
    try {
      co_await refreshRound(std::nullopt, generation);
    } catch (...) {
      // A refresh that failed unexpectedly is one lost round, not the end
      // of the loop.
    }
    const bool cancelled = co_await taskCancelled();
    // Cancellation is judged first, so an abandoned loop neither counts an unread round nor sets
    // resting_, which may by then concern its successor.
    if (cancelled || restsAfterRound()) break;
    // GCC12-COAWAIT: the awaitable is built in a statement of its own.
    auto sleeping = cancellableWait(sleep_(interval_));
    const bool slept = co_await std::move(sleeping);
    // An interrupted wait means the loop was abandoned, so no further round starts.
    if (!slept) break;
  }
}

}  // namespace tessaran
