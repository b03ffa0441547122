/*
 * Keeps stream records in two maps, one from id to record and one from UDID to the ids of its
 * streams. The public operations wrap their work in a closure for the strand, which owns its
 * arguments and a shared pointer to the registry, so both last until it has run. Removals all go
 * through removeNow, the one place that takes an entry out of both maps. Results are copies or
 * records moved out, so they do not change with the registry afterwards.
 */
#include "host_core/host_stream_registry.h"

#include <asio/strand.hpp>

#include "base/crypto/crypto.h"

namespace tessaran {

std::shared_ptr<HostStreamRegistry> HostStreamRegistry::create(asio::any_io_executor executor, WallNow wallClock) {
  return std::shared_ptr<HostStreamRegistry>(new HostStreamRegistry(std::move(executor), std::move(wallClock)));
}

HostStreamRegistry::HostStreamRegistry(asio::any_io_executor executor, WallNow wallClock)
    : strand_(asio::make_strand(std::move(executor))), wallClock_(std::move(wallClock)) {}

// The id must not refer to the map's own key, because it is still needed for the second map after
// the entry is erased. An unknown id changes nothing and gives an empty result.
std::optional<HostStreamRegistry::Stream> HostStreamRegistry::removeNow(const std::string& id) {
  auto it = streamsByID_.find(id);
  if (it == streamsByID_.end()) return std::nullopt;
  // Moved out before the erase destroys the entry; its udid then finds the set to update.
  Stream stream = std::move(it->second);
  streamsByID_.erase(it);
  auto ids = streamIDsByUDID_.find(stream.udid);
  if (ids != streamIDsByUDID_.end()) {
    ids->second.erase(id);
    // Dropping the last id also drops the UDID, which activeUDIDs and viewerCounts rely on when
    // they report the keys as they are.
    if (ids->second.empty()) streamIDsByUDID_.erase(ids);
  }
  return stream;
}

// Returns what it removed in id order, the order of the map, and not in order of creation. No
// match gives an empty vector.
template <class Predicate>
std::vector<HostStreamRegistry::Stream> HostStreamRegistry::removeWhere(Predicate matches) {
  // Collect first, then remove: removing while walking would skip entries.
  std::vector<std::string> ids;
  for (const auto& [id, stream] : streamsByID_) {
    if (matches(stream)) ids.push_back(id);
  }
  std::vector<Stream> removed;
  for (const auto& id : ids) {
    if (auto stream = removeNow(id)) removed.push_back(std::move(*stream));
  }
  return removed;
}

asio::awaitable<HostStreamRegistry::Stream> HostStreamRegistry::registerStream(std::string udid, std::string mode,
                                                                               std::string deviceToken) {
  // Equal arguments do not replace an earlier stream: each call makes a new id and so a new entry.
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid), mode = std::move(mode),
                               deviceToken = std::move(deviceToken)] {
    Stream stream{crypto::randomUUID(), udid, mode, self->wallClock_(), deviceToken};
    self->streamsByID_[stream.id] = stream;
    // The first stream of a UDID creates its set here. Two streams for one UDID give viewerCount
    // 2; removing one leaves 1, and removing the other takes the key away.
    self->streamIDsByUDID_[udid].insert(stream.id);
    return stream;
  });
}

asio::awaitable<std::vector<HostStreamRegistry::Stream>> HostStreamRegistry::removeStreams(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    // Capturing by reference is fine here, since removeWhere has finished with the predicate
    // before this closure returns.
    return self->removeWhere([&](const Stream& stream) { return stream.udid == udid; });
  });
}

asio::awaitable<std::vector<HostStreamRegistry::Stream>> HostStreamRegistry::removeStreamsOfDevice(
    std::string deviceToken) {
  return runOnStrand(strand_, [self = shared_from_this(), deviceToken = std::move(deviceToken)] {
    return self->removeWhere([&](const Stream& stream) { return stream.deviceToken == deviceToken; });
  });
}

asio::awaitable<std::vector<HostStreamRegistry::Stream>> HostStreamRegistry::removeStreams(std::string udid,
                                                                                          std::string deviceToken) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid), deviceToken = std::move(deviceToken)] {
    // Both must match, so other owners' streams of the same simulator stay, as do this owner's
    // streams of other simulators.
    return self->removeWhere(
        [&](const Stream& stream) { return stream.udid == udid && stream.deviceToken == deviceToken; });
  });
}

asio::awaitable<std::optional<HostStreamRegistry::Stream>> HostStreamRegistry::removeStream(std::string id) {
  return runOnStrand(strand_, [self = shared_from_this(), id = std::move(id)] { return self->removeNow(id); });
}

asio::awaitable<bool> HostStreamRegistry::unregister(std::string id) {
  // When two callers race with the same id, the strand runs them one after the other and just the
  // first gets true.
  return runOnStrand(strand_,
                     [self = shared_from_this(), id = std::move(id)] { return self->removeNow(id).has_value(); });
}

asio::awaitable<std::optional<HostStreamRegistry::Stream>> HostStreamRegistry::stream(std::string id) {
  return runOnStrand(strand_, [self = shared_from_this(), id = std::move(id)]() -> std::optional<Stream> {
    auto it = self->streamsByID_.find(id);
    if (it == self->streamsByID_.end()) return std::nullopt;
    return it->second;
  });
}

asio::awaitable<std::vector<HostStreamRegistry::Stream>> HostStreamRegistry::allStreams() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    std::vector<Stream> streams;
    for (const auto& [id, stream] : self->streamsByID_) streams.push_back(stream);
    return streams;
  });
}

asio::awaitable<std::set<std::string>> HostStreamRegistry::activeUDIDs() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    std::set<std::string> udids;
    // The keys alone suffice, because a UDID without streams has no entry.
    for (const auto& [udid, ids] : self->streamIDsByUDID_) udids.insert(udid);
    return udids;
  });
}

asio::awaitable<std::size_t> HostStreamRegistry::viewerCount(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)]() -> std::size_t {
    auto it = self->streamIDsByUDID_.find(udid);
    // Uses find and not operator[], which would add an empty set for an unknown UDID.
    return it == self->streamIDsByUDID_.end() ? 0 : it->second.size();
  });
}

asio::awaitable<std::map<std::string, std::size_t>> HostStreamRegistry::viewerCounts() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    std::map<std::string, std::size_t> counts;
    // A UDID without streams is absent from the result, not listed with 0.
    for (const auto& [udid, ids] : self->streamIDsByUDID_) counts.emplace(udid, ids.size());
    return counts;
  });
}

}  // namespace tessaran
