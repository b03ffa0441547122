// link_shaper.h: what a constrained link (home Wi-Fi, a mobile hotspot) does
// to the packets of one direction, decided packet by packet and free of I/O,
// so the relay that carries real packets and the tests of the shaping itself
// share one model.
//
// A packet first meets random loss, then the bottleneck: a serialiser at the
// link's rate (which may step to another rate at a given time, or dip to
// one now and then) behind a drop-tail queue bounded in bytes (and packets); then the path's delay with a uniform
// jitter. Packets leave in the order they came, as on a single radio link;
// or, where the profile reorders, each after its own delay, so that one may
// overtake another (a path over several routes, some Wi-Fi drivers, a
// cellular handover): a link named with "_reordering" after its letter.
// Randomness comes from the profile's seed, so a run is reproducible.
//
// Not thread-safe: one owner calls admit() with times that never go back.
//
//   LinkShaper shaper(LinkProfile::a());
//   if (auto leaves = shaper.admit(now, packet.size())) schedule(*leaves, packet);
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::testing {

struct LinkProfile {
  struct RateStep {
    std::chrono::nanoseconds after;  // since the link came up
    std::int64_t bitsPerSecond;
  };
  // The rate falls to `bitsPerSecond` for `length`, first `first` after the
  // link came up and then again every `every`.
  struct RateDip {
    std::chrono::nanoseconds first;
    std::chrono::nanoseconds every;
    std::chrono::nanoseconds length;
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
  // A bound in packets as well (0: none), as a router's queue of so many
  // buffers whatever their size: with it a deep queue, seconds long on a slow
  // link, in place of the bytes' bound.
  std::size_t queuePackets = 0;
  std::optional<RateStep> step;
  std::optional<RateDip> dip;
  // Each packet's delay (with its jitter) is drawn on its own, and a packet
  // may leave before one that came before it.
  bool reorders = false;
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
  // A narrow link: 600 kbit/s, 30 ± 5 ms, 0.5 % loss, behind a deep queue
  // (1,000 packets: over 15 s of video at that rate).
  static LinkProfile d() {
    using namespace std::chrono_literals;
    return {.name = "d",
            .delay = 30ms,
            .jitter = 5ms,
            .bitsPerSecond = 600'000,
            .loss = 0.005,
            .queueBytes = kDeepQueueBytes,
            .queuePackets = kDeepQueuePackets};
  }
  // A link that collapses now and then: 3 Mbit/s, 20 ms, no loss, down to
  // 300 kbit/s for 5 s every 20 s (from 20 s on), behind a deep queue.
  static LinkProfile e() {
    using namespace std::chrono_literals;
    return {.name = "e",
            .delay = 20ms,
            .bitsPerSecond = 3'000'000,
            .queueBytes = kDeepQueueBytes,
            .queuePackets = kDeepQueuePackets,
            .dip = RateDip{.first = 20s, .every = 20s, .length = 5s, .bitsPerSecond = 300'000}};
  }
  // "b", or "b_reordering" for the same link reordering.
  static std::optional<LinkProfile> named(const std::string& name) {
    constexpr std::string_view kReordering = "_reordering";
    if (name.ends_with(kReordering)) {
      auto profile = named(name.substr(0, name.size() - kReordering.size()));
      if (!profile || profile->reorders) return std::nullopt;
      profile->name = name;
      profile->reorders = true;
      return profile;
    }
    if (name == "a") return a();
    if (name == "b") return b();
    if (name == "d") return d();
    if (name == "e") return e();
    if (name == "step") return rateStep();
    return std::nullopt;
  }

  std::int64_t rateAt(std::chrono::nanoseconds sinceStart) const {
    if (dip && sinceStart >= dip->first && (sinceStart - dip->first) % dip->every < dip->length) {
      return dip->bitsPerSecond;
    }
    return step && sinceStart >= step->after ? step->bitsPerSecond : bitsPerSecond;
  }

  // The next instant after `t` at which the rate changes, if any.
  std::optional<std::chrono::nanoseconds> nextChange(std::chrono::nanoseconds t) const {
    std::optional<std::chrono::nanoseconds> next;
    auto consider = [&](std::chrono::nanoseconds at) {
      if (at > t && (!next || at < *next)) next = at;
    };
    if (step) consider(step->after);
    if (dip) {
      if (t < dip->first) {
        consider(dip->first);
      } else {
        const auto cycleStart = dip->first + (t - dip->first) / dip->every * dip->every;
        consider(cycleStart + dip->length);
        consider(cycleStart + dip->every);
      }
    }
    return next;
  }

  // Bits the link sends within [from, to) while busy.
  double bitsBetween(std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    double bits = 0;
    while (from < to) {
      const auto change = nextChange(from);
      const auto until = change ? std::min(*change, to) : to;
      bits += static_cast<double>(rateAt(from)) * std::chrono::duration<double>(until - from).count();
      from = until;
    }
    return bits;
  }

  // When a link busy from `from` has sent `bits` more, the rate changing as it goes.
  std::chrono::nanoseconds sentBy(std::chrono::nanoseconds from, double bits) const {
    for (;;) {
      const double rate = static_cast<double>(rateAt(from));
      const auto change = nextChange(from);
      const auto needed = std::chrono::nanoseconds(std::llround(bits * 1e9 / rate));
      if (!change || from + needed <= *change) return from + needed;
      bits -= rate * std::chrono::duration<double>(*change - from).count();
      from = *change;
    }
  }

  static constexpr std::size_t kDeepQueuePackets = 1000;
  static constexpr std::size_t kDeepQueueBytes = kDeepQueuePackets * 1500;
};

class LinkShaper {
 public:
  using Duration = std::chrono::nanoseconds;  // since the link came up

  struct Counts {
    std::uint64_t passed = 0;
    std::uint64_t lost = 0;       // at random
    std::uint64_t overflowed = 0;  // the queue was full
    Duration queued{0};           // how long the packets that passed waited in the queue, all told
    Duration longestQueued{0};
    // The longest wait of the packets that came within each kSlot since the link came up.
    std::vector<Duration> longestQueuedBySlot;
    static constexpr Duration kSlot = std::chrono::milliseconds(100);

    // The longest wait of a packet that came within [from, to).
    Duration longestQueuedBetween(Duration from, Duration to) const {
      Duration longest{0};
      const auto first = static_cast<std::size_t>(std::max<std::int64_t>(from / kSlot, 0));
      for (auto slot = first; slot < longestQueuedBySlot.size() && Duration(slot * kSlot) < to; ++slot) {
        longest = std::max(longest, longestQueuedBySlot[slot]);
      }
      return longest;
    }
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
    if (profile_.bitsPerSecond > 0) {
      // What still waits in the queue, in bytes at the rates it drains at.
      const auto backlog = static_cast<std::size_t>(profile_.bitsBetween(now, serialised) / 8);
      while (!waiting_.empty() && waiting_.front() <= now) waiting_.pop_front();
      if (backlog + bytes > profile_.queueBytes ||
          (profile_.queuePackets > 0 && waiting_.size() >= profile_.queuePackets)) {
        ++counts_.overflowed;
        return std::nullopt;
      }
      counts_.queued += serialised - now;
      counts_.longestQueued = std::max(counts_.longestQueued, serialised - now);
      const auto slot = static_cast<std::size_t>(std::max<std::int64_t>(now / Counts::kSlot, 0));
      if (counts_.longestQueuedBySlot.size() <= slot) counts_.longestQueuedBySlot.resize(slot + 1, Duration{0});
      counts_.longestQueuedBySlot[slot] = std::max(counts_.longestQueuedBySlot[slot], serialised - now);
      serialised = profile_.sentBy(serialised, static_cast<double>(bytes) * 8);
      lastSerialised_ = serialised;
      if (profile_.queuePackets > 0) waiting_.push_back(serialised);
    }
    Duration delay = profile_.delay;
    if (profile_.jitter.count() > 0) {
      delay += Duration(std::uniform_int_distribution<std::int64_t>(-profile_.jitter.count(),
                                                                     profile_.jitter.count())(random_));
    }
    ++counts_.passed;
    if (profile_.reorders) return serialised + delay;
    lastLeft_ = std::max(lastLeft_, serialised + delay);
    return lastLeft_;
  }

  const Counts& counts() const { return counts_; }
  const LinkProfile& profile() const { return profile_; }

 private:
  LinkProfile profile_;
  std::mt19937_64 random_;
  Duration lastSerialised_{0};  // when the bottleneck has sent all it holds
  std::deque<Duration> waiting_;  // with a bound in packets: when each queued packet is sent
  Duration lastLeft_{0};  // in order: when the last packet left
  Counts counts_;
};

}  // namespace tessaran::testing
