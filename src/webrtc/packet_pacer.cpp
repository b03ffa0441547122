#include "webrtc/packet_pacer.h"

#include <algorithm>
#include <cmath>

namespace tessaran {

std::chrono::nanoseconds PacketPacer::delayFor(std::chrono::nanoseconds now, std::size_t bytes) {
  if (!(rateBps_ > 0) || !std::isfinite(rateBps_)) {
    drainedAt_ = now;
    return std::chrono::nanoseconds(0);
  }
  auto span = [this](double bits) { return std::chrono::nanoseconds(static_cast<std::int64_t>(bits * 1e9 / rateBps_)); };
  // An empty bucket stays empty: idle time is no credit.
  const auto from = std::max(drainedAt_, now);
  // The packet may leave once the bucket has drained to the burst below it.
  const auto leaves = std::max(now, from - span(static_cast<double>(kBurstBytes) * 8));
  drainedAt_ = from + span(static_cast<double>(bytes) * 8);
  return leaves - now;
}

}  // namespace tessaran
