#include "webrtc/receiver_report_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tessaran {

namespace {
// The sender reports remembered: at four a second, the last 16 s.
constexpr std::size_t kSenderReportsKept = 64;
// A highest sequence number that moves further than this (or back) is a
// restarted stream, not packets received.
constexpr std::uint32_t kLargestStep = 30'000;
// A run of packets asked for together longer than this is searched no further for the one after it.
constexpr int kLongestRunAskedFor = 64;
// Every video payload format here (H.264, H.265, VP8) runs a 90 kHz RTP clock.
constexpr double kVideoClockRate = 90'000;
}  // namespace

void ReceiverReportReader::mediaPacketSent(std::uint16_t sequence, std::size_t bytes, std::chrono::nanoseconds at) {
  bytes_[sequence] = static_cast<std::uint16_t>(std::min<std::size_t>(bytes, 0xFFFF));
  sentAt_[sequence] = at;
  ++packetsSent_;
  packetBytesSent_ += static_cast<std::int64_t>(bytes);
  bytesSent_ += static_cast<double>(bytes);
  if (!first_) first_.emplace(sequence, at);
  if (!sentFrom_) sentFrom_ = at;
}

void ReceiverReportReader::repairSent(std::size_t bytes) { repairBytesSent_ += static_cast<double>(bytes); }

void ReceiverReportReader::senderReportSent(std::uint32_t ntpMiddle, std::chrono::nanoseconds at) {
  senderReports_.emplace_back(ntpMiddle, at);
  while (senderReports_.size() > kSenderReportsKept) senderReports_.pop_front();
}

ReceiverReportSample ReceiverReportReader::reportArrived(std::chrono::nanoseconds at, const ReportBlock& block) {
  ReceiverReportSample sample{.at = at, .fractionLost = block.fractionLost / 256.0, .packetsLost = block.packetsLost};
  if (block.lastSenderReport != 0) {
    const auto sent = std::find_if(senderReports_.rbegin(), senderReports_.rend(),
                                   [&](const auto& report) { return report.first == block.lastSenderReport; });
    // One sent before a report the viewer named already reached it late:
    // held before the line's DTLS was up (a second and more), or overtaken
    // on the path. Its round trip is how long it was held, not a queue: on
    // link a that read a second, and the estimate fell to its floor.
    const bool stale = sent != senderReports_.rend() && newestNamed_ && sent->second < *newestNamed_;
    if (sent != senderReports_.rend() && !stale) {
      newestNamed_ = sent->second;
      const auto held = std::chrono::nanoseconds(
          static_cast<std::int64_t>(block.delaySinceLastSenderReport) * 1'000'000'000 / 65536);
      auto roundTrip = at - sent->second - held;
      auto sentAt = sent->second;
      // The viewer had not yet the sender reports sent after the one it
      // names: a queue holds them (one may be lost; two in a row seldom
      // are), and their round trip is at least the time since the second.
      if (std::distance(senderReports_.rbegin(), sent) >= 2 && at - std::prev(sent, 2)->second > roundTrip) {
        sentAt = std::prev(sent, 2)->second;
        roundTrip = at - sentAt;
      }
      if (roundTrip.count() >= 0) {
        sample.roundTripMs = std::chrono::duration<double, std::milli>(roundTrip).count();
        sample.roundTripSentAt = sentAt;
      }
    }
  }
  // A sequence number long unused is no figure.
  const auto newestSentAt = sentAt_[static_cast<std::uint16_t>(block.extendedHighest)];
  if (newestSentAt != std::chrono::nanoseconds::min() && at >= newestSentAt && at - newestSentAt < kRequestMemory) {
    sample.newestPacketDelay = at - newestSentAt;
  }
  if (sentFrom_ && at > *sentFrom_) {
    sample.span = at - *sentFrom_;
    sample.bitrateSentBps = bytesSent_ * 8 / std::chrono::duration<double>(sample.span).count();
    sample.repairsSentBps = repairBytesSent_ * 8 / std::chrono::duration<double>(sample.span).count();
  }
  bytesSent_ = 0;
  repairBytesSent_ = 0;
  sentFrom_ = at;
  // The first report counts from the first packet sent.
  if (!highest_ && first_) {
    highest_ = block.extendedHighest - static_cast<std::uint16_t>(block.extendedHighest - first_->first) - 1;
    firstExtended_ = *highest_ + 1;
    delivered_.restart(first_->second);
  }
  if (highest_ && block.extendedHighest != *highest_) {
    const std::uint32_t step = block.extendedHighest - *highest_;
    if (step <= kLargestStep) {
      double bytes = 0;
      for (std::uint32_t sequence = *highest_ + 1; sequence != block.extendedHighest + 1; ++sequence) {
        bytes += bytes_[static_cast<std::uint16_t>(sequence)];
      }
      sample.receivedBytes = bytes * (1 - *sample.fractionLost);
      delivered_.note(at, sample.receivedBytes);
      sample.packets = step;
    } else {
      delivered_.restart(at);  // the span starts again here
    }
  } else {
    delivered_.note(at, 0.0);
  }
  highest_ = block.extendedHighest;
  // For the statistics: what the block says, with the round trip it gave.
  ViewerReport report{.fractionLost = block.fractionLost / 256.0,
                      .packetsLost = std::max<std::int64_t>(0, block.packetsLost),
                      .jitterSeconds = block.jitter / kVideoClockRate,
                      .roundTripMs = sample.roundTripMs};
  if (firstExtended_) {
    const std::int64_t expected = static_cast<std::int64_t>(block.extendedHighest) - *firstExtended_ + 1;
    report.packetsReceived = std::max<std::int64_t>(0, expected - report.packetsLost);
  }
  if (!report.roundTripMs && latest_) report.roundTripMs = latest_->roundTripMs;
  latest_ = report;
  // The span: the reports of the last kRateSpan after the one it starts
  // from, or the interval from the report before when that is longer.
  sample.receivedBps = delivered_.rateBps(at, kRateSpan);
  packetsSentAtLastSample_ = packetsSent_;
  packetBytesSentAtLastSample_ = packetBytesSent_;
  sample.requested = std::exchange(requestedSinceReport_, 0);
  return sample;
}

RepairRequestSample ReceiverReportReader::repairsRequested(std::chrono::nanoseconds at,
                                                         const std::vector<std::uint16_t>& sequences) {
  RepairRequestSample sample{.at = at,
                             .sent = packetsSent_ - packetsSentAtLastSample_,
                             .sentBytes = packetBytesSent_ - packetBytesSentAtLastSample_};
  packetsSentAtLastSample_ = packetsSent_;
  packetBytesSentAtLastSample_ = packetBytesSent_;
  while (!requestTimes_.empty() && requestTimes_.front().first <= at - kRequestMemory) {
    requested_.erase(requestTimes_.front().second);
    requestTimes_.pop_front();
  }
  // Sorted once: a request can name hundreds, each looked for in the run after another.
  std::vector<std::uint16_t> asked(sequences);
  std::sort(asked.begin(), asked.end());
  for (const auto sequence : sequences) {
    if (!requested_.insert(sequence).second) continue;
    requestTimes_.emplace_back(at, sequence);
    ++sample.requested;
    // The viewer finds a packet missing when the one after it comes (the
    // first after it not asked for with it): the round trip counts from
    // sending that. Counted from the missing packet's own, it also held the
    // time until the sender sent again, and lone requests read as queues of
    // 250 to 400 ms on a path with none, between requests of 60 to 75 ms. A
    // sequence number long unused, or not yet sent, is no figure.
    auto next = static_cast<std::uint16_t>(sequence + 1);
    for (int ahead = 0; ahead < kLongestRunAskedFor && std::binary_search(asked.begin(), asked.end(), next); ++ahead) {
      ++next;
    }
    const auto sentAt = sentAt_[next];
    if (sentAt != std::chrono::nanoseconds::min() && at >= sentAt && at - sentAt < kRequestMemory) {
      sample.leastDelay = std::min(sample.leastDelay.value_or(at - sentAt), at - sentAt);
    }
  }
  requestedSinceReport_ += sample.requested;
  return sample;
}

}  // namespace tessaran
