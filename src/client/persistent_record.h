// persistent_record.h: what a record type tells the record store about itself.
//
// A persistent record is an observable object with a unique text id, kept in
// one table (its entity) of the client's record store. The store knows a
// record type only through this contract:
//   static const EntityDescription& entity();          // table and columns
//   std::vector<StoredValue> storedValues() const;     // one per attribute, in order
//   static std::shared_ptr<R> materialize(std::vector<StoredValue>);  // back from a row
//   const ObservationRegistrar& observationRegistrar() const;
//   const std::string& id() const;                     // the unique attribute
// Records compare by identity (the same object), never by their fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_fwd.h"
#include "client/observation.h"

namespace tessaran {

enum class AttributeType { text, integer, bytes, date };

struct AttributeDescription {
  std::string_view name;
  AttributeType type;
  bool optional = false;
  // Only the id carries this option.
  bool unique = false;
};

struct EntityDescription {
  std::string_view name;
  std::vector<AttributeDescription> attributes;
};

// One attribute's value: monostate for an absent optional.
using StoredValue = std::variant<std::monostate, std::string, std::int64_t, std::vector<std::uint8_t>, Date>;

template <class R>
concept PersistentRecord = requires(const R& record, std::vector<StoredValue> values) {
  { R::entity() } -> std::same_as<const EntityDescription&>;
  { record.storedValues() } -> std::same_as<std::vector<StoredValue>>;
  { R::materialize(std::move(values)) } -> std::same_as<std::shared_ptr<R>>;
  { record.observationRegistrar() } -> std::same_as<const ObservationRegistrar&>;
  { record.id() } -> std::convertible_to<std::string_view>;
};

// Helpers for materialize(): the store has already checked each value's type
// against the entity, so these only unwrap.
namespace stored {
inline std::string text(StoredValue& value) { return std::get<std::string>(std::move(value)); }
inline std::int64_t integer(const StoredValue& value) { return std::get<std::int64_t>(value); }
inline Date date(const StoredValue& value) { return std::get<Date>(value); }
inline std::optional<std::string> optionalText(StoredValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::string>(std::move(value));
}
inline std::optional<std::vector<std::uint8_t>> optionalBytes(StoredValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::vector<std::uint8_t>>(std::move(value));
}
template <class T>
StoredValue from(const std::optional<T>& value) {
  if (!value) return std::monostate{};
  return *value;
}
}  // namespace stored

}  // namespace tessaran
