// telemetry_engine.h: the process-wide recorder of streaming samples.
//
// record() appends a sample to the engine's ring buffer, then hands it to
// every live subscriber. Stage code holds the engine as an optional pointer
// (absent: no telemetry) and never waits for a record: recordDetached() starts
// it as a task nobody awaits.
//
// Actor: the engine and its buffer each run on their own strand. Handlers run
// on the engine's strand and must not wait for the engine.
//
//   auto engine = TelemetryEngine::shared();    // role host, 100000 samples, 300 s
//   engine->recordDetached(CaptureSample{now, latency, 0, bytes, 60});
//   auto id = co_await engine->subscribe([](const StreamingSample& s) { ... });
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "telemetry/streaming_sample.h"
#include "telemetry/telemetry_ring_buffer.h"

namespace tessaran {

class TelemetryEngine : public std::enable_shared_from_this<TelemetryEngine> {
 public:
  enum class Role { host, client };
  using Handler = std::function<void(const StreamingSample&)>;

  static std::shared_ptr<TelemetryEngine> create(asio::any_io_executor executor, Role role, std::int64_t capacity,
                                                 std::optional<double> maxAgeSeconds);

  // The host's engine: role host, capacity 100000, max age 300 s, on a
  // strand of its own one-thread pool; made on first use.
  static std::shared_ptr<TelemetryEngine> shared();

  Role role() const noexcept { return role_; }

  asio::awaitable<void> record(StreamingSample sample);
  // The same steps as record(), started and not awaited: what producers call
  // so that telemetry never holds up a frame. Posts plain handlers to the two
  // strands, so a full buffer records without allocating.
  void recordDetached(StreamingSample sample);
  asio::awaitable<std::vector<StreamingSample>> snapshot();
  // Returns the subscription's UUID.
  asio::awaitable<std::string> subscribe(Handler handler);
  asio::awaitable<void> unsubscribe(std::string id);

 private:
  TelemetryEngine(asio::any_io_executor executor, Role role, std::int64_t capacity,
                  std::optional<double> maxAgeSeconds);

  const Role role_;
  Strand strand_;
  std::shared_ptr<TelemetryRingBuffer> buffer_;
  std::map<std::string, Handler> subscribers_;  // strand_ only
};

}  // namespace tessaran
