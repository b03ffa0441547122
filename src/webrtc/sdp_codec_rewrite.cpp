/*
 * Works on views into the caller's text: the SDP is cut at LF, each line is held both raw and
 * trimmed, and the payload types gathered from them are views as well, so the input must stay
 * alive for the whole rewrite. Codec names become payload types through the rtpmap entries, the
 * RTX types tied to those are looked up, and the new video line is built from both. The other
 * lines are then copied, or left out in drop mode. Bitrate hints come as a last pass over the
 * finished lines.
 */
#include "webrtc/sdp_codec_rewrite.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/unicode/unicode.h"

namespace tessaran {
namespace {

constexpr std::string_view rtpmapPrefix = "a=rtpmap:";
constexpr std::string_view fmtpPrefix = "a=fmtp:";
constexpr std::string_view rtcpFbPrefix = "a=rtcp-fb:";
constexpr std::string_view hintKeys[] = {"x-google-start-bitrate=", "x-google-min-bitrate=", "x-google-max-bitrate="};

// Text that ends in LF gives a last, empty piece, so joining the pieces with LF restores the exact
// input. A CR stays at the end of its piece.
std::vector<std::string_view> cutLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Runs of spaces act as one separator and no piece is empty, so an empty payload type can't enter
// a set built from these pieces.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    auto end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(i, end - i));
    i = end;
  }
  return pieces;
}

// The first non-empty piece and the whole rest after the space that ends it
// (absent when that rest is empty).
struct SplitOnce {
  std::string_view first;
  std::optional<std::string_view> rest;
};
// Gives nullopt for text that is empty or only spaces. For example, "97 apt=96;rtx-time=3000"
// splits into "97" and "apt=96;rtx-time=3000".
std::optional<SplitOnce> splitOnceAtSpaces(std::string_view text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  auto end = text.find(' ', begin);
  if (end == std::string_view::npos) return SplitOnce{text.substr(begin), std::nullopt};
  auto rest = text.substr(end + 1);
  if (rest.empty()) return SplitOnce{text.substr(begin, end - begin), std::nullopt};
  return SplitOnce{text.substr(begin, end - begin), rest};
}

// Pieces between semicolons, empty ones dropped before trimming.
std::vector<std::string_view> parameterPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // With no semicolon left, end becomes the text size and start moves one past it, which ends the
  // loop. A trailing semicolon leads to one more round that adds nothing.
  while (start <= text.size()) {
    auto end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(unicode::trimmed(text.substr(start, end - start)));
    start = end + 1;
  }
  return pieces;
}

struct RtpmapEntry {
  std::string_view payloadType;
  // Owned, because uppercasing makes new text. rtxPayloadTypes keeps views of it, so the entries
  // must outlive that call.
  std::string encoding;
};

// Matching uses the trimmed view, while copying uses the raw one so that untouched lines keep
// their exact bytes.
struct Line {
  std::string_view raw;
  std::string_view trimmed;
};

// A payload type named by two rtpmap lines keeps the first in line order.
std::vector<RtpmapEntry> rtpmapEntries(const std::vector<Line>& lines) {
  std::vector<RtpmapEntry> entries;
  std::set<std::string_view> seen;
  for (const auto& line : lines) {
    if (!line.trimmed.starts_with(rtpmapPrefix)) continue;
    auto pieces = splitSpaces(line.trimmed.substr(rtpmapPrefix.size()));
    // The size test runs first, so an rtpmap line without an encoding does not claim its payload
    // type, and a later complete line can still supply it.
    if (pieces.size() < 2 || !seen.insert(pieces[0]).second) continue;
    entries.push_back({pieces[0], unicode::asciiUppercased(pieces[1])});
  }
  return entries;
}

// Gives nullopt for a line that is none of the three attributes, but an empty view for one that
// names no payload type. Drop mode depends on the difference: the first is kept, the second is
// removed.
std::optional<std::string_view> attributePayloadType(std::string_view trimmed) {
  for (auto prefix : {rtpmapPrefix, fmtpPrefix, rtcpFbPrefix}) {
    if (trimmed.starts_with(prefix)) {
      auto pieces = splitSpaces(trimmed.substr(prefix.size()));
      return pieces.empty() ? std::string_view{} : pieces[0];
    }
  }
  return std::nullopt;
}

// Accepts one optional sign followed by digits only. Empty text, a lone sign and values outside 64
// bits give nullopt.
std::optional<std::int64_t> parseSignedInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // std::from_chars reads a minus sign but rejects a plus sign, so only the plus is skipped.
  auto begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numbers compare by value, which puts 97 before 102; as text, "102" would come first.
bool rtxLess(std::string_view a, std::string_view b) {
  auto x = parseSignedInteger(a);
  auto y = parseSignedInteger(b);
  if (x && y) return *x < *y;
  return a < b;
}

std::vector<std::string_view> rtxPayloadTypes(const std::vector<Line>& lines, const std::vector<RtpmapEntry>& entries,
                                              const std::set<std::string_view>& associatedWith) {
  std::map<std::string_view, std::string_view> encodings;
  for (const auto& entry : entries) encodings.emplace(entry.payloadType, entry.encoding);
  std::set<std::string_view> seen;
  std::vector<std::string_view> result;
  for (const auto& line : lines) {
    if (!line.trimmed.starts_with(fmtpPrefix)) continue;
    auto split = splitOnceAtSpaces(line.trimmed.substr(fmtpPrefix.size()));
    if (!split || !split->rest) continue;
    auto encoding = encodings.find(split->first);
    // The slash keeps out encodings whose names merely begin with RTX. The comparison can be in
    // capitals because the entries were uppercased.
    if (encoding == encodings.end() || !encoding->second.starts_with("RTX/")) continue;
    // Duplicate RTX fmtp lines: the first in line order wins.
    if (!seen.insert(split->first).second) continue;
    for (auto piece : parameterPieces(*split->rest)) {
      if (!piece.starts_with("apt=")) continue;
      if (associatedWith.contains(piece.substr(4))) result.push_back(split->first);
      // The first apt piece decides, whether or not it names a wanted payload type.
      break;
    }
  }
  std::stable_sort(result.begin(), result.end(), rtxLess);
  return result;
}

std::string joinHints(const std::vector<std::string>& hints) {
  std::string text;
  for (const auto& hint : hints) {
    if (!text.empty()) text += ';';
    text += hint;
  }
  return text;
}

// `lines` are owned texts here since rewritten lines are new text.
std::vector<std::string> applyBitrateHints(const std::vector<std::string>& lines,
                                           const std::set<std::string_view>& payloadTypes, std::int64_t maxBitrateBps) {
  if (payloadTypes.empty() || maxBitrateBps <= 0) return lines;
  auto hints = bitrateHintParameters(maxBitrateBps);
  // Collected in a pass of its own, because an fmtp line may come after its rtpmap line, and the
  // second pass must already know about it there. An fmtp line without parameters does not count.
  std::set<std::string> withFmtp;
  for (const auto& line : lines) {
    auto trimmed = unicode::trimmed(line);
    if (!trimmed.starts_with(fmtpPrefix)) continue;
    auto split = splitOnceAtSpaces(trimmed.substr(fmtpPrefix.size()));
    if (split && split->rest) withFmtp.emplace(split->first);
  }
  std::vector<std::string> output;
  output.reserve(lines.size() + payloadTypes.size());
  for (const auto& line : lines) {
    auto trimmed = unicode::trimmed(line);
    std::optional<std::string> rewritten;
    if (trimmed.starts_with(fmtpPrefix)) {
      auto split = splitOnceAtSpaces(trimmed.substr(fmtpPrefix.size()));
      if (split && split->rest && payloadTypes.contains(split->first)) {
        std::string parameters;
        bool first = true;
        for (auto piece : parameterPieces(*split->rest)) {
          // Old hints are removed before the new ones are appended, so a repeated rewrite replaces
          // them instead of piling them up. At 2,500,000 bit/s,
          // "packetization-mode=1;x-google-max-bitrate=800" becomes
          // "packetization-mode=1;x-google-start-bitrate=2500;x-google-min-bitrate=250;x-google-max-bitrate=2500".
          bool isHint = std::any_of(std::begin(hintKeys), std::end(hintKeys),
                                    [&](std::string_view key) { return piece.starts_with(key); });
          if (isHint) continue;
          if (!first) parameters += ';';
          parameters += piece;
          first = false;
        }
        for (const auto& hint : hints) {
          if (!first) parameters += ';';
          parameters += hint;
          first = false;
        }
        rewritten = std::string(fmtpPrefix) + std::string(split->first) + " " + parameters;
      }
    }
    output.push_back(rewritten ? *rewritten : line);
    if (trimmed.starts_with(rtpmapPrefix)) {
      auto payloadType = attributePayloadType(trimmed);
      // A preferred payload type without fmtp parameters gets a new fmtp line directly below its
      // rtpmap line, holding just the hints.
      if (payloadType && payloadTypes.contains(*payloadType) && !withFmtp.contains(std::string(*payloadType))) {
        output.push_back(std::string(fmtpPrefix) + std::string(*payloadType) + " " + joinHints(hints));
      }
    }
  }
  return output;
}

}  // namespace

std::vector<std::string> bitrateHintParameters(std::int64_t maxBitrateBps) {
  // Division rounds down, so 2,999 bit/s gives 1 kbit/s, and the result is at least 1 even for
  // zero or negative input.
  std::int64_t kbps = maxBitrateBps >= 2000 ? maxBitrateBps / 1000 : 1;
  // A tenth of the maximum, held between 150 and 1500: 2500 gives 250, 800 gives 150 and 20000
  // gives 1500.
  std::int64_t minKbps = kbps >= 15000 ? 1500 : (kbps >= 1500 ? kbps / 10 : 150);
  return {std::string(hintKeys[0]) + std::to_string(kbps), std::string(hintKeys[1]) + std::to_string(minKbps),
          std::string(hintKeys[2]) + std::to_string(kbps)};
}

std::string rewriteVideoCodecs(std::string_view sdp, const std::vector<std::string>& preferredCodecNames,
                               bool dropUnpreferred, std::optional<std::int64_t> maxBitrateBps) {
  std::vector<Line> lines;
  for (auto raw : cutLines(sdp)) lines.push_back({raw, unicode::trimmed(raw)});

  auto video = std::find_if(lines.begin(), lines.end(), [](const Line& line) { return line.trimmed.starts_with("m=video"); });
  if (video == lines.end()) return std::string(sdp);
  const std::size_t videoIndex = static_cast<std::size_t>(video - lines.begin());

  auto entries = rtpmapEntries(lines);
  // The vector holds the order and the set blocks duplicates; both must be updated together. The
  // kept pair below follows the same rule.
  std::vector<std::string_view> preferred;
  std::set<std::string_view> preferredSet;
  for (const auto& name : preferredCodecNames) {
    // The slash makes the whole name match, so "H26" does not select "H264/90000". The outer loop
    // over names sets the preference order; payload types of one codec stay in rtpmap order.
    auto prefix = unicode::asciiUppercased(name) + "/";
    for (const auto& entry : entries) {
      if (entry.encoding.starts_with(prefix) && preferredSet.insert(entry.payloadType).second) {
        preferred.push_back(entry.payloadType);
      }
    }
  }
  if (preferred.empty()) return std::string(sdp);

  std::vector<std::string_view> kept = preferred;
  std::set<std::string_view> keptSet = preferredSet;
  for (auto rtx : rtxPayloadTypes(lines, entries, preferredSet)) {
    if (keptSet.insert(rtx).second) kept.push_back(rtx);
  }
  auto tokens = splitSpaces(lines[videoIndex].trimmed);
  // The first three tokens are the media, port and protocol; payload types start at index 3.
  if (tokens.size() <= 3) return std::string(sdp);
  if (!dropUnpreferred) {
    // With 102 preferred and 103 as its RTX, a list of 96 97 102 103 becomes 102 103 96 97. In
    // drop mode it would be 102 103.
    for (std::size_t i = 3; i < tokens.size(); ++i) {
      if (keptSet.insert(tokens[i]).second) kept.push_back(tokens[i]);
    }
  }

  std::string videoLine = std::string(tokens[0]) + " " + std::string(tokens[1]) + " " + std::string(tokens[2]);
  for (auto payloadType : kept) {
    videoLine += ' ';
    videoLine += payloadType;
  }

  std::vector<std::string> output;
  output.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == videoIndex) {
      output.push_back(videoLine);
      continue;
    }
    if (dropUnpreferred) {
      auto payloadType = attributePayloadType(lines[i].trimmed);
      if (payloadType && !keptSet.contains(*payloadType)) continue;
    }
    output.emplace_back(lines[i].raw);
  }
  // Only the preferred payload types get hints, not their RTX types. The set still views the
  // original SDP, so replacing the output lines leaves it valid.
  if (maxBitrateBps) output = applyBitrateHints(output, preferredSet, *maxBitrateBps);

  std::string result;
  result.reserve(sdp.size() + 256);
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i > 0) result += '\n';
    result += output[i];
  }
  return result;
}

}  // namespace tessaran
