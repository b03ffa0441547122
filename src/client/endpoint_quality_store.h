// endpoint_quality_store.h: what the client has learned about each endpoint
// of each paired host on each network path class, and the decisions drawn
// from it.
//
// One statistics Entry per (host, endpoint key, path class): success,
// failure and time-out counts, failures since the last success, a moving
// average of latencies (weight 0.35 for a new sample) and a circuit breaker
// that keeps an endpoint back for 5 s after its second failure in a row,
// 10 s after the third, up to 20 s. A success also leaves a hot preference
// for that endpoint on its (host, path class), for 15 s, in memory only.
//
// rankCandidates orders a host's candidates by a penalty score (position,
// latency, failures, time-outs, open breaker; successes and a tailnet DNS
// name earn a bonus). stickyCandidate names an endpoint that may be used
// straight away: the hot preference, else the fastest one that succeeded
// within `maxAge` and has not failed since.
//
// Every recording (attempt success or failure, a race with observations)
// rewrites "endpoint-quality-v1.json" whole, at once; ranking and the sticky
// choice never write. The file is read on the first operation that needs it
// and repaired as it is read; file problems are logged (category
// "connection") and never reach the caller. Bounds: 10000 entries, 2000 hot
// preferences, one day of age.
//
// Actor: every operation runs on the store's strand, to its end, without
// suspending; call it from any executor. One instance per file: the process
// shares one.
//
//   auto quality = EndpointQualityStore::create(executor, storeFileURL(EndpointQualityStore::kFileName));
//   co_await quality->recordAttemptSuccess(candidate, host.id, EndpointPathClass::wifi, 42.0);
//   auto ordered = co_await quality->rankCandidates(candidates, host.id, EndpointPathClass::wifi);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "base/json/json_fwd.h"
#include "client/endpoint_path_class.h"
#include "client/host_endpoint_selector.h"
#include "models/reference_date.h"

namespace tessaran {

class ClientStoreFile;

class EndpointQualityStore : public std::enable_shared_from_this<EndpointQualityStore> {
 public:
  static constexpr std::string_view kFileName = "endpoint-quality-v1.json";
  static constexpr std::chrono::seconds staleAge{86400};          // without an update before an entry is dropped
  static constexpr double ewmaWeight = 0.35;                         // weight of a new latency sample
  static constexpr std::chrono::seconds breakerBaseCooldown{5};    // per consecutive failure beyond the first
  static constexpr std::chrono::seconds breakerMaxCooldown{20};
  static constexpr std::chrono::seconds hotPreferenceTTL{15};
  static constexpr std::int64_t maxEntries = 10000;
  static constexpr std::int64_t maxHotPreferences = 2000;

  struct StorageKey {
    std::string hostID;
    std::string endpointKey;
    EndpointPathClass pathClass = EndpointPathClass::unknown;

    // host id, "|", path class, "|", endpoint key: the tie-break order.
    std::string text() const;
    auto operator<=>(const StorageKey&) const = default;
  };

  struct PreferenceKey {
    std::string hostID;
    EndpointPathClass pathClass = EndpointPathClass::unknown;

    // host id, "|", path class.
    std::string text() const;
    auto operator<=>(const PreferenceKey&) const = default;
  };

  struct HotPreference {
    std::string endpointKey;
    Date expiresAt;
    bool operator==(const HotPreference&) const = default;
  };

  struct Entry {
    std::int64_t successCount = 0;
    std::int64_t failureCount = 0;
    std::int64_t timeoutCount = 0;
    std::int64_t consecutiveFailures = 0;
    std::optional<double> ewmaLatencyMs;
    std::optional<Date> lastSuccessAt;
    std::optional<Date> lastFailureAt;
    std::optional<Date> breakerUntil;
    Date updatedAt = kDistantPast;

    bool operator==(const Entry&) const = default;
    // Dates as seconds since 2001; the four counters and updatedAt are required.
    static Entry decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  struct PersistedEntry {
    std::string hostID;
    std::string endpointKey;
    std::string pathClass;  // raw text; unknown texts load as `unknown`
    Entry entry;

    static PersistedEntry decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  // The file: {"version": 1, "entries": [...]}, entries sorted by key text.
  struct Snapshot {
    std::int64_t version = 1;
    std::vector<PersistedEntry> entries;

    static Snapshot decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  // Nothing is read until the first operation that needs it.
  static std::shared_ptr<EndpointQualityStore> create(asio::any_io_executor executor, std::filesystem::path fileURL,
                                                      WallNow now = std::chrono::system_clock::now);
  ~EndpointQualityStore();

  // An attempt through `candidate` succeeded after `latencyMs` (a latency that
  // is not positive and finite counts the success but moves no average).
  asio::awaitable<void> recordAttemptSuccess(HostEndpointCandidate candidate, std::string hostID,
                                             EndpointPathClass pathClass, double latencyMs);
  asio::awaitable<void> recordAttemptFailure(HostEndpointCandidate candidate, std::string hostID,
                                             EndpointPathClass pathClass, bool timedOut,
                                             std::optional<double> latencyMs);
  // The probes of one race, in the order they finished: the first success
  // gets the hot preference. No observations: nothing happens at all.
  asio::awaitable<void> recordRace(std::vector<EndpointProbeObservation> observations, std::string hostID,
                                   EndpointPathClass pathClass);

  // The same candidates, best first; fewer than two come back as given.
  asio::awaitable<std::vector<HostEndpointCandidate>> rankCandidates(std::vector<HostEndpointCandidate> candidates,
                                                                     std::string hostID, EndpointPathClass pathClass);
  // One of the candidates to use without a race, or nothing.
  asio::awaitable<std::optional<HostEndpointCandidate>> stickyCandidate(std::vector<HostEndpointCandidate> candidates,
                                                                        std::string hostID, EndpointPathClass pathClass,
                                                                        std::chrono::nanoseconds maxAge);

  // What the store holds in memory now; reads no file.
  asio::awaitable<std::optional<Entry>> entry(StorageKey key);
  asio::awaitable<std::optional<HotPreference>> hotPreference(PreferenceKey key);
  asio::awaitable<std::size_t> entryCount();

  const std::filesystem::path& fileURL() const noexcept;

  // Steps of loading, public for their tests.
  static Entry sanitized(Entry entry, Date now);
  // For two records of one key with equal updatedAt: whether `a` beats `b`.
  static bool isPreferred(const Entry& a, const Entry& b);

 private:
  EndpointQualityStore(asio::any_io_executor executor, std::filesystem::path fileURL, WallNow now);

  // strand_ only, below.
  void loadIfNeeded();
  void apply(const std::vector<PersistedEntry>& elements, Date now);
  void persist(Date now);
  void dropStaleEntries(Date now);
  void dropExpiredHotPreferences(Date now);
  void trimEntries();
  void trimHotPreferences();
  void recordSuccess(const StorageKey& key, Date now, double latencyMs);
  void recordFailure(const StorageKey& key, Date now, bool timedOut, std::optional<double> latencyMs);
  void prefer(const std::string& hostID, EndpointPathClass pathClass, const std::string& endpointKey, Date now);
  std::vector<HostEndpointCandidate> ranked(std::vector<HostEndpointCandidate> candidates, const std::string& hostID,
                                            EndpointPathClass pathClass);
  std::optional<HostEndpointCandidate> sticky(const std::vector<HostEndpointCandidate>& candidates,
                                              const std::string& hostID, EndpointPathClass pathClass,
                                              std::chrono::nanoseconds maxAge);

  Strand strand_;
  std::unique_ptr<ClientStoreFile> file_;
  WallNow now_;
  std::map<StorageKey, Entry> entries_;                    // strand_ only
  std::map<PreferenceKey, HotPreference> hotPreferences_;  // strand_ only
  bool loaded_ = false;                                    // strand_ only
};

}  // namespace tessaran
