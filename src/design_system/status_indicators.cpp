/*
 * Maps statuses and tones to colour roles, and turns a host name into avatar colours and initials.
 * The tone, dot and pulse functions are direct choices from their arguments. For an avatar,
 * nameHash() feeds hues(), whose two hues can each go through hsb() to become a colour, while
 * initials() works on the name alone. Nothing is stored, so the same name gives the same avatar
 * each time.
 */
#include "design_system/status_indicators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/unicode/unicode.h"

namespace tessaran {

ToneColor StatusColor::colorFor(BadgeTone tone) {
  switch (tone) {
    case BadgeTone::neutral:
      return offline;
    case BadgeTone::info:
      return streaming;
    case BadgeTone::positive:
      return online;
    case BadgeTone::warning:
      return warning;
    case BadgeTone::danger:
      return error;
  }
  // Reached only by a value outside the enumerators; it gets the neutral colour.
  return offline;
}

ToneColor StatusDot::color(Status status) {
  switch (status) {
    case Status::online:
      return StatusColor::online;
    case Status::offline:
      return StatusColor::offline;
    case Status::warning:
      return StatusColor::warning;
    case Status::streaming:
      return StatusColor::streaming;
  }
  return StatusColor::offline;
}

// Size 10 gives 5.5, while size 4 would give 2.2 and is raised to 3.
double StatusDot::coreDiameter(double size) { return std::max(size * 0.55, 3.0); }

std::string_view StatusDot::accessibilityLabel(Status status) {
  switch (status) {
    case Status::online:
      return "Online";
    case Status::offline:
      return "Offline";
    case Status::warning:
      return "Warning";
    case Status::streaming:
      return "Streaming";
  }
  return "Offline";
}

PulseIndicator::Look PulseIndicator::look(bool isPulsing, bool reduceMotion) {
  if (isPulsing && !reduceMotion) return {1.3, 0.5};
  return {1.0, 1.0};
}

std::int64_t HostAvatar::nameHash(std::string_view name) {
  std::uint64_t hash = 5381;
  // nextScalar() moves offset forward, which is what ends the loop. "A" gives 5381 * 33 + 65 =
  // 177638.
  for (std::size_t offset = 0; offset < name.size();) {
    hash = hash * 33 + unicode::nextScalar(name, offset);
  }
  return static_cast<std::int64_t>(hash);
}

HostAvatar::Hues HostAvatar::hues(std::string_view name) {
  const std::int64_t hash = nameHash(name);
  std::uint64_t magnitude = 0;
  // The most negative value has no positive counterpart in 64 bits, so negating it would overflow.
  if (hash != std::numeric_limits<std::int64_t>::min()) {
    magnitude = static_cast<std::uint64_t>(hash < 0 ? -hash : hash);
  }
  // For "A", 177638 % 360 is 158, so the hues are about 0.439 and 0.539. A first hue of 0.95 wraps
  // to a second of 0.05.
  const double first = static_cast<double>(magnitude % 360) / 360.0;
  const double shifted = first + 0.1;
  return {first, shifted - std::floor(shifted)};
}

// The hue wraps to one turn of six sectors, and f is the position within the sector. Hue 0.5,
// saturation 0.6 and brightness 0.8 give sector 3, f = 0, p = 0.32 and q = 0.8, so the colour is
// (0.32, 0.8, 0.8).
Rgba HostAvatar::hsb(double hue, double saturation, double brightness) {
  const double h = (hue - std::floor(hue)) * 6.0;
  // A tiny negative hue can round up to a full turn, making h exactly 6; the remainder brings it
  // back to sector 0.
  const int sector = static_cast<int>(h) % 6;
  const double f = h - std::floor(h);
  const double p = brightness * (1 - saturation);
  const double q = brightness * (1 - saturation * f);
  const double t = brightness * (1 - saturation * (1 - f));
  switch (sector) {
    case 0:
      return {brightness, t, p, 1};
    case 1:
      return {q, brightness, p, 1};
    case 2:
      return {p, brightness, t, 1};
    case 3:
      return {p, q, brightness, 1};
    case 4:
      return {t, p, brightness, 1};
    default:
      return {brightness, p, q, 1};
  }
}

std::string HostAvatar::initials(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find(' ', start), name.size());
    // Skipping empty pieces handles leading, trailing and repeated spaces, and means front() below
    // is never asked of an empty word.
    if (end > start) words.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  std::string result;
  if (words.size() < 2) {
    const auto characters = unicode::characters(name);
    for (std::size_t i = 0; i < characters.size() && i < 2; ++i) result += characters[i];
  } else {
    result += unicode::characters(words[0]).front();
    result += unicode::characters(words[1]).front();
  }
  return unicode::uppercased(result);
}

std::string sidebarHeaderText(std::string_view title) { return unicode::uppercased(title); }

}  // namespace tessaran
