// receiver_report_reader.h: what a viewer's RTCP receiver reports on the
// media stream say of the path, for a viewer that gives no transport-wide
// feedback: the share lost, the round trip (from the sender report each
// block names and the receiver's delay since it, so no clock is shared; when
// the viewer still names one while two sent after it are overdue, a queue
// holds those, and the round trip is at least the time since the second),
// when that sender report was sent, the time from sending the newest packet
// the report names to the report's arrival, and what the viewer received
// (the packets up to its highest sequence number since the report before,
// as sent, less those lost), over the last second
// or, where reports come further apart (a viewer that leaves rtpbin's
// default interval reports every 2 to 7 s), since the report before,
// however long ago; what was sent meanwhile (before the first report: since
// the first packet); and, between reports, how many packets the viewer
// asked for again against how many were sent, with the least time from
// sending one of them to the request for it (a round trip, queue and all,
// which requests carry between reports seconds apart). A packet counts once
// however often it is asked for (a viewer asks again until the repair comes
// or the packet's deadline passes), and the report says how many of those
// asked for since the report before, so that the estimate can judge them
// against what the report says was lost (a viewer also asks for a packet
// that another overtook on the path, which then comes after all).
//
// Pure: the caller passes each packet sent, each sender report sent and each
// report block and request for lost packets on the media stream, with its
// own instant.
//
//   reader.mediaPacketSent(sequence, bytes, now);
//   reader.senderReportSent(ntpMiddle, now);
//   estimator.onReceiverReport(reader.reportArrived(now, block));
//   estimator.onRepairRequests(reader.repairsRequested(now, sequences));
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "webrtc/bandwidth_estimator.h"

namespace tessaran {

// One report block on the media stream, as RTCP carries it.
struct ReportBlock {
  std::uint8_t fractionLost = 0;      // of 256, since the report before
  std::uint32_t extendedHighest = 0;  // the highest sequence number received, with its cycles
  std::uint32_t lastSenderReport = 0;  // the middle 32 bits of its NTP time (0: none yet)
  std::uint32_t delaySinceLastSenderReport = 0;  // in 1/65536 s
  std::int32_t packetsLost = 0;  // cumulative, since the viewer's first packet (duplicates make it go back)
  std::uint32_t jitter = 0;      // interarrival jitter, in RTP timestamp units
};

// What the viewer's latest report on the media stream says, for the
// statistics: the same block the estimator read, with the round trip it gave.
struct ViewerReport {
  double fractionLost = 0;  // 0...1, since the report before
  std::int64_t packetsLost = 0;  // since the stream began; duplicates that outnumber the lost count as none lost
  // Since the first packet sent, less those lost; none before a packet was sent.
  std::optional<std::int64_t> packetsReceived;
  double jitterSeconds = 0;
  // The newest round trip a report gave: a block that names no sender report
  // we still know gives none, and the one before still holds.
  std::optional<double> roundTripMs;
};

class ReceiverReportReader {
 public:
  // None before the first report.
  const std::optional<ViewerReport>& latestReport() const { return latest_; }
  void mediaPacketSent(std::uint16_t sequence, std::size_t bytes, std::chrono::nanoseconds at);
  // A retransmission sent: what the link carried beyond the media, which
  // the viewer's reports on the media stream do not count.
  void repairSent(std::size_t bytes);
  // `ntpMiddle`: the middle 32 bits of the report's NTP time, as a block names it.
  void senderReportSent(std::uint32_t ntpMiddle, std::chrono::nanoseconds at);
  // The sample for the estimator: what the report says, with what was sent
  // since the report before (or the first packet).
  ReceiverReportSample reportArrived(std::chrono::nanoseconds at, const ReportBlock& block);
  // The viewer asked for these packets again (a NACK). Each packet counts
  // once within kRequestMemory, however often it is asked for.
  RepairRequestSample repairsRequested(std::chrono::nanoseconds at, const std::vector<std::uint16_t>& sequences);

  // The received rate is taken over the reports of this span, and at least
  // over the interval from the report before.
  static constexpr auto kRateSpan = std::chrono::seconds(1);
  // A request for a packet asked for within this long is a repeat; a packet
  // sent longer ago than this is given up by now.
  static constexpr auto kRequestMemory = std::chrono::seconds(2);

 private:
  std::array<std::uint16_t, 65536> bytes_{};  // of the packet last sent with each sequence number
  std::vector<std::chrono::nanoseconds> sentAt_ =
      std::vector<std::chrono::nanoseconds>(65536, std::chrono::nanoseconds::min());  // ...and when (min: never)
  std::deque<std::pair<std::uint32_t, std::chrono::nanoseconds>> senderReports_;
  // When the newest sender report a viewer named so far was sent.
  std::optional<std::chrono::nanoseconds> newestNamed_;
  std::optional<std::uint32_t> highest_;
  // What each report said arrived since the one before.
  ReportedArrivals delivered_;
  // The first packet sent (sequence number, when), which the first report counts from.
  std::optional<std::pair<std::uint16_t, std::chrono::nanoseconds>> first_;
  // ...as the viewer's reports extend its sequence number.
  std::optional<std::uint32_t> firstExtended_;
  std::optional<ViewerReport> latest_;
  // The bytes sent since the report before, and from when.
  double bytesSent_ = 0;
  double repairBytesSent_ = 0;  // since the report before
  std::optional<std::chrono::nanoseconds> sentFrom_;
  // The media packets sent (and their bytes), and how many when the last sample was taken.
  std::int64_t packetsSent_ = 0;
  std::int64_t packetsSentAtLastSample_ = 0;
  std::int64_t packetBytesSent_ = 0;
  std::int64_t packetBytesSentAtLastSample_ = 0;
  // The packets asked for within kRequestMemory (and when, oldest first),
  // and how many were new since the last report.
  std::unordered_set<std::uint16_t> requested_;
  std::deque<std::pair<std::chrono::nanoseconds, std::uint16_t>> requestTimes_;
  std::int64_t requestedSinceReport_ = 0;
};

}  // namespace tessaran
