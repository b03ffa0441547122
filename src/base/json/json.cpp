/*
 * Builds and reads the JSON layer's objects, turns them to and from text, and converts dates to
 * and from their wire form. Failures leave as DecodingError or EncodingError, whose message is
 * composed from a coding path and a detail; the JSON library's own parse, range and UTF-8
 * exceptions are translated into these. A reader carries its path down as it descends, so a
 * failure deep in a document still names the full chain of keys. The writer collects members
 * together with the order they were first set, which the ordered serialisation can replay.
 */
#include <chrono>
#include <cstdio>

#include "base/json/iso8601.h"
#include "base/json/json_errors.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran::json {

// Joins the steps with dots, so an array element reads like "items.Index 0.name". A key that
// itself contains a dot is not escaped, which makes the text fit for messages but not for
// splitting back into a path.
std::string pathText(const CodingPath& path) {
  std::string text;
  for (const auto& component : path) {
    if (!text.empty()) text += '.';
    text += component;
  }
  return text;
}

std::string_view caseName(DecodingError::Case errorCase) {
  switch (errorCase) {
    case DecodingError::Case::keyNotFound: return "key not found";
    case DecodingError::Case::valueNotFound: return "value not found";
    case DecodingError::Case::typeMismatch: return "type mismatch";
    case DecodingError::Case::dataCorrupted: return "data corrupted";
  }
  // Reached only by a value outside the four enumerators; the switch has no default.
  return "decoding error";
}

namespace {

// "<what> at \"<path>\": <detail>", leaving out an empty path or detail.
std::string failureText(std::string_view what, const CodingPath& path, const std::string& detail) {
  std::string text(what);
  if (!path.empty()) text += " at \"" + pathText(path) + "\"";
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

// The base class is initialised before the members, so the message is composed from `path` and
// `detail` while they are still whole, and only then are they moved.
DecodingError::DecodingError(Case errorCase, CodingPath path, std::string detail)
    : TypedError(errorCase, failureText(caseName(errorCase), path, detail)),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

EncodingError::EncodingError(CodingPath path, std::string detail)
    : UserFacingError(failureText("invalid value", path, detail)), path_(std::move(path)) {}

void fail(DecodingError::Case errorCase, const CodingPath& path, std::string detail) {
  throw DecodingError(errorCase, path, std::move(detail));
}

CodingPath appended(const CodingPath& path, std::string component) {
  CodingPath result = path;
  result.push_back(std::move(component));
  return result;
}

std::string_view typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    // Covers the library's remaining kinds, binary and discarded values.
    default: return "an unsupported value";
  }
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error&) {
    throw DecodingError(DecodingError::Case::dataCorrupted, {}, "The given data was not valid JSON.");
  } catch (const Json::out_of_range&) {
    // A number beyond the range of a double ("1e400") is reported this way.
    throw DecodingError(DecodingError::Case::dataCorrupted, {}, "The given data was not valid JSON.");
  }
}

// Keeps a pointer to `value`, not a copy, so the Json must outlive the reader. The checks use
// `path_` because `path` has already been moved from.
JsonReader::JsonReader(const Json& value, CodingPath path) : value_(&value), path_(std::move(path)) {
  if (value.is_null()) fail(DecodingError::Case::valueNotFound, path_, "Expected an object but found null");
  if (!value.is_object()) fail(DecodingError::Case::typeMismatch, path_, std::string("Expected an object but found ") + std::string(typeName(value)));
}

const Json* JsonReader::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

bool JsonReader::contains(std::string_view key) const {
  const Json* member = find(key);
  return member != nullptr && !member->is_null();
}

JsonReader JsonReader::object(std::string_view key) const {
  const Json* member = find(key);
  // The path is extended before the lookup is judged, so the error names the missing key and not
  // its parent. A null member passes this check and fails in the constructor with valueNotFound.
  auto path = appended(path_, std::string(key));
  if (member == nullptr) fail(DecodingError::Case::keyNotFound, path, "No value associated with key");
  return JsonReader(*member, std::move(path));
}

JsonWriter::JsonWriter(CodingPath path) : path_(std::move(path)), object_(Json::object()) {}

CodingPath JsonWriter::childPath(std::string_view key) const { return appended(path_, std::string(key)); }

void JsonWriter::setRaw(std::string_view key, Json value) {
  auto [member, added] = object_.emplace(std::string(key), std::move(value));
  if (added) {
    // Recorded only on first insertion: setting a key again keeps its original place in the order.
    keyOrder_.emplace_back(key);
  } else {
    member.value() = std::move(value);
  }
}

namespace {

template <class AnyJson>
std::string dumped(const AnyJson& value, const SerializeOptions& options) {
  std::string text;
  try {
    text = value.dump(options.indent, ' ', false, AnyJson::error_handler_t::strict);
  } catch (const typename AnyJson::type_error&) {
    // The path is empty because the library's exception does not say which member held the bad
    // text.
    throw EncodingError({}, "text is not valid UTF-8");
  }
  if (!options.escapeSlashes) return text;
  // Outside strings JSON has no "/", so every slash in the text sits inside a string.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string serialize(const Json& value, SerializeOptions options) { return dumped(value, options); }

// With members a, b, c and a `keyOrder` of c, a, the text lists c, a, b. Names in `keyOrder` that
// the object lacks are skipped, and a value that is not an object is written as usual.
std::string serializeInOrder(const Json& object, const std::vector<std::string>& keyOrder, SerializeOptions options) {
  if (!object.is_object()) return dumped(object, options);
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (const auto& key : keyOrder) {
    if (auto member = object.find(key); member != object.end()) ordered[key] = nlohmann::ordered_json(*member);
  }
  // Iterating a Json visits keys in ascending order, so the leftovers are appended sorted.
  for (const auto& [key, member] : object.items()) {
    if (!ordered.contains(key)) ordered[key] = nlohmann::ordered_json(member);
  }
  return dumped(ordered, options);
}

std::string formatIso8601(Date date) {
  using namespace std::chrono;
  // floor, unlike a cast, also rounds down before 1970: half a second before the epoch becomes -1
  // s, then day -1 plus 86399 s, printed as 1969-12-31T23:59:59Z.
  auto seconds = floor<std::chrono::seconds>(date);
  auto days = floor<std::chrono::days>(seconds);
  year_month_day ymd{days};
  hh_mm_ss time{seconds - days};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

namespace {
// Accepts exactly `count` ASCII digits, with no sign or space, and leaves `out` untouched on
// failure.
bool readDigits(std::string_view text, std::size_t position, std::size_t count, int& out) {
  if (position + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[position + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}
}  // namespace

std::optional<Date> parseIso8601(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least "Z"; the fixed indexes below rely on this
  // length.
  if (text.size() < 20) return std::nullopt;
  if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) || text[7] != '-' ||
      !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zoneHours, zoneMinutes;
    if (!readDigits(zone, 1, 2, zoneHours) || !readDigits(zone, 4, 2, zoneMinutes)) return std::nullopt;
    if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
    // Minutes ahead of UTC, later subtracted: "10:00:00+02:00" gives 120 and becomes 08:00:00Z.
    offsetMinutes = (zoneHours * 60 + zoneMinutes) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // A leap second written as :60 is refused too.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects dates the calendar lacks, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  auto instant = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - minutes{offsetMinutes};
  // A Date counts nanoseconds in 64 bits (about 1678 to 2261): any four-digit
  // year beyond that would wrap to another date when converted.
  constexpr auto earliest = ceil<seconds>(Date::min().time_since_epoch());
  // The bounds are rounded inwards to whole seconds, and the comparison is made in seconds, before
  // the narrowing conversion. The offset is already applied, so it is the UTC instant that must
  // fit.
  constexpr auto latest = floor<seconds>(Date::max().time_since_epoch());
  if (instant.time_since_epoch() < earliest || instant.time_since_epoch() > latest) return std::nullopt;
  return time_point_cast<Date::duration>(instant);
}

}  // namespace tessaran::json
