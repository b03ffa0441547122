/*
 * Boils a stats report, a map of loosely typed entries, down to a flat set of optional fields. The
 * constructor goes through the entries once for the numbers, fills gaps in the packet counts from
 * the remote side, and then follows ids from the selected candidate pair to its two candidates.
 * statDouble and statInt give nullopt for text they can't read, so a missing or malformed member
 * leaves its field empty and fails nothing. The averages are worked out on request from the stored
 * totals.
 */
#include "webrtc/stats_snapshot.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tessaran {
namespace {

bool startsWithSpace(std::string_view text) {
  char c = text.front();
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// integerValue of a boxed real: truncated toward zero, held inside the range.
std::int64_t truncatedInteger(double value) {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // The largest int64 has no exact double and would round up to 2^63, so the upper test is >=
  // against 2^63. The lower one is strict because -2^63 is itself a valid int64. Casting a value
  // outside the range would be undefined.
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string shortestText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// The first entry with a readable value wins. When `read` gives nullopt the field stays empty, so
// a later entry can still fill it.
template <class Field, class Read>
void fill(std::optional<Field>& field, const RtcStats& entry, const char* member, Read read) {
  if (field) return;
  auto found = entry.values.find(member);
  if (found == entry.values.end()) return;
  field = read(found->second);
}

const RtcStatsValue* member(const RtcStats& entry, const char* name) {
  auto found = entry.values.find(name);
  return found == entry.values.end() ? nullptr : &found->second;
}

std::optional<std::string> stringMember(const RtcStats& entry, const char* name) {
  const auto* value = member(entry, name);
  return value ? statString(*value) : std::nullopt;
}

// A member of a video stream entry: an absent kind counts as video.
bool isVideo(const RtcStats& entry) {
  auto kind = stringMember(entry, "kind");
  return !kind || *kind == "video";
}

// Turns a total in seconds into milliseconds per item: 2.5 s over 500 frames gives 5 ms. A count
// of zero or less gives nullopt, which also avoids dividing by zero.
std::optional<double> ratioMs(const std::optional<double>& total, const std::optional<std::int64_t>& count) {
  if (!total || !count || *count <= 0) return std::nullopt;
  return *total / static_cast<double>(*count) * 1000.0;
}

}  // namespace

std::optional<double> statDouble(const RtcStatsValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (v.empty() || startsWithSpace(v)) return std::nullopt;
          std::string_view text = v;
          // from_chars takes no leading plus, so one is removed here: +1.5 reads as 1.5. The next
          // check keeps +-1.5 from slipping through as -1.5.
          if (text.front() == '+') text.remove_prefix(1);
          if (text.empty() || (text.front() == '-' && v.front() == '+')) return std::nullopt;
          double parsed = 0;
          auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
          // The whole text must be used up: 12ms is refused, not read as 12.
          if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
          return parsed;
        } else {
          return static_cast<double>(v);
        }
      },
      value.value);
}

std::optional<std::int64_t> statInt(const RtcStatsValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view text = v;
          bool negative = false;
          if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
          }
          if (text.empty()) return std::nullopt;
          // Only digits may follow the one optional sign, so 12.0 as text gives nullopt, while the
          // double 12.9 gives 12.
          for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
          }
          // Parse the magnitude as unsigned so that the minimum fits too.
          std::uint64_t magnitude = 0;
          auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
          if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
          constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          if (!negative) {
            if (magnitude > max) return std::nullopt;
            return static_cast<std::int64_t>(magnitude);
          }
          // The minimum's magnitude, 2^63, is one more than the maximum, so it can't be cast and
          // negated like the rest and is returned directly. Text of -9223372036854775809 is
          // refused.
          if (magnitude > max + 1) return std::nullopt;
          if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
          return -static_cast<std::int64_t>(magnitude);
        } else if constexpr (std::is_same_v<T, double>) {
          return truncatedInteger(v);
        } else {
          return static_cast<std::int64_t>(v);
        }
      },
      value.value);
}

std::optional<std::string> statString(const RtcStatsValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Booleans become digits, not words, so a reader must compare with 1 or 0.
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, double>) {
          return shortestText(v);
        } else {
          return std::to_string(v);
        }
      },
      value.value);
}

WebRTCStatsSnapshot::WebRTCStatsSnapshot(const RtcStatsReport& report) {
  const auto& statistics = report.statistics;
  // Held apart until the loop ends, since a remote entry may come up before the inbound one.
  std::optional<std::int64_t> remotePacketsLost;
  std::optional<std::int64_t> remotePacketsReceived;
  for (const auto& [id, entry] : statistics) {
    const auto& type = entry.type;
    if (type == "candidate-pair" && !roundTripTimeMs) {
      std::optional<double> seconds;
      if (const auto* v = member(entry, "currentRoundTripTime")) seconds = statDouble(*v);
      // roundTripTime is tried only if currentRoundTripTime is absent or unreadable. Either is in
      // seconds, so 0.045 becomes 45 ms.
      if (!seconds) {
        if (const auto* v = member(entry, "roundTripTime")) seconds = statDouble(*v);
      }
      if (seconds) roundTripTimeMs = *seconds * 1000.0;
    }
    // A separate test from the one above, so later pairs can still supply bitrates once the round
    // trip time is known.
    if (type == "candidate-pair") {
      fill(availableOutgoingBitrateBps, entry, "availableOutgoingBitrate", statDouble);
      fill(availableIncomingBitrateBps, entry, "availableIncomingBitrate", statDouble);
    }
    if ((type == "inbound-rtp" || type == "remote-inbound-rtp") && !jitterMs) {
      if (const auto* v = member(entry, "jitter")) {
        if (auto seconds = statDouble(*v)) jitterMs = *seconds * 1000.0;
      }
    }
    if (type == "remote-inbound-rtp" && isVideo(entry)) {
      fill(remotePacketsLost, entry, "packetsLost", statInt);
      fill(remotePacketsReceived, entry, "packetsReceived", statInt);
      fill(fractionLost, entry, "fractionLost", statDouble);
    }
    if (type == "inbound-rtp" && isVideo(entry)) {
      fill(packetsLost, entry, "packetsLost", statInt);
      fill(packetsReceived, entry, "packetsReceived", statInt);
      fill(inboundFramesPerSecond, entry, "framesPerSecond", statDouble);
      fill(frameWidth, entry, "frameWidth", statInt);
      fill(frameHeight, entry, "frameHeight", statInt);
      fill(framesReceived, entry, "framesReceived", statInt);
      fill(framesDecoded, entry, "framesDecoded", statInt);
      fill(framesDropped, entry, "framesDropped", statInt);
      fill(keyFramesDecoded, entry, "keyFramesDecoded", statInt);
      fill(bytesReceived, entry, "bytesReceived", statInt);
      fill(totalDecodeTimeSeconds, entry, "totalDecodeTime", statDouble);
      fill(jitterBufferDelaySeconds, entry, "jitterBufferDelay", statDouble);
      fill(jitterBufferTargetDelaySeconds, entry, "jitterBufferTargetDelay", statDouble);
      fill(jitterBufferMinimumDelaySeconds, entry, "jitterBufferMinimumDelay", statDouble);
      fill(jitterBufferEmittedCount, entry, "jitterBufferEmittedCount", statInt);
    }
    if (type == "outbound-rtp" && isVideo(entry)) {
      fill(outboundFramesPerSecond, entry, "framesPerSecond", statDouble);
      fill(framesEncoded, entry, "framesEncoded", statInt);
      fill(framesSent, entry, "framesSent", statInt);
      fill(outboundBytesSent, entry, "bytesSent", statInt);
      fill(outboundFrameWidth, entry, "frameWidth", statInt);
      fill(outboundFrameHeight, entry, "frameHeight", statInt);
      fill(qualityLimitationReason, entry, "qualityLimitationReason", statString);
      fill(encoderImplementation, entry, "encoderImplementation", statString);
    }
  }

  // Whatever the iteration order, the peer's own inbound video counts win.
  if (!packetsLost) packetsLost = remotePacketsLost;
  // Each count falls back on its own, so the two can come from different sides.
  if (!packetsReceived) packetsReceived = remotePacketsReceived;

  std::optional<std::string> pairID;
  for (const auto& [id, entry] : statistics) {
    if (entry.type != "transport") continue;
    // A transport that names its pair settles the choice; the nominated pairs are searched only if
    // none does.
    if ((pairID = stringMember(entry, "selectedCandidatePairId"))) break;
  }
  if (!pairID) {
    for (const auto& [id, entry] : statistics) {
      if (entry.type != "candidate-pair") continue;
      const auto* nominated = member(entry, "nominated");
      // Text is passed over even if it would parse as a number; a true boolean reads as 1.0 and
      // passes.
      if (nominated == nullptr || std::holds_alternative<std::string>(nominated->value)) continue;
      auto asNumber = statDouble(*nominated);
      if (!asNumber || *asNumber == 0.0) continue;
      // An absent state compares unequal to the text, so such a pair is skipped too.
      if (stringMember(entry, "state") != "succeeded") continue;
      pairID = entry.id;
      break;
    }
  }
  if (!pairID) return;
  auto pair = statistics.find(*pairID);
  if (pair == statistics.end()) return;
  // The two sides are looked up independently; protocol and network type come from the local
  // candidate alone.
  if (auto localID = stringMember(pair->second, "localCandidateId")) {
    auto local = statistics.find(*localID);
    if (local != statistics.end()) {
      selectedLocalCandidateType = stringMember(local->second, "candidateType");
      selectedCandidateProtocol = stringMember(local->second, "protocol");
      selectedLocalCandidateNetworkType = stringMember(local->second, "networkType");
    }
  }
  if (auto remoteID = stringMember(pair->second, "remoteCandidateId")) {
    auto remote = statistics.find(*remoteID);
    if (remote != statistics.end()) selectedRemoteCandidateType = stringMember(remote->second, "candidateType");
  }
}

// Covers all frames counted so far, not just recent ones, because both inputs are running totals.
std::optional<double> WebRTCStatsSnapshot::averageDecodeTimeMs() const {
  return ratioMs(totalDecodeTimeSeconds, framesDecoded);
}
// With 12 s of summed delay and 600 emitted items this gives 20 ms. The target and minimum
// averages divide by the same emitted count.
std::optional<double> WebRTCStatsSnapshot::averageJitterBufferDelayMs() const {
  return ratioMs(jitterBufferDelaySeconds, jitterBufferEmittedCount);
}
std::optional<double> WebRTCStatsSnapshot::averageJitterBufferTargetDelayMs() const {
  return ratioMs(jitterBufferTargetDelaySeconds, jitterBufferEmittedCount);
}
std::optional<double> WebRTCStatsSnapshot::averageJitterBufferMinimumDelayMs() const {
  return ratioMs(jitterBufferMinimumDelaySeconds, jitterBufferEmittedCount);
}

}  // namespace tessaran
