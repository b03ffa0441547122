// bandwidth_estimator.h: how many bits per second the path to the viewer
// carries, from transport-wide congestion control feedback (the RTP
// session's twcc-stats) or, where the viewer gives none, from its receiver
// reports and its requests for lost packets.
//
// Shaped like libwebrtc's estimator, small. It backs off to 0.85 of what the
// viewer actually received (while a queue stands, over the last 300 ms of
// arrivals the feedback reports, when that is less than over the feedback's
// window: a link that narrows shows there at once) when a queue stands on the path: the least
// one-way delay of the last half second 25 ms above the least of the last
// 30 s (from the packets each feedback reports), or the viewer receiving
// under 0.8 of what was sent while a queue builds. A full queue no longer
// grows, it drops, so the delay itself is judged rather than its trend. It
// backs off by half the loss share when more than 10 % of a loss sample's
// packets are lost, holds between 2 % and 10 % and while the newest feedback
// shows a queue (its least delay 50 ms over the path's), and otherwise probes up by
// 8 % a second, but only while the sender uses most of the estimate (a
// still screen proves nothing about the path; under the modest start below,
// which any path is taken to carry, it climbs whatever the sender uses, so
// that a sender that fell to a trickle is never held there). A sender that
// can probe climbs no further than 1.2 times what arrives, and probes past
// it: its encoder follows the estimate seconds late. A loss sample
// is at least 20 packets and half a second: one feedback covers a frame's
// few packets, in which a single packet lost at random reads as 20 to 100 %
// loss.
//
// Near what the link carried when a queue last stood it climbs by 1.5 % of
// that a second, no further than 1.2 times that until the link is seen to
// carry more than it did then (with transport-wide feedback, what arrives
// with no queue at 1.5 times that figure is such a sign at once, whatever
// holds the climb), and only while the link was lately seen to
// carry about the estimate: the queue that overshooting it builds is what the viewer waits
// for, and an estimate that climbed past the link unproven leaves the next
// burst of repairs or key frame a queue that overflows. A sender is held
// back by itself there: its encoder is given the estimate less a quarter
// kept for repairs, and its screen may give less still. Such a sender is
// never held against a rate it cannot reach: where it can (transport-wide
// feedback, and retransmissions it may send again), it probes, filling up to
// a little over the estimate with retransmissions of what it sent lately for
// a short while (probeRateBps), and what arrives of them proves the estimate
// or a queue shows that the link carries less; where it cannot, nothing
// holds the climb but the queue itself.
//
// A link that collapses far under what is sent shows in the newest
// feedback, before half a second of delays can show it: what arrived over
// the last 150 ms of the viewer's clock is under half of what was sent while
// the feedback's greatest delay stands 50 ms over the path's least (or under
// a quarter of it while the sender used the estimate: a viewer that sends
// its feedback as frames complete sends it a few tenths of a second apart on
// a link a tenth as wide). While the newest packets waited in a queue, what
// arrived over the time they waited counts too: the link was busy all that
// while, so two packets tell its rate, where the 150 ms may still hold
// packets that came at the old rate. The estimate then goes at once to under what
// arrived over the last 80 ms, and lower at each feedback while the collapse
// shows. The delays are judged less the time a packet takes to cross the
// link at the rate they arrive (32 ms for 1,200 bytes at 300 kbit/s), which
// the path's least delay, seen at megabits, does not hold.
//
// A link that collapses for a while (a radio that fades, a neighbour's
// download) takes the estimate down to a fraction of where it was; when it
// comes back, 8 % a second would take half a minute to return. So after a run
// of back-offs that ends under half of where it started, with the viewer
// receiving under half of what it did on average over the 2 s before (the
// link's collapse, not a queue drained or a loss), the estimate climbs back
// towards that start, three times over each second, once no queue has shown
// for 0.3 s, for 10 s, whatever share of it the sender uses (but no further
// than 1.5 times what the viewer received on average over those 2 s: never an
// unused start value, nor a rate far above what the sender put to the test),
// and with transport-wide feedback no further than twice what arrives now,
// probing where the sender can.
// On a link still narrow the climb meets a queue within its first steps, and
// at its first sign (25 ms) goes back to where it began, as a failed probe
// does. When a queue the collapse left drains at once (the link is back and
// carried it off at its old rate), the climb goes straight to 0.85 of what
// arrived over those moments, as far as its start; once what arrives with
// no queue is 1.5 times where the climb started, the link is back, and the
// climb goes straight to 0.85 of its start. What the link carried while
// it was down no longer slows the climb once the climb back ends. A back-off
// deeper than 0.85 of what arrived, to drain a queue, returns there once the
// queue is gone. A receiver report's received rate covers seconds, in which
// the link may have carried its old rate for the most part: there a queue
// grown within one report's span by more than such a back-off drains marks the
// collapse, and the first report after it with the round trip back near its
// least climbs back over all the time since the report before (the next may be
// seconds away).
//
// The feedback counts a packet that another overtook on the path as lost
// (it names it lost before it comes); the receiver reports count after
// reordering settles. So while both come, the share lost is the less of
// the two: on a link that reorders, the feedback's share alone went over 10 %
// where 3 % was lost, and backed the estimate off to a fifth of the link.
// The reports' share is taken from their count of packets lost, which goes
// back when a packet comes late: each report's fraction lost counts such a
// packet lost for good, twice the loss in all with reports 50 ms apart.
// Before the reports first say what was lost, the feedback's share ends no
// start-up ramp while the delays show no queue (what overflows a queue
// waited in it first): the ramp holds until they say.
//
// Without transport-wide feedback the receiver reports say the same, later
// and coarser, and each is read on its own, however far apart they come (a
// viewer that leaves rtpbin's default interval reports every 2 to 7 s):
// its share lost (judged as samples are), its round trip (which grows with
// the queue: tens of milliseconds become seconds) and what the viewer
// received since the report before. A round trip 60 ms above the least of
// 30 s is a queue: in two reports in a row, or in one that comes a second or
// more after the one before (a queue has had its time to show; unless the
// sender used little of the estimate, when the one sender report the viewer
// names may have met a key frame's burst); so is, over such an interval,
// what passed the viewer's highest sequence number falling well under what
// was sent (the first report's round trip is the least so far, queue and
// all). The estimate then backs off to under what was received, by enough
// to drain the queue before the next report can say more, and back to 0.85
// of it once a report shows the queue gone; 30 ms above the least, it holds,
// never climbing while a queue stands, and a report seconds long that shows
// such a queue while the sender used the estimate says what the link
// carries: what arrived. A round trip is as new as the sender
// report it was read from (the sender sends one every second or so, and a
// viewer that reports every 50 ms names each some twenty times): a queue
// is backed off from once per sender report, unless a later report shows
// it grown, and the reports' first second, whose received rate still counts
// from the first packet sent, backs nothing off. Reports a few tens of
// milliseconds apart show a queue as it builds in the delay of the newest
// packet each names, which ends a climb back at once; that climb goes no
// further than twice what they show arriving. One standing 60 ms over its
// least through 200 ms of reports, while what they show arriving meanwhile
// is under 0.8 of the estimate (a link that stepped far down), backs off at
// once to under that, once per queue; the sender reports of the second that
// back-off drains the queue in do not read it again. Between sparse reports the
// viewer's requests for lost packets tell of a queue that overflows (or of packets so
// late that the viewer takes them for lost): more than 10 % of the packets
// sent since the last report asked for again back the estimate off as loss
// does, and the report that follows does not count that loss twice. Requests
// overstate loss: a viewer asks again until the repair comes, and asks for
// a packet that another overtook on the path, which then comes after all.
// So each packet counts once, and the share is taken at what the reports of
// the last 30 s say was lost of what was asked for. Only a queue backs the
// estimate off to 0.85 of what got through: a request's delay (from sending
// the packet after it, whose arrival showed the viewer the gap, to the
// request; one under half the reports' least round trip names a packet the
// viewer asked for before it could come) is a round trip, queue and all, and
// one 60 ms above the least of 30 s (of the requests, or of the reports'
// round trips and 60 ms more for the viewer to find the gap) is a queue that
// overflows, read once half a second of requests shows it (but not within a
// second of a back-off, while the queue it drains still stands, unless the
// packets sent once the sender came down, 300 ms after it, met the queue as
// full as the back-off found it: the link carries less than the sender came
// down to, and the back-off goes under what it sent since, by enough to drain
// the queue in what is left of that second; nor, for two
// seconds after a back-off on requests, one well under the queue it read:
// that queue draining). Requests for packets sent before a back-off name what
// its queue lost, which it judged: they count as no new loss. Where no report said yet what the link carries, it
// is then taken to carry what the back-off leaves, until a report with no
// queue says it carried more. A request that shows a queue alone, the one
// before it showing none, waits for the next (a viewer asks late now and
// then), but during the start-up ramp. Reordering alone never
// lowers the estimate. Between reports seconds apart the sender fills more
// of the estimate (repairShare), and the climb covers the time since the
// report before, no further than 1.2 times what it showed the link carrying
// (what passed the highest sequence number, lost or not, and the
// retransmissions sent; over a span in which the estimate backed off, what
// arrived: its losses are a queue's overflow, which the link never carried):
// nothing else shows a climb past the link before the next report. The start-up ramp below doubles, over reports,
// no further than twice what the last showed arriving: an overshoot stands
// until the next. It ends at the first report whose round trip stands 30 ms
// over its least (the link is near full), or at a first report that shows
// well under what the sender put out passing, with the estimate near what
// arrived.
//
// The bounds hold the start value; once feedback comes, the estimate stays
// under the maximum and goes as low as the path shows, down to 100 kbit/s
// (or the minimum, when lower): a sender's minimum above what the link
// carries would only keep its queue full.
//
// The start value is a guess about the link, and a sender that opens with a
// key frame and a second of video at a guess above the link fills its queue
// and loses most of both. So the estimate starts at kRampStartBps (when the
// start value is higher) and doubles each second while the feedback shows
// what was sent arriving, until it meets the start value; at the first sign
// of congestion the ramp ends and the estimate falls to what the path
// carried (at least half the ramp's rate). The ramp starts at half of an
// ordinary Wi-Fi link's 2 Mbit/s: started at the whole of it, the first key
// frame and the frames behind it, paced above the encoder's rate, filled
// such a link's queue before the first feedback came, and the viewer's first
// seconds were repairs and a second key frame. An estimate that never left
// an unused start value also made a later collapse of the link look like no
// collapse at all (the viewer had received a small share of it): what the
// estimate says is always a rate the sender put to the test.
//
// Pure: the caller passes every reading with its own instant.
//
//   BandwidthEstimator estimator({.minBps = 200'000, .startBps = 2'000'000, .maxBps = 2'000'000});
//   estimator.onTransportFeedback({.at = now, .bitrateSentBps = 1.9e6, .bitrateReceivedBps = 1.2e6, ...});
//   encoder.setRate(std::min(senderMax, estimator.estimateBps()));
//   if (auto probe = estimator.probeRateBps(now)) fillUpTo(*probe);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tessaran {

struct BandwidthBounds {
  std::int64_t minBps = 0;
  std::int64_t startBps = 0;
  std::int64_t maxBps = 0;
  bool operator==(const BandwidthBounds&) const = default;
};

// One reading of the RTP session's transport-wide feedback statistics.
struct TransportFeedbackSample {
  std::chrono::nanoseconds at{0};
  double bitrateSentBps = 0;
  double bitrateReceivedBps = 0;
  double packetLossPercent = 0;
  std::int64_t packetsSent = 0;            // in the feedback's window; 0: nothing to learn
};

// What a receiver report says, for viewers without transport-wide feedback:
// each figure since the report before.
struct ReceiverReportSample {
  std::chrono::nanoseconds at{0};
  std::optional<double> fractionLost;  // 0...1
  // The packets lost since the viewer's first, as the report counts them:
  // a packet that came after the report before counted it lost is counted
  // back, which the fraction lost (never under none) cannot do.
  std::optional<std::int64_t> packetsLost;
  std::optional<double> roundTripMs;
  // When the sender report that round trip was read from was sent: each
  // report that names it again gives the same reading, of the queue then.
  std::optional<std::chrono::nanoseconds> roundTripSentAt;
  // From sending the newest packet the report names to the report's
  // arrival: a round trip, queue and all, read afresh in every report (and
  // however long the viewer took to report after that packet).
  std::optional<std::chrono::nanoseconds> newestPacketDelay;
  std::optional<double> bitrateSentBps;  // what the sender put out
  double repairsSentBps = 0;             // ...and its retransmissions, on a stream of their own
  std::optional<double> receivedBps;     // what the viewer received
  double receivedBytes = 0;              // ...since the report before alone
  std::int64_t packets = 0;              // the packets the report covers; 0: unknown (judged as a whole sample)
  std::chrono::nanoseconds span{0};      // how long the rates cover; 0: unknown
  std::int64_t requested = 0;            // distinct packets the viewer asked for again since the report before
};

// The viewer's requests for lost packets (NACKs) that came between its
// receiver reports.
struct RepairRequestSample {
  std::chrono::nanoseconds at{0};
  std::int64_t requested = 0;  // packets asked for again, each once
  std::int64_t sent = 0;       // media packets sent since the sample or report before
  std::int64_t sentBytes = 0;  // ...and their bytes
  // The least time from sending the packet after one of those (whose
  // arrival showed the viewer the gap) to the request arriving: a round
  // trip, queue and all; none where unknown.
  std::optional<std::chrono::nanoseconds> leastDelay;
};

// The least of the values noted over a span, kept in amortised constant time:
// each value noted drops those before it that are no less, so the front is
// the least of the span and the back the newest.
template <typename T>
class WindowedMinimum {
 public:
  void note(std::chrono::nanoseconds at, T value, std::chrono::nanoseconds span) {
    while (!kept_.empty() && kept_.back().second >= value) kept_.pop_back();
    kept_.emplace_back(at, value);
    expire(at, span);
  }
  void expire(std::chrono::nanoseconds at, std::chrono::nanoseconds span) {
    while (!kept_.empty() && kept_.front().first < at - span) kept_.pop_front();
  }
  bool empty() const { return kept_.empty(); }
  const T& least() const { return kept_.front().second; }
  const T& newest() const { return kept_.back().second; }
  std::chrono::nanoseconds newestAt() const { return kept_.back().first; }

 private:
  std::deque<std::pair<std::chrono::nanoseconds, T>> kept_;
};

// What receiver reports said arrived (when, bytes), for the rate over a
// span: the reports of the last span after the one the span starts from, or
// since the report before when that is longer. What starts it counts nothing.
class ReportedArrivals {
 public:
  void restart(std::chrono::nanoseconds at) {
    kept_.clear();
    kept_.emplace_back(at, 0.0);
  }
  void clear() { kept_.clear(); }
  void note(std::chrono::nanoseconds at, double bytes) { kept_.emplace_back(at, bytes); }
  // Drops what the span ending at `at` no longer needs; the rate over the
  // rest, once it covers any time.
  std::optional<double> rateBps(std::chrono::nanoseconds at, std::chrono::nanoseconds span) {
    while (kept_.size() > 2 && kept_[1].first <= at - span) kept_.pop_front();
    if (kept_.size() < 2 || at <= kept_.front().first) return std::nullopt;
    double bytes = 0;
    for (auto report = std::next(kept_.begin()); report != kept_.end(); ++report) bytes += report->second;
    return bytes * 8 / std::chrono::duration<double>(at - kept_.front().first).count();
  }
  // How long before `at` the span starts.
  std::chrono::nanoseconds covered(std::chrono::nanoseconds at) const {
    return kept_.empty() ? std::chrono::nanoseconds(0) : at - kept_.front().first;
  }

 private:
  std::deque<std::pair<std::chrono::nanoseconds, double>> kept_;
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(BandwidthBounds bounds);

  // New bounds. The start value counts only while no feedback came yet; an
  // estimate above the new maximum is moved under it (and, before any
  // feedback, one under the minimum above it).
  void setBounds(BandwidthBounds bounds);
  // The sender can probe: it sends what probeRateBps asks for, and the
  // transport-wide feedback counts it.
  void setCanProbe(bool canProbe) { canProbe_ = canProbe; }
  void onTransportFeedback(const TransportFeedbackSample& sample);
  // The least one-way delay of the packets one transport-wide feedback
  // reports as arrived (arrival less sending, so up to the constant offset
  // between the viewer's clock and the sender's), read as it comes, and the
  // greatest, where known.
  void onPacketDelay(std::chrono::nanoseconds at, std::chrono::nanoseconds oneWayDelay,
                     std::optional<std::chrono::nanoseconds> greatestDelay = std::nullopt);
  // When each packet a transport-wide feedback reports arrived (on the
  // viewer's clock) and its bytes: while a queue stands, what the link
  // delivers now, where the feedback's own rates span a window of the past.
  void onPacketArrivals(std::chrono::nanoseconds at,
                        const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>>& arrivals);
  // Both ignored while transport-wide feedback keeps coming.
  void onReceiverReport(const ReceiverReportSample& sample);
  void onRepairRequests(const RepairRequestSample& sample);

  std::int64_t estimateBps() const;
  // The share of the estimate the sender keeps for its retransmissions; its
  // media take the rest. A quarter, but less where the only feedback is
  // receiver reports seconds apart: a sender at three quarters of the
  // estimate shows no queue until the estimate stands a third over the link,
  // and the report that shows it may be 7 s away (the estimate stood 1.3
  // times link b for 10 s). Filling more of it, the sender meets the link
  // while the estimate is under 1.2 times it, where the climb between such
  // reports stops (no further than 1.2 times what the last showed passing).
  double repairShare() const;
  static constexpr double kSparseReportsRepairShare = 0.12;
  // While a probe runs: the rate the sender is to put out in all, filling
  // what its media and repairs leave with retransmissions of what it sent lately.
  std::optional<std::int64_t> probeRateBps(std::chrono::nanoseconds at) const;
  static constexpr std::int64_t kRampStartBps = 1'000'000;
  const BandwidthBounds& bounds() const { return bounds_; }
  bool hasFeedback() const { return lastUpdateAt_.has_value(); }

 private:
  // What one reading says, for update().
  struct Reading {
    std::chrono::nanoseconds at{0};
    double lossShare = 0;
    bool lossJudged = false;  // lossShare covers a whole sample, new since the last call
    bool congested = false;   // a queue is building
    bool collapse = false;    // the link carries a small share of what is sent, read from what arrives now
    std::optional<double> receivedBps;
    std::optional<double> sentBps;
    // Given by a receiver report seconds long, and only there: what passed
    // the viewer's highest sequence number, lost on the way or not, and the
    // retransmissions sent (the link carried that much).
    std::optional<double> passedBps;
    bool holding = false;     // a queue shows that is not yet judged congestion: no probing up
    bool queueShows = false;  // any sign of a queue, which ends a climb back from a collapse
    bool queueHolds = false;  // a clear one, which holds any climb
    bool randomLoss = false;  // what is lost, no queue shows for: a moderate share holds nothing
    std::chrono::nanoseconds queue{0};
    std::chrono::nanoseconds drainSpan{0};  // a back-off on a queue drains it over this long
    bool transportWide = false;
    bool probing = false;     // transport-wide feedback that counts what a probe sends
    // receivedBps is what was sent less what the viewer asked for again:
    // over what the link carries while a queue grows, so neither where the
    // link stands nor where to return once the queue drained.
    bool sentLessRequested = false;
  };
  void update(const Reading& reading);
  // The climb, when nothing holds the estimate.
  void climb(const Reading& reading, double elapsedSeconds);
  // Into the bounds: [minimum, maximum] before any feedback, then down to
  // 100 kbit/s (or the minimum, when lower).
  void clamp();
  // What the link is taken to carry (none: unknown), and whether that is what
  // a back-off on requests left before any report said.
  void setCapacity(std::optional<double> bps, bool fromRequests = false);
  // Ends the start-up ramp near what a report showed arriving, taken for what the link carries.
  void endRampNear(double receivedBps);
  // The repair requests are sampled afresh (from a report, or from when the next comes).
  void restartRepairSample(std::optional<std::chrono::nanoseconds> from);
  // How far the one-way delay lately stands above its least: a queue. None without recent delays.
  std::optional<std::chrono::nanoseconds> queueingDelay(std::chrono::nanoseconds at) const;
  // How long the packets arriving lately take to cross the link at the rate they arrive, which is no queue.
  std::chrono::nanoseconds packetTime(std::chrono::nanoseconds at) const;
  // The same for the newest feedback's greatest delay: a queue that grows shows there first.
  std::optional<std::chrono::nanoseconds> greatestQueueingDelay(std::chrono::nanoseconds at) const;
  // The same for the newest feedback alone.
  std::optional<std::chrono::nanoseconds> newestQueueingDelay(std::chrono::nanoseconds at) const;
  // How long the newest feedback's packet took over the path's least, its own
  // time on the link included: how long the link was busy before it.
  std::optional<std::chrono::nanoseconds> newestWait(std::chrono::nanoseconds at) const;
  void start();
  // A probe is wanted: `continuous` (the ramp) keeps one running, else one
  // starts when the last is kProbeSpacing old.
  void wantProbe(std::chrono::nanoseconds at, bool continuous);

  BandwidthBounds bounds_;
  double estimateBps_;
  bool canProbe_ = false;
  std::optional<std::chrono::nanoseconds> lastUpdateAt_;
  std::optional<std::chrono::nanoseconds> lastDecreaseAt_;
  std::optional<std::chrono::nanoseconds> lastTransportFeedbackAt_;
  // The feedback of the last kDelayWindow, and when the window starts.
  struct Feedback {
    std::chrono::nanoseconds at{0};
    double packets = 0;
    double sentBps = 0;
    double receivedBps = 0;
    double lost = 0;  // packets the feedback names lost
  };
  std::deque<Feedback> recent_;
  std::optional<std::chrono::nanoseconds> recentFrom_;
  // The one-way delays reported over kQueueSpan and over kBaseDelaySpan.
  WindowedMinimum<std::chrono::nanoseconds> recentDelays_;
  WindowedMinimum<std::chrono::nanoseconds> baseDelays_;
  // The greatest delay of the newest feedback, and when it came.
  std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> greatestDelay_;
  int overuseCount_ = 0;
  // The arrivals of the last kArrivalSpan of the viewer's clock (when, bytes), and when the last feedback came.
  std::deque<std::pair<std::chrono::nanoseconds, std::int64_t>> arrivals_;
  std::optional<std::chrono::nanoseconds> arrivalsAt_;
  // What the link delivered over the newest `over` of them; none where they span less than `least`.
  std::optional<double> arrivalRateBps(std::chrono::nanoseconds at, std::chrono::nanoseconds over,
                                       std::chrono::nanoseconds least) const;
  // The round trips of the receiver reports of the last kBaseDelaySpan, and
  // how many reports in a row stood above the least.
  WindowedMinimum<double> baseRoundTrips_;
  int roundTripOveruseCount_ = 0;
  // When a round trip last took the estimate down (a back-off, the ramp's
  // end), and that round trip: one no longer, read from a sender report sent
  // before then, reads the same queue again.
  std::optional<std::pair<std::chrono::nanoseconds, double>> roundTripJudged_;
  // The reports' newest packet delays, over kFreshQueueSpan and over kBaseDelaySpan.
  WindowedMinimum<std::chrono::nanoseconds> recentReportDelays_;
  WindowedMinimum<std::chrono::nanoseconds> baseReportDelays_;
  // What the reports over kFreshQueueSpan said arrived, and when the queue
  // they show last backed the estimate off, and whether it drained since.
  ReportedArrivals reportArrivals_;
  std::optional<std::chrono::nanoseconds> reportQueueJudgedAt_;
  bool reportQueueDrained_ = true;
  std::optional<std::chrono::nanoseconds> lastReportAt_;
  bool sparseReportsOnly_ = false;  // the feedback is receiver reports seconds apart
  // When the first report came, and the span it covered (from the first packet sent).
  std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> firstReportAt_;
  // After a back-off deeper than kDelayBackoff of what arrived (to drain a
  // queue), where it would have gone without: the estimate returns there
  // once a report shows the queue gone.
  std::optional<double> drainedFromBps_;
  // The packets since the last loss judgement (of the feedback, of the
  // reports, of the repair requests since the last report).
  struct LossSample {
    std::optional<std::chrono::nanoseconds> from;
    std::int64_t sent = 0;
    double lost = 0;
  };
  LossSample lossSample_;
  LossSample reportLossSample_;
  LossSample repairSample_;
  double repairSampleBytes_ = 0;  // the bytes sent over repairSample_
  std::optional<std::chrono::nanoseconds> repairSampleDelay_;  // the least request delay over repairSample_
  int repairSampleDelays_ = 0;  // the requests over repairSample_ with a delay
  std::optional<std::chrono::nanoseconds> lastRequestQueueAt_;  // the last request with a delay showed a queue then
  // The least request delays of the last kBaseDelaySpan.
  WindowedMinimum<std::chrono::nanoseconds> baseRequestDelays_;
  // When requests last backed the estimate off on a queue, and that queue.
  std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> requestQueueJudged_;
  // The queue the newest back-off was to drain (none: it drained none), and
  // what it took the link to carry.
  std::optional<std::pair<std::chrono::nanoseconds, double>> backoffQueue_;
  // What the sender put out from kDecreaseSpacing after the newest back-off
  // on, as the requests' samples count it: from when, and the bytes. Reset
  // with each back-off.
  struct SentAfterBackoff {
    std::chrono::nanoseconds from{0};
    double bytes = 0;
  };
  std::optional<SentAfterBackoff> sentAfterBackoff_;
  // What each report of the last kBaseDelaySpan said: when, the packets
  // asked for again since the report before, and those lost.
  struct RequestsAndLoss {
    std::chrono::nanoseconds at{0};
    double requested = 0;
    double lost = 0;
  };
  std::deque<RequestsAndLoss> requestsAndLoss_;
  // The share of the packets asked for again that the reports say were lost.
  double lostShareOfRequested() const;
  // While transport-wide feedback comes: the share the receiver reports say
  // was lost over the last whole sample, and when.
  LossSample reportedLossSample_;
  std::optional<std::pair<std::chrono::nanoseconds, double>> reportedLoss_;
  // The newest such report's count of packets lost, and when it came.
  std::optional<std::pair<std::chrono::nanoseconds, std::int64_t>> reportedPacketsLost_;
  bool repairBackOffSinceReport_ = false;
  double lossShare_ = 0;  // of the last whole sample
  // What the link carried when a queue last showed (the received rate), and
  // whether it is what a back-off on requests left, before any report said.
  std::optional<double> capacityBps_;
  bool capacityFromRequests_ = false;
  // While the start-up ramp runs: where it ends.
  std::optional<double> rampToBps_;
  // When the link was last seen to carry about the estimate, and the probe.
  std::optional<std::chrono::nanoseconds> provenAt_;
  std::optional<std::chrono::nanoseconds> probeUntil_;
  std::optional<std::chrono::nanoseconds> probeStartedAt_;
  // A run of back-offs (none further apart than kEpisodeGap) starts from this estimate.
  double episodeFromBps_ = 0;
  double episodeCarriedBps_ = 0;  // what the viewer received over kCarriedSpan before it, on average
  // After a back-off to under half of where the run started: that start, and
  // until when the estimate may climb back to it quickly once no queue shows.
  std::optional<double> recoverToBps_;
  std::optional<std::chrono::nanoseconds> recoverUntil_;
  // Where the current climb back started.
  std::optional<double> attemptFromBps_;
  // What the viewer received lately while no queue stood (each with when).
  std::deque<std::pair<std::chrono::nanoseconds, double>> carried_;
};

}  // namespace tessaran
