// link_shaper.h: what a constrained link (home Wi-Fi, a mobile hotspot) does
// to the packets of one direction, decided packet by packet and free of I/O,
// so the relay that carries real packets and the tests of the shaping itself
// share one model.
//
// A packet first meets random loss, then the bottleneck: a serialiser at the
// link's rate (which may step to another rate at a given time) behind a
// drop-tail queue bounded in bytes; then the path's delay with a uniform
// jitter. Packets leave in the order they came, as on a single radio link.
// Randomness comes from the profile's seed, so a run is reproducible.
//
// Not thread-safe: one owner calls admit() with times that never go back.
//
//   LinkShaper shaper(LinkProfile::a());
//   if (auto leaves = shaper.admit(now, packet.size())) schedule(*leaves, packet);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace tessaran::testing {

struct LinkProfile {
  struct RateStep {
    std::chrono::nanoseconds after;  // since the link came up
    std::int64_t bitsPerSecond;
  };

  std::string name;
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds jitter{0};  // the delay varies uniformly by ± this
  std::int64_t bitsPerSecond = 0;      // 0: no rate limit
  double loss = 0;                     // the share of packets lost at random, 0…1
  // What the bottleneck holds before it drops: half a second at 1 Mbit/s, a
  // quarter at 2 Mbit/s, as a home router's queue for one station.
  std::size_t queueBytes = 64 * 1024;
  std::optional<RateStep> step;
  std::uint64_t seed = 52;

  // Ordinary Wi-Fi: 40 ± 10 ms, 2 Mbit/s, 1 % loss.
  static LinkProfile a() {
    using namespace std::chrono_literals;
    return {.name = "a", .delay = 40ms, .jitter = 10ms, .bitsPerSecond = 2'000'000, .loss = 0.01};
  }
  // Poor Wi-Fi: 40 ± 10 ms, 1 Mbit/s, 3 % loss.
  static LinkProfile b() {
    using namespace std::chrono_literals;
    return {.name = "b", .delay = 40ms, .jitter = 10ms, .bitsPerSecond = 1'000'000, .loss = 0.03};
  }
  // A link that gets worse: 8 Mbit/s, then 1.5 Mbit/s from 20 s on.
  static LinkProfile rateStep() {
    using namespace std::chrono_literals;
    return {.name = "step",
            .delay = 40ms,
            .jitter = 10ms,
            .bitsPerSecond = 8'000'000,
            .step = RateStep{.after = 20s, .bitsPerSecond = 1'500'000}};
  }
  static std::optional<LinkProfile> named(const std::string& name) {
    if (name == "a") return a();
    if (name == "b") return b();
    if (name == "step") return rateStep();
    return std::nullopt;
  }

  std::int64_t rateAt(std::chrono::nanoseconds sinceStart) const {
    return step && sinceStart >= step->after ? step->bitsPerSecond : bitsPerSecond;
  }
};

class LinkShaper {
 public:
  using Duration = std::chrono::nanoseconds;  // since the link came up

  struct Counts {
    std::uint64_t passed = 0;
    std::uint64_t lost = 0;       // at random
    std::uint64_t overflowed = 0;  // the queue was full
  };

  explicit LinkShaper(LinkProfile profile) : profile_(std::move(profile)), random_(profile_.seed) {}

  // When a packet of `bytes` arriving at `now` leaves the far end, or nothing
  // when the link drops it.
  std::optional<Duration> admit(Duration now, std::size_t bytes) {
    if (profile_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < profile_.loss) {
      ++counts_.lost;
      return std::nullopt;
    }
    Duration serialised = std::max(now, lastSerialised_);
    if (const std::int64_t rate = profile_.rateAt(serialised); rate > 0) {
      // What still waits in the queue, in bytes at the rate it drains.
      const auto backlog = static_cast<std::size_t>((serialised - now).count() * rate / 8 / 1'000'000'000);
      if (backlog + bytes > profile_.queueBytes) {
        ++counts_.overflowed;
        return std::nullopt;
      }
      serialised += Duration(static_cast<std::int64_t>(bytes) * 8 * 1'000'000'000 / rate);
      lastSerialised_ = serialised;
    }
    Duration delay = profile_.delay;
    if (profile_.jitter.count() > 0) {
      delay += Duration(std::uniform_int_distribution<std::int64_t>(-profile_.jitter.count(),
                                                                     profile_.jitter.count())(random_));
    }
    lastLeft_ = std::max(lastLeft_, serialised + delay);
    ++counts_.passed;
    return lastLeft_;
  }

  const Counts& counts() const { return counts_; }
  const LinkProfile& profile() const { return profile_; }

 private:
  LinkProfile profile_;
  std::mt19937_64 random_;
  Duration lastSerialised_{0};  // when the bottleneck has sent all it holds
  Duration lastLeft_{0};
  Counts counts_;
};

}  // namespace tessaran::testing
