// json_writer.h: encoding records to JSON, and JSON to text.
//
// JsonWriter builds one object. set() writes a member; an absent std::optional
// writes nothing (never null). Non-finite numbers fail with EncodingError,
// because JSON cannot carry them and the library would silently write null.
// Objects come out with their keys in ascending order, unless the text of
// a record is asked for in declaration order (SerializeOptions::keyOrder).
//
//   void TapPayload::encode(JsonWriter& w) const { w.set("x", x); w.set("y", y); }
//   std::string body = json::serialize(json::encode(tap));
#pragma once

#include <cmath>
#include <concepts>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/iso8601.h"
#include "base/json/json_errors.h"
#include "base/raw_enum.h"

namespace tessaran::json {

template <class T>
concept EncodableRecord = requires(const T& record, JsonWriter& writer) { record.encode(writer); };

template <class T>
Json encodeValue(const T& value, const CodingPath& path);

class JsonWriter {
 public:
  explicit JsonWriter(CodingPath path = {});

  template <class T>
  void set(std::string_view key, const T& value) {
    if constexpr (requires { value.has_value(); typename T::value_type; }) {
      if (value.has_value()) set(key, *value);
    } else {
      setRaw(key, encodeValue(value, childPath(key)));
    }
  }

  // Writes an already-built JSON value as a member.
  void setRaw(std::string_view key, Json value);

  const CodingPath& codingPath() const noexcept { return path_; }
  // The members' keys in the order they were first set.
  const std::vector<std::string>& keyOrder() const noexcept { return keyOrder_; }
  Json take() { return std::move(object_); }

 private:
  CodingPath childPath(std::string_view key) const;

  CodingPath path_;
  Json object_;
  std::vector<std::string> keyOrder_;
};

namespace detail {
template <class T>
struct IsEncodableVector : std::false_type {};
template <class T>
struct IsEncodableVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsEncodableMap : std::false_type {};
template <class T>
struct IsEncodableMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

template <class T>
Json encodeValue(const T& value, const CodingPath& path) {
  if constexpr (std::same_as<T, Json>) {
    return value;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view> || std::same_as<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    return Json(std::string(value));
  } else if constexpr (std::integral<T>) {
    return Json(value);
  } else if constexpr (std::floating_point<T>) {
    if (!std::isfinite(value)) throw EncodingError(path, "Unable to encode a non-finite number");
    return Json(static_cast<double>(value));
  } else if constexpr (std::same_as<T, Date>) {
    return Json(formatIso8601(value));
  } else if constexpr (RawEnum<T>) {
    return Json(std::string(rawValue(value)));
  } else if constexpr (detail::IsEncodableVector<T>::value) {
    Json array = Json::array();
    std::size_t index = 0;
    for (const auto& element : value) {
      CodingPath elementPath = path;
      elementPath.push_back("Index " + std::to_string(index++));
      array.push_back(encodeValue(element, elementPath));
    }
    return array;
  } else if constexpr (detail::IsEncodableMap<T>::value) {
    Json object = Json::object();
    for (const auto& [key, element] : value) {
      CodingPath elementPath = path;
      elementPath.push_back(key);
      object[key] = encodeValue(element, elementPath);
    }
    return object;
  } else if constexpr (EncodableRecord<T>) {
    JsonWriter writer(path);
    value.encode(writer);
    return writer.take();
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

// Encodes a whole document.
template <class T>
Json encode(const T& value) {
  return encodeValue(value, {});
}

enum class KeyOrder {
  ascending,
  // The record's members in the order its encode() sets them; the members of
  // values nested inside stay in ascending order. Only encodeText() of a
  // record honours it; serialize() of a built value is always ascending.
  declaration,
};

struct SerializeOptions {
  // Writes "/" as "\/", as the host's bodies have always been written.
  bool escapeSlashes = false;
  // Indent by this many spaces; compact when negative.
  int indent = -1;
  KeyOrder keyOrder = KeyOrder::ascending;
};

// Serialises with keys in ascending order. Text that is not valid UTF-8 fails
// with EncodingError rather than producing invalid JSON.
std::string serialize(const Json& value, SerializeOptions options = {});
// Serialises an object with its top-level members in `keyOrder` (keys it
// does not name follow in ascending order).
std::string serializeInOrder(const Json& object, const std::vector<std::string>& keyOrder,
                             SerializeOptions options = {});

template <class T>
std::string encodeText(const T& value, SerializeOptions options = {}) {
  if constexpr (EncodableRecord<T>) {
    if (options.keyOrder == KeyOrder::declaration) {
      JsonWriter writer;
      value.encode(writer);
      auto order = writer.keyOrder();
      return serializeInOrder(writer.take(), order, options);
    }
  }
  return serialize(encode(value), options);
}

}  // namespace tessaran::json
