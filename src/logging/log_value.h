// log_value.h: the value of one metadata entry of a log event.
//
// LogValue is one of nine kinds: string, int (64-bit), double, bool, date,
// uuid, array, object (keys in ascending code-point order) and null. Its text
// form (description()) is what text lines print: texts unquoted, doubles as
// shortestDoubleText ("1.0", "1e-05"), dates as ISO 8601 UTC, objects as
// {a=…, b=…}. Its JSON form is what JSON-writing sinks emit. Values only;
// copy them freely between threads.
//
//   LogMetadata metadata{{"status", 200}, {"path", "/v1/host"}, {"ratio", 0.5}};
//   LogValue::object({{"b", 1}, {"a", LogValue::array({true, nullptr})}}).description() == "{a=[true, null], b=1}"
//   metadata["cause"] = LogValue::fromError(error);   // {type, message, code, domain}
#pragma once

#include <array>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "logging/log_uuid.h"

namespace tessaran {

// The name of a type as written in C++ ("tessaran::json::DecodingError").
std::string demangledTypeName(const std::type_info& type);

// Typed errors of the project name their case through errorCase() or code().
template <class E>
concept LogErrorWithCase = requires(const E& error) { requires std::is_enum_v<decltype(error.errorCase())>; };
template <class E>
concept LogErrorWithEnumCode = requires(const E& error) { requires std::is_enum_v<decltype(error.code())>; };

struct LogValue {
  enum class Kind { string, int64, double64, boolean, date, uuid, array, object, null };

  // How raw bytes become text (fromData).
  enum class DataEncoding { base64, utf8, hex };

  using Array = std::vector<LogValue>;
  using Object = std::map<std::string, LogValue>;
  using Storage = std::variant<std::string, std::int64_t, double, bool, Date, LogUUID, Array, Object, std::nullptr_t>;

  Storage storage{nullptr};

  LogValue() = default;
  LogValue(std::nullptr_t) {}                                  // NOLINT: literals convert
  LogValue(std::string text) : storage(std::move(text)) {}     // NOLINT
  LogValue(std::string_view text) : storage(std::string(text)) {}  // NOLINT
  LogValue(const char* text) : storage(std::string(text)) {}   // NOLINT
  LogValue(bool value) : storage(value) {}                     // NOLINT
  LogValue(double value) : storage(value) {}                   // NOLINT
  LogValue(float value) : storage(static_cast<double>(value)) {}  // NOLINT
  LogValue(Date value) : storage(value) {}                     // NOLINT
  LogValue(LogUUID value) : storage(value) {}                  // NOLINT
  LogValue(Array values) : storage(std::move(values)) {}       // NOLINT
  LogValue(Object values) : storage(std::move(values)) {}      // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  LogValue(I value) {  // NOLINT
    // An unsigned value beyond the signed range keeps its magnitude as a double.
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        storage = static_cast<double>(value);
        return;
      }
    }
    storage = static_cast<std::int64_t>(value);
  }

  static LogValue array(Array values) { return LogValue(std::move(values)); }
  static LogValue object(Object values) { return LogValue(std::move(values)); }

  Kind kind() const noexcept { return static_cast<Kind>(storage.index()); }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&storage);
  }

  // The one-line text form (see the header comment).
  std::string description() const;

  // Bytes as text: at most max(maxBytes, 0) bytes when a limit is given;
  // base64 padded, utf8 repaired with U+FFFD, hex in lower-case pairs.
  static LogValue fromData(std::span<const std::uint8_t> bytes, DataEncoding encoding,
                           std::optional<std::int64_t> maxBytes = std::nullopt);
  // A URL's absolute text.
  static LogValue fromURL(std::string_view absoluteText) { return LogValue(absoluteText); }
  // The text cut by truncateLogMessage.
  static LogValue fromString(std::string_view text, std::int64_t maxBytes);

  // {type, message, code, domain}. std::system_error gives its category name
  // and value; the project's typed errors give their type name and the
  // number of their case (via errorCase() or code() returning an enumeration);
  // other exceptions give their type name and 0. The message is cut by
  // truncateLogMessage when maxBytes is given.
  template <class E>
    requires std::derived_from<E, std::exception>
  static LogValue fromError(const E& error, std::optional<std::int64_t> maxBytes = std::nullopt) {
    if constexpr (LogErrorWithCase<E>) {
      return describeError(error, demangledTypeName(typeid(error)), static_cast<std::int64_t>(error.errorCase()), maxBytes);
    } else if constexpr (LogErrorWithEnumCode<E>) {
      return describeError(error, demangledTypeName(typeid(error)), static_cast<std::int64_t>(error.code()), maxBytes);
    } else {
      return fromDynamicError(error, maxBytes);
    }
  }
  static LogValue fromError(std::exception_ptr error, std::optional<std::int64_t> maxBytes = std::nullopt);
  static LogValue fromError(std::error_code code, std::optional<std::int64_t> maxBytes = std::nullopt);

  // Generic JSON: null, text, bool, integer, floating number, array, object.
  static LogValue fromJsonObject(const json::Json& value);

  // JSON form; a non-finite double fails with json::EncodingError.
  json::Json toJson() const;
  // Lenient reading, never failing: null, bool, integer, number, ISO 8601
  // date text (when isoDates), UUID text, other text, array, object.
  static LogValue fromJson(const json::Json& value, bool isoDates = true);

  friend bool operator==(const LogValue&, const LogValue&) = default;

 private:
  static LogValue describeError(const std::exception& error, std::string domain, std::int64_t code,
                                std::optional<std::int64_t> maxBytes);
  static LogValue fromDynamicError(const std::exception& error, std::optional<std::int64_t> maxBytes);
};

using LogMetadata = std::map<std::string, LogValue>;

// A log call's metadata as a short list of fields, kept in place: what a
// metadata producer returns so that the calling thread builds no map. The
// event's map is built from them on the runtime's consumer thread, exactly
// as LogMetadata{fields...} would be (of repeated keys the first wins).
// Fields beyond the inline ones go into a map.
//
// Every log call hands its fields over through the queue, most of them
// none: only the slots in use are ever constructed, moved or destroyed, so
// an empty LogFields costs a count and a null pointer. A moved-from
// LogFields is empty.
//
//   log.info("request finished", [&] { return LogFields{{"status", 200}, {"path", path}}; });
class LogFields {
 public:
  // A struct rather than std::pair, whose default constructor some
  // compilers decide while LogValue (recursive through Object) is incomplete.
  struct Field {
    std::string key;
    LogValue value;
  };
  static constexpr std::size_t inlineCapacity = 4;

  LogFields() noexcept {}  // NOLINT: the slots stay unconstructed
  LogFields(std::initializer_list<Field> fields);  // NOLINT: a braced list converts
  LogFields(const LogFields& other);
  LogFields(LogFields&& other) noexcept : count_(other.count_), overflow_(std::move(other.overflow_)) {
    if (count_ != 0) adoptSlots(other);
  }
  LogFields& operator=(const LogFields& other);
  LogFields& operator=(LogFields&& other) noexcept;
  ~LogFields() {
    if (count_ != 0) destroySlots();
  }

  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  // The map LogMetadata{fields...} would be; leaves this empty.
  LogMetadata take() &&;

 private:
  std::size_t inlineCount() const noexcept { return count_ < inlineCapacity ? count_ : inlineCapacity; }
  Field* slot(std::size_t index) noexcept { return std::launder(reinterpret_cast<Field*>(slots_)) + index; }
  const Field* slot(std::size_t index) const noexcept {
    return std::launder(reinterpret_cast<const Field*>(slots_)) + index;
  }
  // Moves the other's constructed slots into this one's unconstructed ones
  // (count_ and overflow_ already taken) and leaves the other empty.
  void adoptSlots(LogFields& other) noexcept;
  void destroySlots() noexcept;

  alignas(Field) std::byte slots_[inlineCapacity * sizeof(Field)];  // the first inlineCount() constructed
  std::size_t count_ = 0;                                             // every field, inline or not
  std::unique_ptr<LogMetadata> overflow_;                             // those beyond the inline ones
};

template <>
struct RawEnumTable<LogValue::DataEncoding> {
  static constexpr std::array entries{RawCase{LogValue::DataEncoding::base64, "base64"},
                                      RawCase{LogValue::DataEncoding::utf8, "utf8"},
                                      RawCase{LogValue::DataEncoding::hex, "hex"}};
};

// Metadata maps as JSON objects and back (values read by LogValue::fromJson).
json::Json metadataToJson(const LogMetadata& metadata);
LogMetadata metadataFromJson(const json::Json& object, bool isoDates = true);

}  // namespace tessaran

