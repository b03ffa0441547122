// packet_pacer.h: when each RTP packet of the video stream may leave, so that
// a large frame (a key frame above all) reaches the network spread over time
// instead of as one burst that fills a slow link's queue and loses its tail.
//
// A leaky bucket at a rate a little above what the encoder is given: packets
// leave at once while the bucket holds less than a short burst, and later
// ones wait for it to drain. The burst lets ordinary frames go out unpaced;
// only what is larger than that waits. A pause leaves no credit behind.
//
// Retransmissions share the bucket: they leave at once, ahead of the media
// that waits, and the media behind them waits the longer. They are also
// bounded to a quarter of the link's estimated rate (over half a second), so
// media and retransmissions together stay under what the link carries: a
// burst of losses does not come back as a larger burst that overflows the
// same queue again and again. A viewer whose retransmission is refused asks
// again or for a key frame. The encoder is given the link's rate less that
// budget (mediaRateBps), or less what they took lately when that is more:
// a burst of them then comes on top of media that leaves room for it, not on
// top of media that already fills the link, whose queue would overflow.
//
// While the estimate is probed, the pacer also says how much filler (the
// sender's retransmissions of what it sent lately) brings what leaves up to
// the probe's rate: what media and repairs leave of it, counted from the
// probe's start, and never more than kFillerSpan of it at once, so that a
// pause in the media is no credit for a burst. Filler waits for nothing and
// makes no media wait: the link's queue, which it is to test, is where it
// takes its turn.
//
// When the link's rate falls to under half of what it was within a second
// (the estimate cut on a link that narrowed), what waits to leave, and what
// the encoder puts out over its next frames while its own rate control
// catches up, were made for the link that is gone: paced at the encoder's
// multiple (nearly twice the new estimate) they left at 1.5 times a link
// cut to a tenth for a few hundred milliseconds, and waited in its queue
// instead, behind which everything after waited longer. For a second after
// such a cut packets leave no faster than the link's rate. That is still
// faster than the encoder's rate (it is given a share of the link), so
// frames go out, and a key frame waits here about as long as it would
// have in the link's queue.
//
// Pure: the caller passes every instant and does the waiting.
//
//   PacketPacer pacer;
//   pacer.setRate(estimateBps * PacketPacer::kRateFactor);
//   pacer.setLinkRate(now, estimateBps);
//   wait(pacer.delayFor(now, packet.size()));
//   if (!pacer.admitRetransmission(now, rtx.size(), estimateBps)) drop(rtx);
//   for (auto due = pacer.fillerDue(now, probeBps); due > 0; due -= sent) pacer.fillerSent(sent = resend());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessaran {

class PacketPacer {
 public:
  // How much faster than the encoder's rate packets may leave: frames vary
  // around that rate, and a frame must not wait for the one before it long.
  static constexpr double kRateFactor = 2.5;
  // What may leave at once, at any rate: a couple of ordinary packets.
  static constexpr std::size_t kBurstBytes = 2'400;

  // Bits per second; 0 or less: no pacing.
  void setRate(double bitsPerSecond) { rateBps_ = bitsPerSecond; }
  double rate() const { return rateBps_; }

  // The link's rate at `now` (the estimate); 0 or less: not known, no cut.
  void setLinkRate(std::chrono::nanoseconds now, double linkBps);
  static constexpr double kCutShare = 0.5;
  static constexpr std::chrono::milliseconds kCutSpan{1000};

  // How long a packet of `bytes` offered at `now` waits before it leaves
  // (0: at once). The packet counts as sent when that time is up.
  std::chrono::nanoseconds delayFor(std::chrono::nanoseconds now, std::size_t bytes);

  // Whether a retransmission of `bytes` may leave now, within
  // kRetransmissionShare of what a link of `linkBps` carries over
  // kRetransmissionWindow; one that may is counted in the bucket.
  bool admitRetransmission(std::chrono::nanoseconds now, std::size_t bytes, double linkBps);
  static constexpr double kRetransmissionShare = 0.25;
  static constexpr std::chrono::milliseconds kRetransmissionWindow{500};

  // How long what was admitted so far takes to leave, from `now`.
  std::chrono::nanoseconds backlog(std::chrono::nanoseconds now) const;

  // The rate of the retransmissions admitted lately, in bits per second:
  // each one's bytes count over kRetransmissionWindow, fading as it passes.
  double retransmissionRateBps(std::chrono::nanoseconds now) const;

  // What the media may use of a link of `linkBps`: the rest is kept for
  // retransmissions, `keptShare` of the link or what they took lately when
  // that is more, and never more than half the link.
  double mediaRateBps(std::chrono::nanoseconds now, double linkBps, double keptShare = kRetransmissionShare) const;

  // The bytes of filler due at `now` to bring what leaves up to `probeBps`
  // (none: no probe, which ends one); fillerSent counts what was sent of them.
  std::size_t fillerDue(std::chrono::nanoseconds now, std::optional<double> probeBps);
  void fillerSent(std::size_t bytes) { fillerCredit_ -= static_cast<double>(bytes); }
  static constexpr std::chrono::milliseconds kFillerSpan{100};

 private:
  double recentRetransmissionBytesAt(std::chrono::nanoseconds now) const;
  // The rate packets leave at, at `now`: rateBps_, or the link's after a cut.
  double pacingRate(std::chrono::nanoseconds now) const;

  double rateBps_ = 0;
  // The link's rate; the highest given since heldLinkAt_ (within kCutSpan),
  // against which a cut is read; until when packets leave at the link's rate.
  double linkBps_ = 0;
  double heldLinkBps_ = 0;
  std::chrono::nanoseconds heldLinkAt_{0};
  std::optional<std::chrono::nanoseconds> cutUntil_;
  // The retransmission budget in bytes, and when it was last topped up.
  double retransmissionBytes_ = 0;
  std::optional<std::chrono::nanoseconds> retransmissionAt_;
  // The retransmitted bytes lately (fading over the window), as of when.
  double recentRetransmissionBytes_ = 0;
  std::chrono::nanoseconds recentRetransmissionAt_{0};
  // When the bucket, with everything admitted so far, has drained to empty.
  std::chrono::nanoseconds drainedAt_{0};
  // While a probe runs: the bytes it is owed (less what left), as of when.
  double fillerCredit_ = 0;
  std::optional<std::chrono::nanoseconds> fillerAt_;
};

}  // namespace tessaran
