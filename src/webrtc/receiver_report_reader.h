// receiver_report_reader.h: what a viewer's RTCP receiver reports on the
// media stream say of the path, for a viewer that gives no transport-wide
// feedback: the share lost, the round trip (from the sender report each
// block names and the receiver's delay since it, so no clock is shared) and
// what the viewer received (the packets up to its highest sequence number
// since the report before, as sent, less those lost), over the last second.
//
// Pure: the caller passes each packet sent, each sender report sent and each
// report block on the media stream, with its own instant.
//
//   reader.mediaPacketSent(sequence, bytes);
//   reader.senderReportSent(ntpMiddle, now);
//   if (auto sample = reader.reportArrived(now, block)) estimator.onReceiverReport(*sample);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "webrtc/bandwidth_estimator.h"

namespace tessaran {

// One report block on the media stream, as RTCP carries it.
struct ReportBlock {
  std::uint8_t fractionLost = 0;      // of 256, since the report before
  std::uint32_t extendedHighest = 0;  // the highest sequence number received, with its cycles
  std::uint32_t lastSenderReport = 0;  // the middle 32 bits of its NTP time (0: none yet)
  std::uint32_t delaySinceLastSenderReport = 0;  // in 1/65536 s
};

class ReceiverReportReader {
 public:
  void mediaPacketSent(std::uint16_t sequence, std::size_t bytes);
  // `ntpMiddle`: the middle 32 bits of the report's NTP time, as a block names it.
  void senderReportSent(std::uint32_t ntpMiddle, std::chrono::nanoseconds at);
  // The sample for the estimator (without the sending rate, which the caller knows).
  ReceiverReportSample reportArrived(std::chrono::nanoseconds at, const ReportBlock& block);

  // Reports further apart than this say nothing of the rate between them.
  static constexpr auto kRateSpan = std::chrono::seconds(1);

 private:
  std::array<std::uint16_t, 65536> bytes_{};  // of the packet last sent with each sequence number
  std::deque<std::pair<std::uint32_t, std::chrono::nanoseconds>> senderReports_;
  std::optional<std::uint32_t> highest_;
  // What each report said arrived since the one before, within kRateSpan.
  std::deque<std::pair<std::chrono::nanoseconds, double>> delivered_;
};

}  // namespace tessaran
