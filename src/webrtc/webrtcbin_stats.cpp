#include "webrtc/webrtcbin_stats.h"

#include <cctype>
#include <set>

namespace tessaran {

std::string camelCaseStatName(const std::string& hyphenated) {
  std::string name;
  bool upperNext = false;
  for (char c : hyphenated) {
    if (c == '-') {
      upperNext = !name.empty();
      continue;
    }
    name.push_back(upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upperNext = false;
  }
  return name;
}

namespace {

RtcStats& entryOfType(RtcStatsReport& report, const std::string& type, const std::string& fallbackId) {
  for (auto& [id, entry] : report.statistics) {
    if (entry.type == type) return entry;
  }
  auto& entry = report.statistics[fallbackId];
  entry.id = fallbackId;
  entry.type = type;
  return entry;
}


// With NACK and RTX, webrtcbin lists the retransmission stream as one more
// outbound stream, with the viewer's report on it. It carries only what was
// lost, far fewer packets than the media stream, and its report's loss is
// the loss among retransmissions (its sequence numbers jump with every gap in
// the media stream). The media stream is the one that sent the most; the
// others and their reports leave the report, so the viewer's loss and round
// trip, and our encoder's figures, are the media stream's.
void dropRetransmissionStreams(RtcStatsReport& report) {
  std::optional<std::string> media;
  std::int64_t mostPackets = -1;
  for (const auto& [id, entry] : report.statistics) {
    if (entry.type != "outbound-rtp") continue;
    const auto packets = entry.values.find("packetsSent");
    const std::int64_t sent = packets == entry.values.end() ? 0 : statInt(packets->second).value_or(0);
    if (sent > mostPackets) {
      mostPackets = sent;
      media = id;
    }
  }
  if (!media) return;
  std::set<std::string> retransmissions;
  for (const auto& [id, entry] : report.statistics) {
    if (entry.type == "outbound-rtp" && id != *media) retransmissions.insert(id);
  }
  std::erase_if(report.statistics, [&](const auto& item) {
    const auto& [id, entry] = item;
    if (retransmissions.contains(id)) return true;
    if (entry.type != "remote-inbound-rtp") return false;
    const auto local = entry.values.find("localId");
    const auto localId = local == entry.values.end() ? std::nullopt : statString(local->second);
    return localId && retransmissions.contains(*localId);
  });
}

}  // namespace

RtcStatsReport normalizedWebrtcbinStats(const RtcStatsReport& raw, const MediaFigures& figures) {
  RtcStatsReport report;
  for (const auto& [id, entry] : raw.statistics) {
    RtcStats converted{entry.id, entry.type, {}};
    for (const auto& [name, value] : entry.values) {
      const auto camel = camelCaseStatName(name);
      if (camel == "packetsLost" && statInt(value) == -1) continue;  // unknown
      if (camel == "availableOutgoingBitrate") continue;
      converted.values.insert_or_assign(camel, value);
    }
    if ((entry.type == "inbound-rtp" || entry.type == "outbound-rtp") && !converted.values.contains("kind")) {
      converted.values.insert_or_assign("kind", "video");  // the only media here
    }
    report.statistics.insert_or_assign(id, std::move(converted));
  }
  dropRetransmissionStreams(report);
  std::optional<double> roundTripTime;
  for (const auto& [id, entry] : report.statistics) {
    if (entry.type != "remote-inbound-rtp") continue;
    if (const auto found = entry.values.find("roundTripTime"); found != entry.values.end()) {
      roundTripTime = statDouble(found->second);
    }
  }

  // The selected pair: the transport's, else the first pair webrtcbin lists.
  RtcStats* pair = nullptr;
  for (auto& [id, entry] : report.statistics) {
    if (entry.type != "transport") continue;
    auto selected = entry.values.find("selectedCandidatePairId");
    if (selected == entry.values.end()) continue;
    auto found = statString(selected->second) ? report.statistics.find(*statString(selected->second))
                                              : report.statistics.end();
    if (found != report.statistics.end()) pair = &found->second;
  }
  if (!pair) {
    for (auto& [id, entry] : report.statistics) {
      if (entry.type == "candidate-pair") {
        pair = &entry;
        break;
      }
    }
    if (pair) {
      pair->values.insert_or_assign("nominated", true);
      pair->values.insert_or_assign("state", "succeeded");
    }
  }
  if (pair && roundTripTime) pair->values.insert_or_assign("currentRoundTripTime", *roundTripTime);
  if (figures.availableOutgoingBitrateBps) {
    if (!pair) pair = &entryOfType(report, "candidate-pair", "bandwidth-estimate");
    pair->values.insert_or_assign("availableOutgoingBitrate", *figures.availableOutgoingBitrateBps);
  }

  if (figures.outbound) {
    const auto& sent = *figures.outbound;
    auto& outbound = entryOfType(report, "outbound-rtp", "outbound-video");
    outbound.values.insert_or_assign("kind", "video");
    outbound.values.insert_or_assign("framesEncoded", sent.frames);
    outbound.values.insert_or_assign("framesSent", sent.frames);
    outbound.values.insert_or_assign("frameWidth", sent.width);
    outbound.values.insert_or_assign("frameHeight", sent.height);
    outbound.values.insert_or_assign("framesPerSecond", sent.framesPerSecond);
    outbound.values.insert_or_assign("keyFramesEncoded", sent.keyFrames);
    outbound.values.insert_or_assign("totalEncodeTime", sent.totalProcessingSeconds);
    if (!sent.implementation.empty()) outbound.values.insert_or_assign("encoderImplementation", sent.implementation);
  }
  if (figures.inbound) {
    const auto& received = *figures.inbound;
    auto& inbound = entryOfType(report, "inbound-rtp", "inbound-video");
    inbound.values.insert_or_assign("kind", "video");
    inbound.values.insert_or_assign("framesDecoded", received.frames);
    inbound.values.insert_or_assign("framesReceived", received.frames + received.framesDropped);
    inbound.values.insert_or_assign("framesDropped", received.framesDropped);
    inbound.values.insert_or_assign("frameWidth", received.width);
    inbound.values.insert_or_assign("frameHeight", received.height);
    inbound.values.insert_or_assign("framesPerSecond", received.framesPerSecond);
    inbound.values.insert_or_assign("keyFramesDecoded", received.keyFrames);
    inbound.values.insert_or_assign("totalDecodeTime", received.totalProcessingSeconds);
    if (!received.implementation.empty()) inbound.values.insert_or_assign("decoderImplementation", received.implementation);
  }
  return report;
}

}  // namespace tessaran
