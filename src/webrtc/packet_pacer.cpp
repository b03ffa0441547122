#include "webrtc/packet_pacer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessaran {

void PacketPacer::setLinkRate(std::chrono::nanoseconds now, double linkBps) {
  const double before = std::exchange(linkBps_, linkBps);
  if (!(linkBps > 0) || !std::isfinite(linkBps)) {
    heldLinkBps_ = 0;
    cutUntil_.reset();
    return;
  }
  // A fall spread over more than kCutSpan is no cut: the encoder followed it.
  if (now - heldLinkAt_ >= kCutSpan) {
    heldLinkBps_ = before;
    heldLinkAt_ = now;
  }
  if (linkBps > heldLinkBps_) {
    heldLinkBps_ = linkBps;
    heldLinkAt_ = now;
  } else if (linkBps < kCutShare * heldLinkBps_) {
    cutUntil_ = now + kCutSpan;
    // A further cut is read against the rate this one left.
    heldLinkBps_ = linkBps;
    heldLinkAt_ = now;
  }
}

double PacketPacer::pacingRate(std::chrono::nanoseconds now) const {
  if (cutUntil_ && now < *cutUntil_ && rateBps_ > 0 && linkBps_ > 0) return std::min(rateBps_, linkBps_);
  return rateBps_;
}

std::chrono::nanoseconds PacketPacer::delayFor(std::chrono::nanoseconds now, std::size_t bytes) {
  const double rate = pacingRate(now);
  if (!(rate > 0) || !std::isfinite(rate)) {
    drainedAt_ = now;
    if (fillerAt_) fillerCredit_ -= static_cast<double>(bytes);
    return std::chrono::nanoseconds(0);
  }
  auto span = [rate](double bits) { return std::chrono::nanoseconds(static_cast<std::int64_t>(bits * 1e9 / rate)); };
  // An empty bucket stays empty: idle time is no credit.
  const auto from = std::max(drainedAt_, now);
  // The packet may leave once the bucket has drained to the burst below it.
  const auto leaves = std::max(now, from - span(static_cast<double>(kBurstBytes) * 8));
  drainedAt_ = from + span(static_cast<double>(bytes) * 8);
  if (fillerAt_) fillerCredit_ -= static_cast<double>(bytes);
  return leaves - now;
}

bool PacketPacer::admitRetransmission(std::chrono::nanoseconds now, std::size_t bytes, double linkBps) {
  if (!(linkBps > 0) || !std::isfinite(linkBps)) return true;
  const double bytesPerSecond = linkBps * kRetransmissionShare / 8;
  const double full = bytesPerSecond * std::chrono::duration<double>(kRetransmissionWindow).count();
  // The budget fills at its share of the rate up to one window's worth, and starts full.
  if (!retransmissionAt_) {
    retransmissionBytes_ = full;
  } else {
    const auto elapsed = std::max(now - *retransmissionAt_, std::chrono::nanoseconds(0));
    retransmissionBytes_ =
        std::min(full, retransmissionBytes_ + bytesPerSecond * std::chrono::duration<double>(elapsed).count());
  }
  retransmissionAt_ = now;
  if (static_cast<double>(bytes) > retransmissionBytes_) return false;
  retransmissionBytes_ -= static_cast<double>(bytes);
  if (fillerAt_) fillerCredit_ -= static_cast<double>(bytes);
  recentRetransmissionBytes_ = recentRetransmissionBytesAt(now) + static_cast<double>(bytes);
  recentRetransmissionAt_ = std::max(now, recentRetransmissionAt_);
  if (const double rate = pacingRate(now); rate > 0 && std::isfinite(rate)) {
    drainedAt_ = std::max(drainedAt_, now) +
                 std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(bytes) * 8 * 1e9 / rate));
  }
  return true;
}

double PacketPacer::recentRetransmissionBytesAt(std::chrono::nanoseconds now) const {
  const auto elapsed = std::max(now - recentRetransmissionAt_, std::chrono::nanoseconds(0));
  return recentRetransmissionBytes_ *
         std::exp(-std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(kRetransmissionWindow));
}

double PacketPacer::retransmissionRateBps(std::chrono::nanoseconds now) const {
  return recentRetransmissionBytesAt(now) * 8 / std::chrono::duration<double>(kRetransmissionWindow).count();
}

double PacketPacer::mediaRateBps(std::chrono::nanoseconds now, double linkBps, double keptShare) const {
  if (!(linkBps > 0) || !std::isfinite(linkBps)) return linkBps;
  const double kept = std::max(retransmissionRateBps(now), linkBps * keptShare);
  return std::max(linkBps / 2, linkBps - kept);
}

std::size_t PacketPacer::fillerDue(std::chrono::nanoseconds now, std::optional<double> probeBps) {
  if (!probeBps || !(*probeBps > 0) || !std::isfinite(*probeBps)) {
    fillerAt_.reset();
    fillerCredit_ = 0;
    return 0;
  }
  const double bytesPerSecond = *probeBps / 8;
  if (fillerAt_) {
    fillerCredit_ += bytesPerSecond * std::chrono::duration<double>(std::max(now - *fillerAt_, std::chrono::nanoseconds(0))).count();
  }
  fillerAt_ = std::max(now, fillerAt_.value_or(now));
  // At most kFillerSpan's worth owed; media above the probe's rate (a key
  // frame) is a debt of at most as much.
  const double span = bytesPerSecond * std::chrono::duration<double>(kFillerSpan).count();
  fillerCredit_ = std::clamp(fillerCredit_, -span, span);
  return fillerCredit_ > 0 ? static_cast<std::size_t>(fillerCredit_) : 0;
}

std::chrono::nanoseconds PacketPacer::backlog(std::chrono::nanoseconds now) const {
  return std::max(drainedAt_ - now, std::chrono::nanoseconds(0));
}

}  // namespace tessaran
