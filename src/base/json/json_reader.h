// json_reader.h: strict, path-aware decoding of JSON values.
//
// A JsonReader views one JSON object at a coding path. Required members fail
// with keyNotFound when missing and valueNotFound when null; optional members
// read a missing key and null alike as absent. Integers must be whole numbers
// that fit their width, floating fields take any number, booleans only
// true/false, enumerations only one of their exact raw texts. Members a
// record does not ask for are ignored.
//
//   TapPayload TapPayload::decode(const JsonReader& r) {
//     return {r.get<double>("x"), r.get<double>("y")};
//   }
//   auto tap = json::decode<TapPayload>(json::parse(R"({"x":0.5,"y":1})"));
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/iso8601.h"
#include "base/json/json_errors.h"
#include "base/raw_enum.h"

namespace tessaran::json {

template <class T>
concept DecodableRecord = requires(const JsonReader& reader) {
  { T::decode(reader) } -> std::same_as<T>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Parses JSON text; malformed text fails with dataCorrupted at the root.
Json parse(std::string_view text);

[[noreturn]] void fail(DecodingError::Case errorCase, const CodingPath& path, std::string detail);
CodingPath appended(const CodingPath& path, std::string component);
std::string_view typeName(const Json& value);

// Decodes one value of type T that stands at `path`. The value is never a
// missing member here; null fails with valueNotFound.
template <class T>
T decodeValue(const Json& value, const CodingPath& path);

class JsonReader {
 public:
  // Views `value` as an object; anything else fails with typeMismatch.
  JsonReader(const Json& value, CodingPath path = {});

  const Json& raw() const noexcept { return *value_; }
  const CodingPath& codingPath() const noexcept { return path_; }

  // True when the member exists and is not null.
  bool contains(std::string_view key) const;
  // The member's value, or nullptr when the key is missing (null is returned as is).
  const Json* find(std::string_view key) const;

  // A required member of type T (text, integer, double, bool, Date, enumeration,
  // record, std::vector<T>, std::map<std::string, T>, or nested std::optional).
  template <class T>
  T get(std::string_view key) const {
    if constexpr (IsOptional<T>::value) {
      return optional<typename T::value_type>(key);
    } else {
      const Json* member = find(key);
      auto path = appended(path_, std::string(key));
      if (member == nullptr) fail(DecodingError::Case::keyNotFound, path, "No value associated with key");
      return decodeValue<T>(*member, path);
    }
  }

  // A member that may be absent: a missing key and null both give nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return decodeValue<T>(*member, appended(path_, std::string(key)));
  }

  // A required nested object, viewed as a reader.
  JsonReader object(std::string_view key) const;

 private:
  const Json* value_;
  CodingPath path_;
};

namespace detail {

template <class I>
I decodeInteger(const Json& value, const CodingPath& path) {
  if (value.is_null()) fail(DecodingError::Case::valueNotFound, path, "Expected a number but found null");
  if (!value.is_number()) fail(DecodingError::Case::typeMismatch, path, std::string("Expected a number but found ") + std::string(typeName(value)));
  auto outOfRange = [&] { fail(DecodingError::Case::dataCorrupted, path, "Number does not fit the field"); };
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) outOfRange();
    return static_cast<I>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (number < 0) outOfRange();
      if (static_cast<std::uint64_t>(number) > std::numeric_limits<I>::max()) outOfRange();
    } else {
      if (number < std::numeric_limits<I>::min() || number > std::numeric_limits<I>::max()) outOfRange();
    }
    return static_cast<I>(number);
  }
  // A floating literal: only an exact whole number inside the range is an integer.
  double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number) outOfRange();
  // 2^digits is exactly representable; the largest value of I is below it.
  const double upper = std::ldexp(1.0, std::numeric_limits<I>::digits);
  const double lower = std::is_signed_v<I> ? -upper : 0.0;
  if (number < lower || number >= upper) outOfRange();
  return static_cast<I>(number);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

}  // namespace detail

template <class T>
T decodeValue(const Json& value, const CodingPath& path) {
  using Case = DecodingError::Case;
  if constexpr (std::same_as<T, Json>) {
    if (value.is_null()) fail(Case::valueNotFound, path, "Expected a value but found null");
    return value;
  } else {
    if (value.is_null()) fail(Case::valueNotFound, path, "Expected a value but found null");
    if constexpr (std::same_as<T, std::string>) {
      if (!value.is_string()) fail(Case::typeMismatch, path, std::string("Expected a string but found ") + std::string(typeName(value)));
      return value.get<std::string>();
    } else if constexpr (std::same_as<T, bool>) {
      if (!value.is_boolean()) fail(Case::typeMismatch, path, std::string("Expected a boolean but found ") + std::string(typeName(value)));
      return value.get<bool>();
    } else if constexpr (std::integral<T>) {
      return detail::decodeInteger<T>(value, path);
    } else if constexpr (std::floating_point<T>) {
      if (!value.is_number()) fail(Case::typeMismatch, path, std::string("Expected a number but found ") + std::string(typeName(value)));
      return static_cast<T>(value.get<double>());
    } else if constexpr (std::same_as<T, Date>) {
      if (!value.is_string()) fail(Case::typeMismatch, path, std::string("Expected a date string but found ") + std::string(typeName(value)));
      auto date = parseIso8601(value.get_ref<const std::string&>());
      if (!date) fail(Case::dataCorrupted, path, "Expected date string to be ISO8601-formatted.");
      return *date;
    } else if constexpr (RawEnum<T>) {
      if (!value.is_string()) fail(Case::typeMismatch, path, std::string("Expected a string but found ") + std::string(typeName(value)));
      auto decoded = fromRaw<T>(value.get_ref<const std::string&>());
      if (!decoded) fail(Case::dataCorrupted, path, "Cannot initialize from invalid raw value " + value.get<std::string>());
      return *decoded;
    } else if constexpr (detail::IsVector<T>::value) {
      if (!value.is_array()) fail(Case::typeMismatch, path, std::string("Expected an array but found ") + std::string(typeName(value)));
      T result;
      result.reserve(value.size());
      for (std::size_t index = 0; index < value.size(); ++index) {
        result.push_back(decodeValue<typename T::value_type>(value[index], appended(path, "Index " + std::to_string(index))));
      }
      return result;
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!value.is_object()) fail(Case::typeMismatch, path, std::string("Expected an object but found ") + std::string(typeName(value)));
      T result;
      for (const auto& [key, element] : value.items()) {
        result.emplace(key, decodeValue<typename T::mapped_type>(element, appended(path, key)));
      }
      return result;
    } else if constexpr (DecodableRecord<T>) {
      return T::decode(JsonReader(value, path));
    } else {
      static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
  }
}

// Decodes a whole document as T.
template <class T>
T decode(const Json& value) {
  return decodeValue<T>(value, {});
}
template <class T>
T decodeText(std::string_view text) {
  return decode<T>(parse(text));
}

}  // namespace tessaran::json
