// connection_telemetry_store.h: the client's running counts of how its
// connections to hosts behave: requests with their time to first byte,
// endpoint races and wins, failovers, path-class changes, endpoint switches
// by phase and reason, and recovery attempts by mode with latency samples.
//
// Every recorded event changes the in-memory state, stamps it and rewrites
// "connection-metrics-v1.json" at once (no batching). The file is read on
// the first operation and repaired as it is read; a missing file is silent,
// any other file problem is logged (category "connection") and never
// reaches the caller. The store only counts: nothing here influences which
// endpoint is chosen.
//
// Bounds: 64 recovery modes of at most 200 samples each, 32 phases, 64
// reasons; the entry with the lowest count (the last key among equals) goes
// first.
//
// Actor: every operation runs on the store's strand; call it from any
// executor. One instance per file: the process shares one.
//
//   auto telemetry = ConnectionTelemetryStore::create(executor, storeFileURL(ConnectionTelemetryStore::kFileName));
//   co_await telemetry->recordRequest(true, 42.5);
//   auto readOut = co_await telemetry->snapshot();   // readOut.meanTTFBMs == 42.5
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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
#include "models/reference_date.h"

namespace tessaran {

class ClientStoreFile;

// The `limit` keys with the highest counts; equal counts by key in ascending
// code-point order. A limit below 1 keeps nothing.
std::vector<std::string> topKeys(const std::map<std::string, std::int64_t>& counts, std::int64_t limit);

class ConnectionTelemetryStore : public std::enable_shared_from_this<ConnectionTelemetryStore> {
 public:
  static constexpr std::string_view kFileName = "connection-metrics-v1.json";
  static constexpr std::int64_t maxRecoveryLatencySamplesPerMode = 200;
  static constexpr std::int64_t maxRecoveryModes = 64;
  static constexpr std::int64_t maxEndpointSwitchPhaseBuckets = 32;
  static constexpr std::int64_t maxEndpointSwitchReasonBuckets = 64;

  struct State {
    std::int64_t raceCount = 0;
    std::int64_t raceWinCount = 0;
    std::int64_t failoverCount = 0;
    std::int64_t requestSuccessCount = 0;
    std::int64_t requestFailureCount = 0;
    double totalTTFBMs = 0;
    std::int64_t ttfbSamples = 0;
    std::int64_t pathTransitionCount = 0;
    std::int64_t endpointSwitchCount = 0;
    std::map<std::string, std::int64_t> recoveryAttemptCountByMode;
    std::map<std::string, std::int64_t> recoverySuccessCountByMode;
    // Oldest sample first.
    std::map<std::string, std::vector<double>> recoveryLatenciesMsByMode;
    std::map<std::string, std::int64_t> endpointSwitchCountByPhase;
    std::map<std::string, std::int64_t> endpointSwitchCountByReason;
    Date updatedAt = kDistantPast;

    // Implausible values repaired as a file is loaded: negative counts,
    // more wins than races, dates ahead of `now`, samples that are not
    // positive and finite, successes without attempts, buckets over the caps.
    State sanitized(Date now) const;

    bool operator==(const State&) const = default;
    // Every key is optional when read (missing or null is the empty value);
    // all fifteen are written.
    static State decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  struct Snapshot {
    std::int64_t raceCount = 0;
    std::int64_t raceWinCount = 0;
    std::int64_t failoverCount = 0;
    std::int64_t requestSuccessCount = 0;
    std::int64_t requestFailureCount = 0;
    double meanTTFBMs = 0;
    std::int64_t pathTransitionCount = 0;
    std::map<std::string, std::int64_t> recoveryAttemptCountByMode;
    std::map<std::string, std::int64_t> recoverySuccessCountByMode;
    std::map<std::string, double> recoveryMedianMsByMode;
    std::int64_t endpointSwitchCount = 0;
    std::map<std::string, std::int64_t> endpointSwitchCountByPhase;
    std::map<std::string, std::int64_t> endpointSwitchCountByReason;
    Date updatedAt = kDistantPast;

    bool operator==(const Snapshot&) const = default;
    // All fourteen keys required.
    static Snapshot decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  // The file's envelope.
  struct PersistedSnapshot {
    std::int64_t version = 1;
    State state;

    static PersistedSnapshot decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  // Nothing is read until the first operation.
  static std::shared_ptr<ConnectionTelemetryStore> create(asio::any_io_executor executor, std::filesystem::path fileURL,
                                                          WallNow now = std::chrono::system_clock::now);
  ~ConnectionTelemetryStore();

  // A time to first byte is counted only when it is positive and finite.
  asio::awaitable<void> recordRequest(bool succeeded, double ttfbMs);
  asio::awaitable<void> recordRace(std::optional<std::string> winnerKey);
  asio::awaitable<void> recordFailover();
  asio::awaitable<void> recordPathTransition();
  // The same, queued on the store's strand without waiting for it.
  void notePathTransition();
  asio::awaitable<void> recordEndpointSwitch(std::string phase, std::string reason);
  // A latency sample is kept only for a success, and only when positive and finite.
  asio::awaitable<void> recordRecovery(std::string mode, bool succeeded, std::optional<double> latencyMs);

  // The derived read-out: mean time to first byte and median recovery
  // latencies. Changes nothing (but the one-time load) and writes nothing.
  asio::awaitable<Snapshot> snapshot();
  // Forgets everything and deletes the file; the old file is never read
  // again. The next recorded event writes a new one.
  asio::awaitable<void> reset();

  const std::filesystem::path& fileURL() const noexcept;

 private:
  ConnectionTelemetryStore(asio::any_io_executor executor, std::filesystem::path fileURL, WallNow now);

  template <class Change>
  asio::awaitable<void> record(Change change);

  // strand_ only, below.
  // One recorded event: load, change, stamp, write.
  template <class Change>
  void applyNow(Change& change);
  void loadIfNeeded();
  void persist();
  Snapshot makeSnapshot() const;

  Strand strand_;
  std::unique_ptr<ClientStoreFile> file_;
  WallNow now_;
  State state_;          // strand_ only
  bool loaded_ = false;  // strand_ only
};

}  // namespace tessaran
