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


std::optional<std::string> textMember(const RtcStats& entry, const char* name) {
  const auto found = entry.values.find(name);
  return found == entry.values.end() ? std::nullopt : statString(found->second);
}

std::int64_t count(const RtcStats& entry, const char* name) {
  const auto found = entry.values.find(name);
  return found == entry.values.end() ? 0 : statInt(found->second).value_or(0);
}

// With NACK and RTX, webrtcbin lists the retransmission stream as one more
// stream of its direction, with the report on it. It carries only what was
// lost, far fewer packets than the media stream, and the loss in its report
// is the loss among retransmissions (its sequence numbers jump with every
// gap in the media stream). The media stream is the outbound one our
// encoder's packets leave in (else the one that sent the most) and the
// inbound one that received the most; the others leave the report with the
// reports on them, so the loss, the round trip and our encoder's figures are
// the media stream's. An inbound entry that received nothing is no stream:
// on a sending peer it is the viewer's reporting source, whose zero counts
// and jitter would stand for the viewer's.
// Returns the media stream's outbound entry, if any.
std::optional<std::string> dropRetransmissionStreams(RtcStatsReport& report, std::optional<std::uint32_t> mediaSsrc) {
  auto mainStream = [&](const std::string& type, const char* packets) {
    std::optional<std::string> main;
    std::int64_t most = 0;
    for (const auto& [id, entry] : report.statistics) {
      if (entry.type != type) continue;
      const std::int64_t counted = count(entry, packets);
      if (!main || counted > most) {
        most = counted;
        main = id;
      }
    }
    return main;
  };
  std::optional<std::string> media;
  if (mediaSsrc) {
    for (const auto& [id, entry] : report.statistics) {
      if (entry.type == "outbound-rtp" && textMember(entry, "ssrc") == std::to_string(*mediaSsrc)) media = id;
    }
  }
  if (!media) media = mainStream("outbound-rtp", "packetsSent");
  std::optional<std::string> received = mainStream("inbound-rtp", "packetsReceived");
  if (received && count(report.statistics.at(*received), "packetsReceived") == 0) received.reset();

  std::set<std::string> dropped;
  for (const auto& [id, entry] : report.statistics) {
    if ((entry.type == "outbound-rtp" && id != media) || (entry.type == "inbound-rtp" && id != received)) {
      dropped.insert(id);
    }
  }
  std::erase_if(report.statistics, [&](const auto& item) {
    const auto& [id, entry] = item;
    if (dropped.contains(id)) return true;
    if (entry.type != "remote-inbound-rtp" && entry.type != "remote-outbound-rtp") return false;
    const auto localId = textMember(entry, "localId");
    return localId && dropped.contains(*localId);
  });
  return media;
}

// The viewer's latest report on the media stream, in place of whatever
// webrtcbin kept of its reports.
void putViewerReport(RtcStatsReport& report, const ViewerReport& viewer, std::optional<std::uint32_t> mediaSsrc,
                     const std::optional<std::string>& mediaStream) {
  std::erase_if(report.statistics, [](const auto& item) { return item.second.type == "remote-inbound-rtp"; });
  const std::string id =
      mediaSsrc ? "rtp-remote-inbound-stream-stats_" + std::to_string(*mediaSsrc) : std::string("remote-inbound-video");
  RtcStats entry{id, "remote-inbound-rtp", {}};
  entry.values.insert_or_assign("kind", "video");
  if (mediaSsrc) entry.values.insert_or_assign("ssrc", std::int64_t{*mediaSsrc});
  if (mediaStream) entry.values.insert_or_assign("localId", *mediaStream);
  entry.values.insert_or_assign("packetsLost", viewer.packetsLost);
  if (viewer.packetsReceived) entry.values.insert_or_assign("packetsReceived", *viewer.packetsReceived);
  entry.values.insert_or_assign("fractionLost", viewer.fractionLost);
  entry.values.insert_or_assign("jitter", viewer.jitterSeconds);
  if (viewer.roundTripMs) entry.values.insert_or_assign("roundTripTime", *viewer.roundTripMs / 1000.0);
  report.statistics.insert_or_assign(id, std::move(entry));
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
  const auto mediaStream = dropRetransmissionStreams(report, figures.mediaSsrc);
  if (figures.viewerReport) putViewerReport(report, *figures.viewerReport, figures.mediaSsrc, mediaStream);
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
