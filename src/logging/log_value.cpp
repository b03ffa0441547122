/*
 * Turns bytes, errors and JSON into log values, and renders those values as readable text or JSON.
 * Values nest through arrays and objects, so the converters recurse; toJson and fromJson hand
 * objects to metadataToJson and metadataFromJson, which call back for each entry. The error
 * builders produce an object with the keys type, message, code and domain. LogFields keeps its
 * first fields in inline slots and later ones in a heap map. Its count_ decides which slots are
 * live, so it must change in step with their construction and destruction, until take() merges
 * both places into one LogMetadata.
 */
#include "logging/log_value.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/json/iso8601.h"
#include "base/json/json_errors.h"
#include "logging/log_event.h"
#include "logging/log_text.h"

namespace tessaran {

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

// Appends to one shared string, so nested values need no temporary strings. Texts are written
// without quotes: an object with a = 1 and b = [true, null] gives {a=1, b=[true, null]}.
void appendDescription(const LogValue& value, std::string& out) {
  std::visit(
      [&out](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::same_as<T, std::string>) {
          out += payload;
        } else if constexpr (std::same_as<T, std::int64_t>) {
          out += std::to_string(payload);
        } else if constexpr (std::same_as<T, double>) {
          out += shortestDoubleText(payload);
        } else if constexpr (std::same_as<T, bool>) {
          out += payload ? "true" : "false";
        } else if constexpr (std::same_as<T, Date>) {
          out += json::formatIso8601(payload);
        } else if constexpr (std::same_as<T, LogUUID>) {
          out += payload.text();
        } else if constexpr (std::same_as<T, LogValue::Array>) {
          out += '[';
          bool first = true;
          for (const auto& element : payload) {
            if (!first) out += ", ";
            first = false;
            appendDescription(element, out);
          }
          out += ']';
        } else if constexpr (std::same_as<T, LogValue::Object>) {
          out += '{';
          bool first = true;
          for (const auto& [key, element] : payload) {  // std::map: ascending byte order = code-point order
            if (!first) out += ", ";
            first = false;
            out += key;
            out += '=';
            appendDescription(element, out);
          }
          out += '}';
        } else {
          out += "null";
        }
      },
      value.storage);
}

}  // namespace

std::string LogValue::description() const {
  std::string text;
  appendDescription(*this, text);
  return text;
}

LogValue LogValue::fromData(std::span<const std::uint8_t> bytes, DataEncoding encoding,
                            std::optional<std::int64_t> maxBytes) {
  if (maxBytes) {
    // The limit counts input bytes, not output characters: a limit of 3 allows six hex digits or
    // four base64 characters. A negative limit counts as 0, which must be settled before the cast
    // to an unsigned type.
    auto limit = static_cast<std::size_t>(std::max<std::int64_t>(*maxBytes, 0));
    if (bytes.size() > limit) bytes = bytes.first(limit);
  }
  switch (encoding) {
    case DataEncoding::base64: return LogValue(base64Encode(bytes));
    case DataEncoding::utf8:
      // The cut above may split a multi-byte character, so the repair has to come after it.
      return LogValue(repairedUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    case DataEncoding::hex: return LogValue(crypto::toHex(bytes));
  }
  return LogValue(std::string());
}

LogValue LogValue::fromString(std::string_view text, std::int64_t maxBytes) {
  return LogValue(truncateLogMessage(text, maxBytes));
}

LogValue LogValue::describeError(const std::exception& error, std::string domain, std::int64_t code,
                                 std::optional<std::int64_t> maxBytes) {
  std::string message = error.what();
  if (maxBytes) message = truncateLogMessage(message, *maxBytes);
  return LogValue::object({
      {"type", demangledTypeName(typeid(error))},
      {"message", std::move(message)},
      {"code", code},
      {"domain", std::move(domain)},
  });
}

// A std::system_error brings its own code and category name. Any other exception gets code 0 and
// its type name as the domain.
LogValue LogValue::fromDynamicError(const std::exception& error, std::optional<std::int64_t> maxBytes) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return describeError(error, system->code().category().name(), system->code().value(), maxBytes);
  }
  return describeError(error, demangledTypeName(typeid(error)), 0, maxBytes);
}

LogValue LogValue::fromError(std::exception_ptr error, std::optional<std::int64_t> maxBytes) {
  if (!error) return LogValue(nullptr);
  try {
    // An exception_ptr can't be inspected directly, so it is rethrown and sorted by the handlers.
    // Something thrown that is not a std::exception, such as an int, has no message to read and
    // gets the fixed "unknown" entries.
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return fromDynamicError(caught, maxBytes);
  } catch (...) {
    std::string message = "unknown error";
    return LogValue::object({{"type", "unknown"}, {"message", message}, {"code", 0}, {"domain", "unknown"}});
  }
}

LogValue LogValue::fromError(std::error_code code, std::optional<std::int64_t> maxBytes) {
  std::string message = code.message();
  if (maxBytes) message = truncateLogMessage(message, *maxBytes);
  return LogValue::object({
      {"type", "std::error_code"},
      {"message", std::move(message)},
      {"code", code.value()},
      {"domain", code.category().name()},
  });
}

// Unlike fromJson, this keeps every string as text, even one that looks like a date or an
// identifier.
LogValue LogValue::fromJsonObject(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null: return LogValue(nullptr);
    case json::Json::value_t::string: return LogValue(value.get<std::string>());
    case json::Json::value_t::boolean: return LogValue(value.get<bool>());
    case json::Json::value_t::number_integer: return LogValue(value.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: return LogValue(value.get<std::uint64_t>());
    case json::Json::value_t::number_float: return LogValue(value.get<double>());
    case json::Json::value_t::array: {
      Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(fromJsonObject(element));
      return LogValue(std::move(elements));
    }
    case json::Json::value_t::object: {
      Object entries;
      for (const auto& [key, element] : value.items()) entries.emplace(key, fromJsonObject(element));
      return LogValue(std::move(entries));
    }
    default: return LogValue(value.dump());
  }
}

json::Json LogValue::toJson() const {
  return std::visit(
      [](const auto& payload) -> json::Json {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::same_as<T, double>) {
          // The JSON library would write NaN and infinity as null, so they are refused here.
          // description() accepts them, and one such number deep inside an array or object makes
          // the whole conversion throw.
          if (!std::isfinite(payload)) throw json::EncodingError({}, "Unable to encode a non-finite number");
          return json::Json(payload);
        } else if constexpr (std::same_as<T, Date>) {
          return json::Json(json::formatIso8601(payload));
        } else if constexpr (std::same_as<T, LogUUID>) {
          return json::Json(payload.text());
        } else if constexpr (std::same_as<T, Array>) {
          json::Json array = json::Json::array();
          for (const auto& element : payload) array.push_back(element.toJson());
          return array;
        } else if constexpr (std::same_as<T, Object>) {
          return metadataToJson(payload);
        } else if constexpr (std::same_as<T, std::nullptr_t>) {
          return json::Json(nullptr);
        } else {
          return json::Json(payload);
        }
      },
      storage);
}

// JSON has no type for dates or identifiers, so they are recognised by their text. Numbers keep
// the integer or floating kind the parser gave them, apart from integers too large for int64.
LogValue LogValue::fromJson(const json::Json& value, bool isoDates) {
  switch (value.type()) {
    case json::Json::value_t::null: return LogValue(nullptr);
    case json::Json::value_t::boolean: return LogValue(value.get<bool>());
    case json::Json::value_t::number_integer: return LogValue(value.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so an ordinary 5 comes through here
      // and becomes an int64. 9223372036854775808, one above INT64_MAX, becomes a double and may
      // lose low digits in general.
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) return LogValue(static_cast<std::int64_t>(number));
      return LogValue(static_cast<double>(number));
    }
    case json::Json::value_t::number_float: return LogValue(value.get<double>());
    case json::Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // With isoDates false, a date stays plain text; the identifier test below runs either way.
      if (isoDates) {
        if (auto date = json::parseIso8601(text)) return LogValue(*date);
      }
      if (auto id = LogUUID::parse(text)) return LogValue(*id);
      return LogValue(text);
    }
    case json::Json::value_t::array: {
      Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(fromJson(element, isoDates));
      return LogValue(std::move(elements));
    }
    case json::Json::value_t::object: return LogValue(metadataFromJson(value, isoDates));
    default: return LogValue(nullptr);
  }
}

static_assert(std::is_nothrow_move_constructible_v<LogFields::Field>, "LogFields moves its slots without a way to fail");

// A constructor that throws runs no destructor: the two below destroy the
// slots they made themselves.
LogFields::LogFields(std::initializer_list<Field> fields) {
  try {
    for (const auto& field : fields) {
      if (count_ < inlineCapacity) {
        std::construct_at(slot(count_), field);
      } else {
        if (!overflow_) overflow_ = std::make_unique<LogMetadata>();
        // emplace leaves an existing key alone, so the first of repeated overflow fields stays.
        // count_ still rises for the dropped one: it counts fields given, not distinct keys.
        overflow_->emplace(field.key, field.value);
      }
      // Raised only after the field is built, so a throwing copy leaves count_ covering just the
      // finished slots for destroySlots().
      ++count_;
    }
  } catch (...) {
    destroySlots();
    throw;
  }
}

LogFields::LogFields(const LogFields& other) {
  try {
    for (std::size_t i = 0; i < other.inlineCount(); ++i) {
      std::construct_at(slot(i), *other.slot(i));
      // Counted one by one so that the handler destroys exactly the slots built so far. The full
      // count, overflow included, is set only once nothing more can throw.
      ++count_;
    }
    if (other.overflow_) overflow_ = std::make_unique<LogMetadata>(*other.overflow_);
  } catch (...) {
    destroySlots();
    throw;
  }
  count_ = other.count_;
}

LogFields& LogFields::operator=(const LogFields& other) {
  // The copy is completed first and then moved in, so if copying throws, this object keeps its old
  // fields.
  if (this != &other) *this = LogFields(other);
  return *this;
}

LogFields& LogFields::operator=(LogFields&& other) noexcept {
  if (this == &other) return *this;
  if (count_ != 0) destroySlots();
  // Must precede adoptSlots(), which works out from this object's count_ how many slots to take.
  count_ = other.count_;
  overflow_ = std::move(other.overflow_);
  if (count_ != 0) adoptSlots(other);
  return *this;
}

// Expects count_ to be set already and this object's slots to hold no live fields. Each source
// slot is destroyed right after its move, so setting the source's count_ to 0 leaves nothing to
// destroy twice. The overflow map is the caller's to move.
void LogFields::adoptSlots(LogFields& other) noexcept {
  const std::size_t inlineCount = this->inlineCount();
  for (std::size_t i = 0; i < inlineCount; ++i) {
    std::construct_at(slot(i), std::move(*other.slot(i)));
    std::destroy_at(other.slot(i));
  }
  other.count_ = 0;
}

void LogFields::destroySlots() noexcept {
  // Must run before count_ is cleared, since inlineCount() depends on it.
  std::destroy_n(slot(0), inlineCount());
  count_ = 0;
  overflow_.reset();
}

LogMetadata LogFields::take() && {
  // Inserted in the order given, so that of repeated keys the first stays.
  LogMetadata metadata = overflow_ ? std::move(*overflow_) : LogMetadata{};
  // Walks backwards over the inline fields, so the earliest is written last and wins, also over
  // the overflow map. For a=1, b=2, a=3 it stores a=3, then b=2, then replaces a with 1.
  for (std::size_t i = inlineCount(); i-- > 0;) {
    metadata.insert_or_assign(std::move(slot(i)->key), std::move(slot(i)->value));
  }
  // Moved-from slots are still live objects and need destroying; this also leaves the LogFields
  // empty.
  destroySlots();
  return metadata;
}

json::Json metadataToJson(const LogMetadata& metadata) {
  json::Json object = json::Json::object();
  for (const auto& [key, value] : metadata) object[key] = value.toJson();
  return object;
}

// Input that is not an object, such as null or an array, gives empty metadata rather than an
// error.
LogMetadata metadataFromJson(const json::Json& object, bool isoDates) {
  LogMetadata metadata;
  if (!object.is_object()) return metadata;
  for (const auto& [key, value] : object.items()) metadata.emplace(key, LogValue::fromJson(value, isoDates));
  return metadata;
}

}  // namespace tessaran
