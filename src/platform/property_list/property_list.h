// property_list.h: reading XML property lists (application bundles' Info.plist).
//
// The host reads a few keys of the Info.plist of Xcode and of other
// application bundles. A property list here is the XML form only: a <plist>
// element holding one value of the standard kinds (dict, array, string,
// integer, real, true, false, date, data). Anything else reads as nothing: a
// binary property list, a malformed document, an unknown element, a document
// that declares entities (their expansion is refused outright), one nested
// deeper than 64 containers, a file over 4 MiB, and every document in a
// process where expat, opened when a document is first read, cannot be.
// Values and pure functions; safe from any thread.
//
//   auto info = PropertyList::readDictionary(app / "Contents/Info.plist");
//   if (info) if (const auto* version = valueText(*info, "CFBundleShortVersionString")) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaran {

struct PropertyListValue;
using PropertyListArray = std::vector<PropertyListValue>;
using PropertyListDictionary = std::map<std::string, PropertyListValue, std::less<>>;

// A <date> as written (ISO 8601, such as "2024-11-05T10:00:00Z"); the host reads no dates.
struct PropertyListDate {
  std::string text;
  bool operator==(const PropertyListDate&) const = default;
};

struct PropertyListValue {
  using Data = std::vector<std::uint8_t>;
  using Storage = std::variant<std::string, bool, std::int64_t, double, Data, PropertyListDate, PropertyListArray,
                               PropertyListDictionary>;
  Storage storage;

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&storage);
  }

  bool operator==(const PropertyListValue&) const = default;
};

// The text under `key`, or nullptr when the key is missing or holds another kind.
const std::string* valueText(const PropertyListDictionary& dictionary, std::string_view key);

namespace PropertyList {

inline constexpr std::size_t kMaximumFileSize = 4 * 1024 * 1024;
inline constexpr std::size_t kMaximumDepth = 64;

// The value of an XML property list document, or nothing (see above).
std::optional<PropertyListValue> parse(std::string_view document);
// The top-level dictionary of the file, or nothing when the file cannot be
// read, is not a property list as above, or holds another kind of value.
std::optional<PropertyListDictionary> readDictionary(const std::filesystem::path& file);

}  // namespace PropertyList

}  // namespace tessaran
