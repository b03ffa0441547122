// stored_string.h: the one way to read a text setting, where a value of
// another type (a hand-edited or older settings file) counts as none.
//
//   auto provider = storedString(defaults, SettingsKeys::kICEProvider).value_or("none");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/defaults/user_defaults.h"

namespace tessaran {

// The text stored (or registered) under `key`; nothing when it is absent or
// not a text.
inline std::optional<std::string> storedString(const UserDefaultsBacking& defaults, std::string_view key) {
  auto value = defaults.object(key);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return std::nullopt;
}

}  // namespace tessaran
