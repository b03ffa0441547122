#include "webrtc/receiver_report_reader.h"

#include <algorithm>

namespace tessaran {

namespace {
// The sender reports remembered: at four a second, the last 16 s.
constexpr std::size_t kSenderReportsKept = 64;
// A highest sequence number that moves further than this (or back) is a
// restarted stream, not packets received.
constexpr std::uint32_t kLargestStep = 30'000;
}  // namespace

void ReceiverReportReader::mediaPacketSent(std::uint16_t sequence, std::size_t bytes) {
  bytes_[sequence] = static_cast<std::uint16_t>(std::min<std::size_t>(bytes, 0xFFFF));
}

void ReceiverReportReader::senderReportSent(std::uint32_t ntpMiddle, std::chrono::nanoseconds at) {
  senderReports_.emplace_back(ntpMiddle, at);
  while (senderReports_.size() > kSenderReportsKept) senderReports_.pop_front();
}

ReceiverReportSample ReceiverReportReader::reportArrived(std::chrono::nanoseconds at, const ReportBlock& block) {
  ReceiverReportSample sample{.at = at, .fractionLost = block.fractionLost / 256.0};
  if (block.lastSenderReport != 0) {
    const auto sent = std::find_if(senderReports_.rbegin(), senderReports_.rend(),
                                   [&](const auto& report) { return report.first == block.lastSenderReport; });
    if (sent != senderReports_.rend()) {
      const auto held = std::chrono::nanoseconds(
          static_cast<std::int64_t>(block.delaySinceLastSenderReport) * 1'000'000'000 / 65536);
      const auto roundTrip = at - sent->second - held;
      if (roundTrip.count() >= 0) sample.roundTripMs = std::chrono::duration<double, std::milli>(roundTrip).count();
    }
  }
  if (highest_ && block.extendedHighest != *highest_) {
    const std::uint32_t step = block.extendedHighest - *highest_;
    if (step <= kLargestStep) {
      double bytes = 0;
      for (std::uint32_t sequence = *highest_ + 1; sequence != block.extendedHighest + 1; ++sequence) {
        bytes += bytes_[static_cast<std::uint16_t>(sequence)];
      }
      delivered_.emplace_back(at, bytes * (1 - *sample.fractionLost));
    } else {
      delivered_.clear();
    }
  } else if (highest_) {
    delivered_.emplace_back(at, 0.0);
  }
  highest_ = block.extendedHighest;
  while (!delivered_.empty() && delivered_.front().first < at - kRateSpan) delivered_.pop_front();
  // The bytes of the first report in the span arrived before it starts.
  if (delivered_.size() >= 2 && at - delivered_.front().first >= kRateSpan / 2) {
    double bytes = 0;
    for (auto report = std::next(delivered_.begin()); report != delivered_.end(); ++report) bytes += report->second;
    sample.receivedBps = bytes * 8 / std::chrono::duration<double>(at - delivered_.front().first).count();
  }
  return sample;
}

}  // namespace tessaran
