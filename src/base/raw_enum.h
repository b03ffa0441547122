// raw_enum.h: the text form of the system's enumerations.
//
// Every enumeration that travels or is stored as text specialises
// RawEnumTable with its cases in declaration order; rawValue() and fromRaw()
// then convert in both directions. Matching is exact and case-sensitive: any
// other text gives nothing, never a fallback case.
//
//   template <> struct RawEnumTable<Fruit> {
//     static constexpr std::array entries{RawCase{Fruit::apple, "apple"}, RawCase{Fruit::pear, "pear"}};
//   };
//   rawValue(Fruit::pear) == "pear";  fromRaw<Fruit>("Pear") == std::nullopt
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessaran {

template <class E>
struct RawCase {
  E value;
  std::string_view raw;
};
template <class E>
RawCase(E, const char*) -> RawCase<E>;

template <class E>
struct RawEnumTable;

template <class E>
concept RawEnum = std::is_enum_v<E> && requires { RawEnumTable<E>::entries; };

template <RawEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& entry : RawEnumTable<E>::entries) {
    if (entry.value == value) return entry.raw;
  }
  return {};
}

template <RawEnum E>
constexpr std::optional<E> fromRaw(std::string_view raw) {
  for (const auto& entry : RawEnumTable<E>::entries) {
    if (entry.raw == raw) return entry.value;
  }
  return std::nullopt;
}

// All cases in declaration order.
template <RawEnum E>
constexpr auto allCases() {
  std::array<E, RawEnumTable<E>::entries.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = RawEnumTable<E>::entries[i].value;
  return cases;
}

}  // namespace tessaran
