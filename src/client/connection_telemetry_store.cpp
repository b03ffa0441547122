/*
 * Keeps connection counters in memory, saves them after each recorded event and derives a read-out
 * from them. A record method packs its change into a closure over State; record runs it on the
 * strand through applyNow, which loads, changes, stamps and persists in that order. State holds
 * the raw totals and latency samples that go to the file, while Snapshot holds the mean and
 * medians computed from them. The loaded state passes through sanitized first, so the later code
 * can rely on positive buckets and capped maps. The strand is what guards state_ and loaded_, so
 * the private helpers must run on it.
 */
#include "client/connection_telemetry_store.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "client/client_store_file.h"

namespace tessaran {
namespace {

using Counts = std::map<std::string, std::int64_t>;
using Samples = std::map<std::string, std::vector<double>>;

// NaN fails the first comparison and infinity the second test, so neither can reach a total or a
// median.
bool isUsableSample(double value) { return value > 0 && std::isfinite(value); }

// Counters saturate rather than wrap; the largest value is out of reach in practice.
std::int64_t plus(std::int64_t count, std::int64_t amount) {
  // The limit is lowered by the amount instead of raising the count, so the test itself cannot
  // overflow. At one below the maximum, adding 1 gives the maximum; adding 1 again stays there.
  if (amount > 0 && count > std::numeric_limits<std::int64_t>::max() - amount) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return count + amount;
}

void increment(std::int64_t& count) { count = plus(count, 1); }

// Adds with saturation, so a file with several huge buckets cannot overflow the sum. Callers have
// dropped non-positive buckets beforehand.
std::int64_t sumOf(const Counts& counts) {
  std::int64_t sum = 0;
  for (const auto& [key, count] : counts) sum = plus(sum, count);
  return sum;
}

// A template because the same kept set has to prune both the count maps and the latency sample
// map.
template <class Map>
void keepOnly(Map& map, const std::set<std::string>& kept) {
  std::erase_if(map, [&](const auto& entry) { return !kept.contains(entry.first); });
}

std::set<std::string> topKeySet(const Counts& counts, std::int64_t limit) {
  const auto keys = topKeys(counts, limit);
  return std::set<std::string>(keys.begin(), keys.end());
}

// Does nothing up to and including the limit, so the ranking is computed only when a bucket must
// go.
void trimCounts(Counts& counts, std::int64_t limit) {
  if (static_cast<std::int64_t>(counts.size()) > limit) keepOnly(counts, topKeySet(counts, limit));
}

void dropNonPositive(Counts& counts) {
  std::erase_if(counts, [](const auto& entry) { return entry.second <= 0; });
}

std::int64_t nonNegative(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

// Takes a copy, since sorting the stored vector would lose the oldest-first order that trimming
// relies on. Needs at least one sample: with none, n / 2 - 1 would wrap around. For 30, 10, 20 the
// result is 20; for 10, 20, 30, 40 it is (20 + 30) * 0.5 = 25.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  if (n % 2 == 1) return samples[n / 2];
  return (samples[n / 2 - 1] + samples[n / 2]) * 0.5;
}

}  // namespace

// Ranks a copy of the entries by count and takes keys from the front. With a:2, b:5, c:2 and a
// limit of 2 the result is b, a: the tie between a and c goes to the smaller key.
std::vector<std::string> topKeys(const Counts& counts, std::int64_t limit) {
  if (limit < 1) return {};
  std::vector<std::pair<std::string, std::int64_t>> entries(counts.begin(), counts.end());
  // The map is in ascending key order already; a stable sort by count keeps it among equals.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> keys;
  for (const auto& entry : entries) {
    if (static_cast<std::int64_t>(keys.size()) == limit) break;
    keys.push_back(entry.first);
  }
  return keys;
}

// Works on a copy and leaves this object alone. The order of steps matters: non-positive buckets
// go before ranking and summing, modes are chosen before their successes and samples are matched
// to them, and the switch total is raised before buckets are trimmed.
ConnectionTelemetryStore::State ConnectionTelemetryStore::State::sanitized(Date now) const {
  State repaired = *this;
  repaired.raceCount = nonNegative(raceCount);
  // Compared with the repaired race count, not the raw one: with -2 races and 3 wins both end at
  // 0.
  repaired.raceWinCount = std::min(nonNegative(raceWinCount), repaired.raceCount);
  repaired.failoverCount = nonNegative(failoverCount);
  repaired.requestSuccessCount = nonNegative(requestSuccessCount);
  repaired.requestFailureCount = nonNegative(requestFailureCount);
  repaired.pathTransitionCount = nonNegative(pathTransitionCount);
  repaired.endpointSwitchCount = nonNegative(endpointSwitchCount);
  // A stamp from the future, such as after the clock was set back, is pulled to the present.
  if (repaired.updatedAt > now) repaired.updatedAt = now;
  // Total and sample count are only meaningful as a pair, so one bad half clears both. A total of
  // 120 with 0 samples becomes 0 and 0.
  if (!isUsableSample(repaired.totalTTFBMs) || repaired.ttfbSamples < 1) {
    repaired.totalTTFBMs = 0;
    repaired.ttfbSamples = 0;
  }

  dropNonPositive(repaired.recoveryAttemptCountByMode);
  dropNonPositive(repaired.recoverySuccessCountByMode);
  // Chosen from attempts alone and applied to all three recovery maps, the same ranking
  // recordRecovery uses, so no mode survives in one map after leaving the attempts.
  const auto keptModes = topKeySet(repaired.recoveryAttemptCountByMode, maxRecoveryModes);
  keepOnly(repaired.recoveryAttemptCountByMode, keptModes);
  keepOnly(repaired.recoverySuccessCountByMode, keptModes);
  for (auto& [mode, successes] : repaired.recoverySuccessCountByMode) {
    const auto attempts = repaired.recoveryAttemptCountByMode.find(mode);
    // Successes cannot exceed attempts: 5 successes with 3 attempts become 3.
    successes = std::min(successes, attempts == repaired.recoveryAttemptCountByMode.end() ? 0 : attempts->second);
  }
  dropNonPositive(repaired.recoverySuccessCountByMode);

  for (auto& [mode, samples] : repaired.recoveryLatenciesMsByMode) {
    // Unusable samples go before the cap is applied, so they do not take the place of usable ones.
    std::erase_if(samples, [](double sample) { return !isUsableSample(sample); });
    if (static_cast<std::int64_t>(samples.size()) > maxRecoveryLatencySamplesPerMode) {
      // Samples are appended at the end, so cutting from the front keeps the newest: of 205
      // samples the first 5 go.
      samples.erase(samples.begin(), samples.end() - maxRecoveryLatencySamplesPerMode);
    }
  }
  // recordRecovery stores a latency only together with a success, so samples of a mode without
  // successes cannot be genuine and are dropped.
  std::erase_if(repaired.recoveryLatenciesMsByMode, [&](const auto& entry) {
    return entry.second.empty() || !keptModes.contains(entry.first) ||
           !repaired.recoverySuccessCountByMode.contains(entry.first);
  });

  dropNonPositive(repaired.endpointSwitchCountByPhase);
  dropNonPositive(repaired.endpointSwitchCountByReason);
  // Each recorded switch adds to the total, one phase and one reason, so the total may not be
  // below either sum. A total of 3 with phases 4 and 1 becomes 5. Done before trimming, so that
  // switches in dropped buckets still count.
  repaired.endpointSwitchCount = std::max({repaired.endpointSwitchCount, sumOf(repaired.endpointSwitchCountByPhase),
                                           sumOf(repaired.endpointSwitchCountByReason)});
  trimCounts(repaired.endpointSwitchCountByPhase, maxEndpointSwitchPhaseBuckets);
  trimCounts(repaired.endpointSwitchCountByReason, maxEndpointSwitchReasonBuckets);
  return repaired;
}

// Reads the values as they stand; loadIfNeeded repairs them afterwards through sanitized. Keys
// here must match those in encode, because a misspelt one would quietly read as empty.
ConnectionTelemetryStore::State ConnectionTelemetryStore::State::decode(const json::JsonReader& reader) {
  State state;
  auto count = [&](std::string_view key) { return reader.optional<std::int64_t>(key).value_or(0); };
  state.raceCount = count("raceCount");
  state.raceWinCount = count("raceWinCount");
  state.failoverCount = count("failoverCount");
  state.requestSuccessCount = count("requestSuccessCount");
  state.requestFailureCount = count("requestFailureCount");
  state.totalTTFBMs = reader.optional<double>("totalTTFBMs").value_or(0);
  state.ttfbSamples = count("ttfbSamples");
  state.pathTransitionCount = count("pathTransitionCount");
  state.endpointSwitchCount = count("endpointSwitchCount");
  state.recoveryAttemptCountByMode = reader.optional<Counts>("recoveryAttemptCountByMode").value_or(Counts{});
  state.recoverySuccessCountByMode = reader.optional<Counts>("recoverySuccessCountByMode").value_or(Counts{});
  state.recoveryLatenciesMsByMode = reader.optional<Samples>("recoveryLatenciesMsByMode").value_or(Samples{});
  state.endpointSwitchCountByPhase = reader.optional<Counts>("endpointSwitchCountByPhase").value_or(Counts{});
  state.endpointSwitchCountByReason = reader.optional<Counts>("endpointSwitchCountByReason").value_or(Counts{});
  // Without the key the stamp keeps its default, kDistantPast, which means never.
  if (auto updatedAt = reader.optional<double>("updatedAt")) state.updatedAt = dateFromStored(*updatedAt);
  return state;
}

void ConnectionTelemetryStore::State::encode(json::JsonWriter& writer) const {
  writer.set("raceCount", raceCount);
  writer.set("raceWinCount", raceWinCount);
  writer.set("failoverCount", failoverCount);
  writer.set("requestSuccessCount", requestSuccessCount);
  writer.set("requestFailureCount", requestFailureCount);
  writer.set("totalTTFBMs", totalTTFBMs);
  writer.set("ttfbSamples", ttfbSamples);
  writer.set("pathTransitionCount", pathTransitionCount);
  writer.set("endpointSwitchCount", endpointSwitchCount);
  writer.set("recoveryAttemptCountByMode", recoveryAttemptCountByMode);
  writer.set("recoverySuccessCountByMode", recoverySuccessCountByMode);
  writer.set("recoveryLatenciesMsByMode", recoveryLatenciesMsByMode);
  writer.set("endpointSwitchCountByPhase", endpointSwitchCountByPhase);
  writer.set("endpointSwitchCountByReason", endpointSwitchCountByReason);
  writer.set("updatedAt", storedDate(updatedAt));
}

// Reads the derived form, with the mean and medians in place of the total and samples, so a State
// cannot be rebuilt from it.
ConnectionTelemetryStore::Snapshot ConnectionTelemetryStore::Snapshot::decode(const json::JsonReader& reader) {
  Snapshot snapshot;
  snapshot.raceCount = reader.get<std::int64_t>("raceCount");
  snapshot.raceWinCount = reader.get<std::int64_t>("raceWinCount");
  snapshot.failoverCount = reader.get<std::int64_t>("failoverCount");
  snapshot.requestSuccessCount = reader.get<std::int64_t>("requestSuccessCount");
  snapshot.requestFailureCount = reader.get<std::int64_t>("requestFailureCount");
  snapshot.meanTTFBMs = reader.get<double>("meanTTFBMs");
  snapshot.pathTransitionCount = reader.get<std::int64_t>("pathTransitionCount");
  snapshot.recoveryAttemptCountByMode = reader.get<Counts>("recoveryAttemptCountByMode");
  snapshot.recoverySuccessCountByMode = reader.get<Counts>("recoverySuccessCountByMode");
  snapshot.recoveryMedianMsByMode = reader.get<std::map<std::string, double>>("recoveryMedianMsByMode");
  snapshot.endpointSwitchCount = reader.get<std::int64_t>("endpointSwitchCount");
  snapshot.endpointSwitchCountByPhase = reader.get<Counts>("endpointSwitchCountByPhase");
  snapshot.endpointSwitchCountByReason = reader.get<Counts>("endpointSwitchCountByReason");
  snapshot.updatedAt = dateFromStored(reader.get<double>("updatedAt"));
  return snapshot;
}

void ConnectionTelemetryStore::Snapshot::encode(json::JsonWriter& writer) const {
  writer.set("raceCount", raceCount);
  writer.set("raceWinCount", raceWinCount);
  writer.set("failoverCount", failoverCount);
  writer.set("requestSuccessCount", requestSuccessCount);
  writer.set("requestFailureCount", requestFailureCount);
  writer.set("meanTTFBMs", meanTTFBMs);
  writer.set("pathTransitionCount", pathTransitionCount);
  writer.set("recoveryAttemptCountByMode", recoveryAttemptCountByMode);
  writer.set("recoverySuccessCountByMode", recoverySuccessCountByMode);
  writer.set("recoveryMedianMsByMode", recoveryMedianMsByMode);
  writer.set("endpointSwitchCount", endpointSwitchCount);
  writer.set("endpointSwitchCountByPhase", endpointSwitchCountByPhase);
  writer.set("endpointSwitchCountByReason", endpointSwitchCountByReason);
  writer.set("updatedAt", storedDate(updatedAt));
}

// The state is decoded along with the version, before ClientStoreFile::load compares the version
// with 1.
ConnectionTelemetryStore::PersistedSnapshot ConnectionTelemetryStore::PersistedSnapshot::decode(
    const json::JsonReader& reader) {
  return PersistedSnapshot{.version = reader.get<std::int64_t>("version"), .state = reader.get<State>("state")};
}

void ConnectionTelemetryStore::PersistedSnapshot::encode(json::JsonWriter& writer) const {
  writer.set("version", version);
  writer.set("state", state);
}

// Uses new because the constructor is private and out of reach for std::make_shared. Shared
// ownership is required: the operations call shared_from_this, which throws std::bad_weak_ptr
// without it.
std::shared_ptr<ConnectionTelemetryStore> ConnectionTelemetryStore::create(asio::any_io_executor executor,
                                                                           std::filesystem::path fileURL, WallNow now) {
  return std::shared_ptr<ConnectionTelemetryStore>(
      new ConnectionTelemetryStore(std::move(executor), std::move(fileURL), std::move(now)));
}

ConnectionTelemetryStore::ConnectionTelemetryStore(asio::any_io_executor executor, std::filesystem::path fileURL,
                                                   WallNow now)
    : strand_(asio::make_strand(std::move(executor))),
      file_(std::make_unique<ClientStoreFile>(std::move(fileURL), "telemetry", '#')),
      now_(std::move(now)) {}

// Defined here, where ClientStoreFile is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
ConnectionTelemetryStore::~ConnectionTelemetryStore() = default;

const std::filesystem::path& ConnectionTelemetryStore::fileURL() const noexcept { return file_->path(); }

// Loading comes first so that the event adds to the saved counts; loading after the change would
// overwrite it. The stamp is set before persist so that it reaches the file too. Must run on the
// strand.
template <class Change>
void ConnectionTelemetryStore::applyNow(Change& change) {
  loadIfNeeded();
  change(state_);
  state_.updatedAt = now_();
  persist();
}

// The closure holds a shared pointer, so the store outlives the queued work even if the caller
// lets go of it. It is mutable because applyNow takes the change by non-const reference.
template <class Change>
asio::awaitable<void> ConnectionTelemetryStore::record(Change change) {
  return runOnStrand(strand_,
                     [self = shared_from_this(), change = std::move(change)]() mutable { self->applyNow(change); });
}

// The time counts for failed requests too, and an unusable time still counts the request. Times of
// 40, 60 and 0 give three requests but a total of 100 over 2 samples, a mean of 50.
asio::awaitable<void> ConnectionTelemetryStore::recordRequest(bool succeeded, double ttfbMs) {
  return record([succeeded, ttfbMs](State& state) {
    increment(succeeded ? state.requestSuccessCount : state.requestFailureCount);
    if (isUsableSample(ttfbMs)) {
      state.totalTTFBMs += ttfbMs;
      increment(state.ttfbSamples);
    }
  });
}

// Only the presence of a winner matters: a race without one raises raceCount alone, and the key
// itself is not stored.
asio::awaitable<void> ConnectionTelemetryStore::recordRace(std::optional<std::string> winnerKey) {
  return record([won = winnerKey.has_value()](State& state) {
    increment(state.raceCount);
    if (won) increment(state.raceWinCount);
  });
}

asio::awaitable<void> ConnectionTelemetryStore::recordFailover() {
  return record([](State& state) { increment(state.failoverCount); });
}

asio::awaitable<void> ConnectionTelemetryStore::recordPathTransition() {
  return record([](State& state) { increment(state.pathTransitionCount); });
}

// asio::post queues the work and returns at once, so the caller gets no result and need not be a
// coroutine. The captured pointer keeps the store alive until the handler has run.
void ConnectionTelemetryStore::notePathTransition() {
  asio::post(strand_, [self = shared_from_this()] {
    // A named variable, because applyNow takes an lvalue reference and a temporary lambda would
    // not bind.
    auto change = [](State& state) { increment(state.pathTransitionCount); };
    self->applyNow(change);
  });
}

asio::awaitable<void> ConnectionTelemetryStore::recordEndpointSwitch(std::string phase, std::string reason) {
  return record([phase = std::move(phase), reason = std::move(reason)](State& state) {
    increment(state.endpointSwitchCount);
    // The map creates a missing bucket at 0, so a new phase or reason starts at 1.
    increment(state.endpointSwitchCountByPhase[phase]);
    increment(state.endpointSwitchCountByReason[reason]);
    // Trimming happens after counting, so a new bucket competes with its count of 1: if 32 other
    // phases already have 2 or more, it is dropped at once. The switch stays in
    // endpointSwitchCount.
    trimCounts(state.endpointSwitchCountByPhase, maxEndpointSwitchPhaseBuckets);
    trimCounts(state.endpointSwitchCountByReason, maxEndpointSwitchReasonBuckets);
  });
}

// Each call counts an attempt, while successes and latencies are added only on success, which
// keeps successes at or below attempts. A latency given with a failure is ignored.
asio::awaitable<void> ConnectionTelemetryStore::recordRecovery(std::string mode, bool succeeded,
                                                               std::optional<double> latencyMs) {
  return record([mode = std::move(mode), succeeded, latencyMs](State& state) {
    increment(state.recoveryAttemptCountByMode[mode]);
    if (succeeded) {
      increment(state.recoverySuccessCountByMode[mode]);
      if (latencyMs && isUsableSample(*latencyMs)) {
        auto& samples = state.recoveryLatenciesMsByMode[mode];
        samples.push_back(*latencyMs);
        // Appending one sample at a time means at most one is removed here: the 201st pushes out
        // the oldest.
        if (static_cast<std::int64_t>(samples.size()) > maxRecoveryLatencySamplesPerMode) {
          samples.erase(samples.begin(), samples.end() - maxRecoveryLatencySamplesPerMode);
        }
      }
    }
    // Modes are ranked by attempts only; a dropped mode loses all it had.
    if (static_cast<std::int64_t>(state.recoveryAttemptCountByMode.size()) > maxRecoveryModes) {
      // The kept set is computed once, before pruning, and shared by the three maps so that they
      // stay consistent.
      const auto kept = topKeySet(state.recoveryAttemptCountByMode, maxRecoveryModes);
      keepOnly(state.recoveryAttemptCountByMode, kept);
      keepOnly(state.recoverySuccessCountByMode, kept);
      keepOnly(state.recoveryLatenciesMsByMode, kept);
    }
  });
}

// Runs on the strand like the writers, so it cannot see a half-applied event. The result is a
// separate value that the caller may use on another executor.
asio::awaitable<ConnectionTelemetryStore::Snapshot> ConnectionTelemetryStore::snapshot() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->loadIfNeeded();
    return self->makeSnapshot();
  });
}

asio::awaitable<void> ConnectionTelemetryStore::reset() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->state_ = State{};
    // Marked as loaded even if nothing was read yet. remove ignores failures, so a file that could
    // not be deleted would otherwise bring the old counts back on the next operation.
    self->loaded_ = true;
    self->file_->remove();
  });
}

void ConnectionTelemetryStore::loadIfNeeded() {
  if (loaded_) return;
  loaded_ = true;  // the file is tried at most once, whatever happens below
  // Without a usable document the state stays at its defaults. Repairs are made in memory only;
  // the file gets them with the next recorded event.
  if (auto persisted = file_->load<PersistedSnapshot>()) state_ = persisted->state.sanitized(now_());
}

// Writes the whole state each time, so after a failed write the next event that succeeds also
// saves what was missed.
void ConnectionTelemetryStore::persist() { file_->write(PersistedSnapshot{.version = 1, .state = state_}); }

ConnectionTelemetryStore::Snapshot ConnectionTelemetryStore::makeSnapshot() const {
  Snapshot snapshot;
  snapshot.raceCount = state_.raceCount;
  snapshot.raceWinCount = state_.raceWinCount;
  snapshot.failoverCount = state_.failoverCount;
  snapshot.requestSuccessCount = state_.requestSuccessCount;
  snapshot.requestFailureCount = state_.requestFailureCount;
  // With no samples the mean is reported as 0 instead of dividing by zero.
  snapshot.meanTTFBMs = state_.ttfbSamples >= 1 ? state_.totalTTFBMs / static_cast<double>(state_.ttfbSamples) : 0;
  snapshot.pathTransitionCount = state_.pathTransitionCount;
  snapshot.recoveryAttemptCountByMode = state_.recoveryAttemptCountByMode;
  snapshot.recoverySuccessCountByMode = state_.recoverySuccessCountByMode;
  for (const auto& [mode, samples] : state_.recoveryLatenciesMsByMode) {
    // median needs at least one sample, so a mode without samples gets no entry, not a 0.
    if (!samples.empty()) snapshot.recoveryMedianMsByMode[mode] = median(samples);
  }
  // The total can be above both sums, since trimmed buckets leave their switches in it; it is
  // never reported below either.
  snapshot.endpointSwitchCount = std::max({state_.endpointSwitchCount, sumOf(state_.endpointSwitchCountByPhase),
                                           sumOf(state_.endpointSwitchCountByReason)});
  snapshot.endpointSwitchCountByPhase = state_.endpointSwitchCountByPhase;
  snapshot.endpointSwitchCountByReason = state_.endpointSwitchCountByReason;
  snapshot.updatedAt = state_.updatedAt;
  return snapshot;
}

}  // namespace tessaran
