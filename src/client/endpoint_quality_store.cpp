/*
 * Keeps statistics per endpoint in memory, turns them into a ranking or a single ready choice, and
 * saves them as JSON. The awaitable operations hand a closure to the strand, so entries_,
 * hotPreferences_ and loaded_ need no lock. Recording, ranking and the sticky choice call
 * loadIfNeeded before they touch entries_, because a load replaces that map whole. A recording
 * then updates an entry per result and ends in persist, while ranked and sticky may prune memory
 * but leave the file alone. Records from disk pass through apply and sanitized before they can
 * influence a decision.
 */
#include "client/endpoint_quality_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "client/client_store_file.h"

namespace tessaran {
namespace {

// The score is on the scale of milliseconds, lower being better, so these weights trade directly
// against latency: one place further back in the caller's list costs as much as 25 ms.
constexpr double kRankPositionScore = 25;
constexpr double kAssumedLatencyMs = 850;
constexpr double kConsecutiveFailurePenalty = 250;
constexpr double kFailurePenalty = 20;
// Charged on top of kFailurePenalty, since a time-out raises both counters: a timed-out failure
// adds 20 + 60 = 80, and 250 more while it belongs to the current run of failures.
constexpr double kTimeoutPenalty = 60;
constexpr double kSuccessBonus = 30;
constexpr std::int64_t kMaxRewardedSuccesses = 12;
constexpr double kOpenBreakerPenalty = 4000;
constexpr double kTailnetDNSBonus = 40;

// Zero, negative, infinite and NaN values are refused; NaN fails the first comparison. One such
// sample would otherwise spoil the moving average for good.
bool isUsableLatency(double latency) { return latency > 0 && std::isfinite(latency); }

void applyLatency(EndpointQualityStore::Entry& entry, double latency) {
  if (!isUsableLatency(latency)) return;
  // The first sample becomes the average as it stands. After that, an average of 100 and a sample
  // of 200 give 0.65 * 100 + 0.35 * 200 = 135.
  entry.ewmaLatencyMs = entry.ewmaLatencyMs
                            ? (1 - EndpointQualityStore::ewmaWeight) * *entry.ewmaLatencyMs +
                                  EndpointQualityStore::ewmaWeight * latency
                            : latency;
}

// Counters saturate rather than wrap; the largest value is out of reach in practice.
void saturatingIncrement(std::int64_t& count) {
  if (count < std::numeric_limits<std::int64_t>::max()) ++count;
}

// Returns a copy, so the result stays valid when the map is pruned or changed afterwards.
template <class Key, class Value>
std::optional<Value> lookup(const std::map<Key, Value>& map, const Key& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Removes the items beyond `limit` with the earliest dates; equal dates by
// the key's text form.
template <class Key, class Value, class DateOf>
void trimToLimit(std::map<Key, Value>& map, std::int64_t limit, DateOf dateOf) {
  // The subtraction is done in signed arithmetic, so a map below its limit gives a negative excess
  // and not a huge one. With 10003 items and a limit of 10000, excess is 3.
  const auto excess = static_cast<std::int64_t>(map.size()) - limit;
  if (excess <= 0) return;
  // The keys are copied, so that erasing an item does not destroy the key that a later step still
  // needs.
  std::vector<std::tuple<Date, std::string, Key>> order;
  order.reserve(map.size());
  for (const auto& [key, value] : map) order.emplace_back(dateOf(value), key.text(), key);
  // Just the first `excess` places have to be in order, which spares sorting the whole map to drop
  // a few items.
  std::partial_sort(order.begin(), order.begin() + excess, order.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (std::int64_t i = 0; i < excess; ++i) map.erase(std::get<2>(order[static_cast<std::size_t>(i)]));
}

double secondsOr(const std::optional<Date>& date, double absent) {
  return date ? secondsSinceReferenceDate(*date) : absent;
}

}  // namespace

// The defaulted comparison used by the map looks at the endpoint key before the path class, so map
// order and text order differ. The text serves for ordering, not for identity.
std::string EndpointQualityStore::StorageKey::text() const {
  return hostID + "|" + std::string(rawValue(pathClass)) + "|" + endpointKey;
}

std::string EndpointQualityStore::PreferenceKey::text() const {
  return hostID + "|" + std::string(rawValue(pathClass));
}

EndpointQualityStore::Entry EndpointQualityStore::Entry::decode(const json::JsonReader& reader) {
  // A missing date key stays an empty optional, the counterpart of encode leaving the key out.
  // Values are taken as stored here; sanitized puts them in range later.
  auto date = [&](std::string_view key) -> std::optional<Date> {
    if (auto seconds = reader.optional<double>(key)) return dateFromStored(*seconds);
    return std::nullopt;
  };
  Entry entry;
  entry.successCount = reader.get<std::int64_t>("successCount");
  entry.failureCount = reader.get<std::int64_t>("failureCount");
  entry.timeoutCount = reader.get<std::int64_t>("timeoutCount");
  entry.consecutiveFailures = reader.get<std::int64_t>("consecutiveFailures");
  entry.ewmaLatencyMs = reader.optional<double>("ewmaLatencyMs");
  entry.lastSuccessAt = date("lastSuccessAt");
  entry.lastFailureAt = date("lastFailureAt");
  entry.breakerUntil = date("breakerUntil");
  entry.updatedAt = dateFromStored(reader.get<double>("updatedAt"));
  return entry;
}

void EndpointQualityStore::Entry::encode(json::JsonWriter& writer) const {
  auto setDate = [&](std::string_view key, const std::optional<Date>& date) {
    if (date) writer.set(key, storedDate(*date));
  };
  writer.set("successCount", successCount);
  writer.set("failureCount", failureCount);
  writer.set("timeoutCount", timeoutCount);
  writer.set("consecutiveFailures", consecutiveFailures);
  writer.set("ewmaLatencyMs", ewmaLatencyMs);
  setDate("lastSuccessAt", lastSuccessAt);
  setDate("lastFailureAt", lastFailureAt);
  setDate("breakerUntil", breakerUntil);
  writer.set("updatedAt", storedDate(updatedAt));
}

EndpointQualityStore::PersistedEntry EndpointQualityStore::PersistedEntry::decode(const json::JsonReader& reader) {
  return PersistedEntry{
      .hostID = reader.get<std::string>("hostID"),
      .endpointKey = reader.get<std::string>("endpointKey"),
      .pathClass = reader.get<std::string>("pathClass"),
      .entry = reader.get<Entry>("entry"),
  };
}

void EndpointQualityStore::PersistedEntry::encode(json::JsonWriter& writer) const {
  writer.set("hostID", hostID);
  writer.set("endpointKey", endpointKey);
  writer.set("pathClass", pathClass);
  writer.set("entry", entry);
}

EndpointQualityStore::Snapshot EndpointQualityStore::Snapshot::decode(const json::JsonReader& reader) {
  return Snapshot{.version = reader.get<std::int64_t>("version"),
                  .entries = reader.get<std::vector<PersistedEntry>>("entries")};
}

void EndpointQualityStore::Snapshot::encode(json::JsonWriter& writer) const {
  writer.set("version", version);
  writer.set("entries", entries);
}

std::shared_ptr<EndpointQualityStore> EndpointQualityStore::create(asio::any_io_executor executor,
                                                                   std::filesystem::path fileURL, WallNow now) {
  // The constructor is private, so std::make_shared could not call it. The object has to be owned
  // by a shared_ptr because the operations call shared_from_this.
  return std::shared_ptr<EndpointQualityStore>(
      new EndpointQualityStore(std::move(executor), std::move(fileURL), std::move(now)));
}

EndpointQualityStore::EndpointQualityStore(asio::any_io_executor executor, std::filesystem::path fileURL, WallNow now)
    : strand_(asio::make_strand(std::move(executor))),
      file_(std::make_unique<ClientStoreFile>(std::move(fileURL), "endpoint_quality", ':')),
      now_(std::move(now)) {}

// Defaulted here and not in the header, where ClientStoreFile is only declared: destroying the
// unique_ptr needs the complete type.
EndpointQualityStore::~EndpointQualityStore() = default;

const std::filesystem::path& EndpointQualityStore::fileURL() const noexcept { return file_->path(); }

// ---- Recording

asio::awaitable<void> EndpointQualityStore::recordAttemptSuccess(HostEndpointCandidate candidate, std::string hostID,
                                                                 EndpointPathClass pathClass, double latencyMs) {
  // The closure owns its arguments and a shared pointer to the store, so both outlive the caller's
  // references while the work waits for the strand.
  return runOnStrand(strand_, [self = shared_from_this(), candidate = std::move(candidate), hostID = std::move(hostID),
                               pathClass, latencyMs] {
    // Must come before the recording: apply assigns entries_ as a whole, and a result recorded
    // earlier would be lost.
    self->loadIfNeeded();
    // The clock is read once, so the entry, the hot preference and the pruning all work from the
    // same instant.
    const Date now = self->now_();
    self->recordSuccess(StorageKey{hostID, candidate.key, pathClass}, now, latencyMs);
    self->prefer(hostID, pathClass, candidate.key, now);
    self->trimEntries();
    self->trimHotPreferences();
    self->persist(now);
  });
}

asio::awaitable<void> EndpointQualityStore::recordAttemptFailure(HostEndpointCandidate candidate, std::string hostID,
                                                                 EndpointPathClass pathClass, bool timedOut,
                                                                 std::optional<double> latencyMs) {
  return runOnStrand(strand_, [self = shared_from_this(), candidate = std::move(candidate), hostID = std::move(hostID),
                               pathClass, timedOut, latencyMs] {
    // As with a success, the load has to precede the change to entries_.
    self->loadIfNeeded();
    const Date now = self->now_();
    // A hot preference for the failing endpoint stays until it expires; the
    // sticky choice refuses the endpoint meanwhile.
    self->recordFailure(StorageKey{hostID, candidate.key, pathClass}, now, timedOut, latencyMs);
    self->trimEntries();
    self->persist(now);
  });
}

asio::awaitable<void> EndpointQualityStore::recordRace(std::vector<EndpointProbeObservation> observations,
                                                       std::string hostID, EndpointPathClass pathClass) {
  return runOnStrand(strand_, [self = shared_from_this(), observations = std::move(observations),
                               hostID = std::move(hostID), pathClass] {
    if (observations.empty()) return;
    self->loadIfNeeded();
    const Date now = self->now_();
    bool preferred = false;
    for (const auto& observation : observations) {
      const StorageKey key{hostID, observation.key, pathClass};
      if (!observation.succeeded) {
        // A failed probe may carry a latency too, and a usable one moves the average just as a
        // success does.
        self->recordFailure(key, now, observation.timedOut, observation.latencyMs);
        continue;
      }
      self->recordSuccess(key, now, observation.latencyMs);
      // Observations come in the order the probes finished: the first
      // success is the race's winner.
      if (!preferred) {
        self->prefer(hostID, pathClass, observation.key, now);
        preferred = true;
      }
    }
    // Entries for other hosts and path classes are pruned here as well, not just those of this
    // race.
    self->dropStaleEntries(now);
    self->trimEntries();
    self->trimHotPreferences();
    self->persist(now);
  });
}

void EndpointQualityStore::recordSuccess(const StorageKey& key, Date now, double latencyMs) {
  // operator[] creates a zeroed entry for an endpoint seen for the first time; recordFailure
  // relies on the same.
  Entry& entry = entries_[key];
  saturatingIncrement(entry.successCount);
  // Ends the run of failures but leaves failureCount and timeoutCount alone, so old failures go on
  // costing points in ranked. The breaker is cleared below along with the run, since it must not
  // outlast it.
  entry.consecutiveFailures = 0;
  entry.lastSuccessAt = now;
  entry.updatedAt = now;
  entry.breakerUntil.reset();
  applyLatency(entry, latencyMs);
}

void EndpointQualityStore::recordFailure(const StorageKey& key, Date now, bool timedOut,
                                         std::optional<double> latencyMs) {
  Entry& entry = entries_[key];
  saturatingIncrement(entry.failureCount);
  // Counted in addition to the failure, which keeps timeoutCount at or below failureCount, the
  // bound that sanitized enforces on loaded data.
  if (timedOut) saturatingIncrement(entry.timeoutCount);
  saturatingIncrement(entry.consecutiveFailures);
  entry.lastFailureAt = now;
  entry.updatedAt = now;
  if (latencyMs) applyLatency(entry, *latencyMs);
  // One failure opens no breaker. The cap is 20 / 5 = 4 steps, so runs of 2, 3, 4 and 5 failures
  // give 5, 10, 15 and 20 s, and longer runs stay at 20 s. The time counts from the latest
  // failure, so each further one moves the end.
  if (entry.consecutiveFailures >= 2) {
    // The step count is capped first, so that a long run of failures cannot overflow.
    const std::int64_t steps =
        std::min<std::int64_t>(entry.consecutiveFailures - 1, breakerMaxCooldown / breakerBaseCooldown);
    entry.breakerUntil = now + breakerBaseCooldown * steps;
  }
}

void EndpointQualityStore::prefer(const std::string& hostID, EndpointPathClass pathClass,
                                  const std::string& endpointKey, Date now) {
  // Replaces an earlier preference for the same host and path class, whichever endpoint it named;
  // repeated successes on one endpoint thus keep extending its 15 s.
  hotPreferences_[PreferenceKey{hostID, pathClass}] =
      HotPreference{.endpointKey = endpointKey, .expiresAt = now + hotPreferenceTTL};
  trimHotPreferences();
}

// ---- Bounds

void EndpointQualityStore::dropStaleEntries(Date now) {
  const Date oldest = now - staleAge;
  // Both ends of the window are kept: exactly one day old stays, as does exactly `now`. Entries
  // dated after `now` go too, so setting the system clock back discards what was recorded under
  // the later time.
  std::erase_if(entries_, [&](const auto& item) { return item.second.updatedAt < oldest || item.second.updatedAt > now; });
}

void EndpointQualityStore::dropExpiredHotPreferences(Date now) {
  // An item that expires exactly at `now` stays, matching the `>= now` test in sticky.
  std::erase_if(hotPreferences_, [&](const auto& item) { return item.second.expiresAt < now; });
}

void EndpointQualityStore::trimEntries() {
  // The least recently updated go first.
  trimToLimit(entries_, maxEntries, [](const Entry& entry) { return entry.updatedAt; });
}

void EndpointQualityStore::trimHotPreferences() {
  // Those that expire soonest go first.
  trimToLimit(hotPreferences_, maxHotPreferences, [](const HotPreference& preference) { return preference.expiresAt; });
}

// ---- Ranking and the sticky choice

asio::awaitable<std::vector<HostEndpointCandidate>> EndpointQualityStore::rankCandidates(
    std::vector<HostEndpointCandidate> candidates, std::string hostID, EndpointPathClass pathClass) {
  return runOnStrand(strand_, [self = shared_from_this(), candidates = std::move(candidates), hostID = std::move(hostID),
                               pathClass]() mutable { return self->ranked(std::move(candidates), hostID, pathClass); });
}

std::vector<HostEndpointCandidate> EndpointQualityStore::ranked(std::vector<HostEndpointCandidate> candidates,
                                                                const std::string& hostID,
                                                                EndpointPathClass pathClass) {
  // With nothing to order, the call returns before it reads the file or the clock.
  if (candidates.size() < 2) return candidates;
  loadIfNeeded();
  const Date now = now_();
  dropStaleEntries(now);

  std::vector<std::pair<double, std::size_t>> scores;
  scores.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double position = kRankPositionScore * static_cast<double>(i);
    const auto entry = lookup(entries_, StorageKey{hostID, candidates[i].key, pathClass});
    // An endpoint without a record is scored by position alone, with no assumed latency. At index
    // 2 it gets 50 and so goes ahead of a recorded one at index 0 with 100 ms and one success,
    // which gets 100 - 30 = 70.
    if (!entry) {
      scores.emplace_back(position, i);
      continue;
    }
    const double latency = entry->ewmaLatencyMs.value_or(kAssumedLatencyMs);
    // An open breaker pushes a candidate back but does not remove it: the result holds every
    // candidate given, even if all breakers are open.
    const double breaker = entry->breakerUntil && *entry->breakerUntil > now ? kOpenBreakerPenalty : 0;
    // The bonus stops growing at 12 successes, or 360 points, so a long good history cannot
    // outweigh new failures without limit.
    const double successes = entry->successCount <= kMaxRewardedSuccesses
                                 ? kSuccessBonus * static_cast<double>(entry->successCount)
                                 : kSuccessBonus * static_cast<double>(kMaxRewardedSuccesses);
    const double tailnetDNS = candidates[i].isTailnetDNS ? kTailnetDNSBonus : 0;
    // Evaluated in exactly this grouping, so that equal inputs give equal scores.
    const double penalties = (kConsecutiveFailurePenalty * static_cast<double>(entry->consecutiveFailures) +
                              kFailurePenalty * static_cast<double>(entry->failureCount)) +
                             kTimeoutPenalty * static_cast<double>(entry->timeoutCount);
    // For index 2, an average of 120 ms, 3 successes and 1 past failure with no current run, the
    // score is 50 + 120 + 20 - 90 = 100. Scores may be negative.
    scores.emplace_back(breaker + ((position + latency) + penalties) - successes - tailnetDNS, i);
  }
  // Lowest score first, equal scores by endpoint key; candidates equal in both keep their given
  // order. The comparison reads `candidates` through the indices, so the moves out of it must wait
  // until the sort is done.
  std::stable_sort(scores.begin(), scores.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return candidates[a.second].key < candidates[b.second].key;
  });
  std::vector<HostEndpointCandidate> result;
  result.reserve(candidates.size());
  for (const auto& [score, index] : scores) result.push_back(std::move(candidates[index]));
  return result;
}

asio::awaitable<std::optional<HostEndpointCandidate>> EndpointQualityStore::stickyCandidate(
    std::vector<HostEndpointCandidate> candidates, std::string hostID, EndpointPathClass pathClass,
    std::chrono::nanoseconds maxAge) {
  return runOnStrand(strand_, [self = shared_from_this(), candidates = std::move(candidates), hostID = std::move(hostID),
                               pathClass, maxAge] { return self->sticky(candidates, hostID, pathClass, maxAge); });
}

std::optional<HostEndpointCandidate> EndpointQualityStore::sticky(const std::vector<HostEndpointCandidate>& candidates,
                                                                  const std::string& hostID,
                                                                  EndpointPathClass pathClass,
                                                                  std::chrono::nanoseconds maxAge) {
  if (candidates.empty()) return std::nullopt;
  loadIfNeeded();
  const Date now = now_();
  dropExpiredHotPreferences(now);
  trimHotPreferences();
  const Date cutoff = now - std::chrono::duration_cast<Date::duration>(maxAge);

  // The conditions for use without a race: a success no older than the cutoff, no failure since,
  // and no open breaker. A single failure is enough to disqualify an endpoint here, although the
  // breaker opens only at the second.
  auto eligibleEntry = [&](const HostEndpointCandidate& candidate) -> std::optional<Entry> {
    auto entry = lookup(entries_, StorageKey{hostID, candidate.key, pathClass});
    if (!entry || !entry->lastSuccessAt || *entry->lastSuccessAt < cutoff) return std::nullopt;
    if (entry->consecutiveFailures != 0) return std::nullopt;
    if (entry->breakerUntil && *entry->breakerUntil > now) return std::nullopt;
    return entry;
  };

  // The hot preference wins without comparing latencies, even if another candidate is faster. If
  // its endpoint is not among the candidates or is not eligible, the choice falls through to the
  // scan below.
  if (auto preference = lookup(hotPreferences_, PreferenceKey{hostID, pathClass}); preference && preference->expiresAt >= now) {
    auto preferred = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const auto& candidate) { return candidate.key == preference->endpointKey; });
    if (preferred != candidates.end() && eligibleEntry(*preferred)) return *preferred;
  }

  std::optional<HostEndpointCandidate> choice;
  double choiceLatency = 0;
  for (const auto& candidate : candidates) {
    const auto entry = eligibleEntry(candidate);
    if (!entry) continue;
    // An eligible endpoint with no usable sample competes as if it took 850 ms, so it loses to a
    // measured 300 ms but beats a measured 900 ms.
    const double latency = entry->ewmaLatencyMs.value_or(kAssumedLatencyMs);
    // Only a strictly lower latency replaces the earlier choice.
    if (!choice || latency < choiceLatency) {
      choice = candidate;
      choiceLatency = latency;
    }
  }
  return choice;
}

// ---- Inspection

asio::awaitable<std::optional<EndpointQualityStore::Entry>> EndpointQualityStore::entry(StorageKey key) {
  return runOnStrand(strand_, [self = shared_from_this(), key = std::move(key)] { return lookup(self->entries_, key); });
}

asio::awaitable<std::optional<EndpointQualityStore::HotPreference>> EndpointQualityStore::hotPreference(
    PreferenceKey key) {
  return runOnStrand(strand_,
                     [self = shared_from_this(), key = std::move(key)] { return lookup(self->hotPreferences_, key); });
}

asio::awaitable<std::size_t> EndpointQualityStore::entryCount() {
  // Counts entries as they are held, including stale ones that no operation has pruned yet.
  return runOnStrand(strand_, [self = shared_from_this()] { return self->entries_.size(); });
}

// ---- The file

void EndpointQualityStore::loadIfNeeded() {
  if (loaded_) return;
  loaded_ = true;  // whatever happens below, the file is read at most once
  auto snapshot = file_->load<Snapshot>();
  // A load that yields nothing leaves the store empty but working, and later calls do not try
  // again.
  if (!snapshot) return;
  apply(snapshot->entries, now_());
}

void EndpointQualityStore::apply(const std::vector<PersistedEntry>& elements, Date now) {
  // Built apart from entries_, so that duplicates are settled among the loaded records before they
  // replace the map.
  std::map<StorageKey, Entry> merged;
  for (const auto& element : elements) {
    if (element.hostID.empty() || element.endpointKey.empty()) continue;
    // Records dated in the future are dropped, not repaired.
    if (element.entry.updatedAt > now) continue;
    // Several unrecognised texts fall together on `unknown`, so records that were distinct in the
    // file can end up with one key and meet in the duplicate check below.
    const auto pathClass = fromRaw<EndpointPathClass>(element.pathClass).value_or(EndpointPathClass::unknown);
    // Repaired before the comparison, so that duplicates are judged by corrected values; a breaker
    // that has already run out, for instance, no longer counts against its record.
    Entry entry = sanitized(element.entry, now);
    auto [position, inserted] = merged.try_emplace(StorageKey{element.hostID, element.endpointKey, pathClass}, entry);
    if (inserted) continue;
    const Entry& old = position->second;
    // One record wins whole; counts are not added up. The later update wins, isPreferred settles
    // equal times, and on a full tie the record that came first in the file stays.
    if (entry.updatedAt > old.updatedAt || (entry.updatedAt == old.updatedAt && isPreferred(entry, old))) {
      position->second = entry;
    }
  }
  entries_ = std::move(merged);
  dropStaleEntries(now);
  trimEntries();
  dropExpiredHotPreferences(now);
  trimHotPreferences();
}

EndpointQualityStore::Entry EndpointQualityStore::sanitized(Entry entry, Date now) {
  // failureCount is repaired before the two counters it bounds, and raising it to at least 0 also
  // gives std::clamp a valid range. With failureCount 3, a timeoutCount of 7 becomes 3 and a
  // consecutiveFailures of -1 becomes 0.
  entry.successCount = std::max<std::int64_t>(entry.successCount, 0);
  entry.failureCount = std::max<std::int64_t>(entry.failureCount, 0);
  entry.timeoutCount = std::clamp<std::int64_t>(entry.timeoutCount, 0, entry.failureCount);
  entry.consecutiveFailures = std::clamp<std::int64_t>(entry.consecutiveFailures, 0, entry.failureCount);
  if (entry.ewmaLatencyMs && !isUsableLatency(*entry.ewmaLatencyMs)) entry.ewmaLatencyMs.reset();
  if (entry.lastSuccessAt && *entry.lastSuccessAt > now) entry.lastSuccessAt = now;
  if (entry.lastFailureAt && *entry.lastFailureAt > now) entry.lastFailureAt = now;
  // apply has already dropped records dated in the future, so this branch matters to direct
  // callers of sanitized.
  if (entry.updatedAt > now) {
    entry.updatedAt = now;
  } else if (entry.updatedAt <= kDistantPast) {
    // Rebuilds a missing update time from the later of the two event dates, which were limited to
    // `now` above and so cannot put it in the future. With neither date it stays at kDistantPast.
    entry.updatedAt = std::max(entry.lastSuccessAt.value_or(kDistantPast), entry.lastFailureAt.value_or(kDistantPast));
  }
  // Tests the clamped counter, so it has to follow the repair above: a record with failureCount 0
  // and consecutiveFailures 5 has no run left and loses its breaker.
  if (entry.consecutiveFailures == 0) {
    entry.breakerUntil.reset();
  } else if (entry.breakerUntil) {
    // No breaker can last beyond the longest cooldown from now, so a stored end an hour ahead is
    // cut to 20 s; one already past is removed.
    const Date longest = now + breakerMaxCooldown;
    if (*entry.breakerUntil <= now) {
      entry.breakerUntil.reset();
    } else if (*entry.breakerUntil > longest) {
      entry.breakerUntil = longest;
    }
  }
  return entry;
}

// Compares field by field, the healthier record first; a field counts only when those before it
// are equal. With equal breakers and runs, 2 failures at 500 ms beats 3 failures at 40 ms, because
// latency is looked at later.
bool EndpointQualityStore::isPreferred(const Entry& a, const Entry& b) {
  if (a.breakerUntil.has_value() != b.breakerUntil.has_value()) return !a.breakerUntil.has_value();
  if (a.consecutiveFailures != b.consecutiveFailures) return a.consecutiveFailures < b.consecutiveFailures;
  if (a.failureCount != b.failureCount) return a.failureCount < b.failureCount;
  if (a.timeoutCount != b.timeoutCount) return a.timeoutCount < b.timeoutCount;
  const double latencyA = a.ewmaLatencyMs.value_or(kAssumedLatencyMs);
  const double latencyB = b.ewmaLatencyMs.value_or(kAssumedLatencyMs);
  if (latencyA != latencyB) return latencyA < latencyB;
  if (a.successCount != b.successCount) return a.successCount > b.successCount;
  // An absent date sorts before (success) or after (failure) every real one.
  constexpr double kNeverSucceeded = std::numeric_limits<double>::min();
  constexpr double kNeverFailed = std::numeric_limits<double>::max();
  const double successA = secondsOr(a.lastSuccessAt, kNeverSucceeded);
  const double successB = secondsOr(b.lastSuccessAt, kNeverSucceeded);
  if (successA != successB) return successA > successB;
  const double failureA = secondsOr(a.lastFailureAt, kNeverFailed);
  const double failureB = secondsOr(b.lastFailureAt, kNeverFailed);
  if (failureA != failureB) return failureA < failureB;
  return false;
}

void EndpointQualityStore::persist(Date now) {
  // Prunes again whatever the caller has trimmed, so that what is written respects the age and
  // size bounds. Hot preferences are pruned in memory but do not enter the snapshot.
  dropStaleEntries(now);
  trimEntries();
  dropExpiredHotPreferences(now);
  trimHotPreferences();

  // Builds each key text once instead of at every comparison. The pointers refer to items inside
  // entries_, so the map must not change between here and the end of the copying loop.
  std::vector<std::pair<std::string, const std::pair<const StorageKey, Entry>*>> sorted;
  sorted.reserve(entries_.size());
  for (const auto& item : entries_) sorted.emplace_back(item.first.text(), &item);
  // Sorting by text makes the order of the file independent of the map's own key order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Snapshot snapshot;
  snapshot.entries.reserve(sorted.size());
  for (const auto& [text, item] : sorted) {
    snapshot.entries.push_back(PersistedEntry{.hostID = item->first.hostID,
                                              .endpointKey = item->first.endpointKey,
                                              .pathClass = std::string(rawValue(item->first.pathClass)),
                                              .entry = item->second});
  }
  file_->write(snapshot);
}

}  // namespace tessaran
