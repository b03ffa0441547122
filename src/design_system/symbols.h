// symbols.h: the symbol names the components use, mapped to the symbolic SVG
// that draws them: an Adwaita symbolic icon, or one of ours under qml/symbols/.
// The QML image provider tints the SVG with the colour it is asked for.
//
//   symbolSource("doc.on.doc")   // {adwaita, "actions/edit-copy-symbolic.svg"}
//   symbolSource("nonsense")     // nothing: the component draws no symbol
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tessaran {

struct SymbolSource {
  enum class Origin { adwaita, own };
  Origin origin = Origin::adwaita;
  // Relative to the Adwaita theme's "scalable" folder, or to qml/symbols/.
  std::string_view path;
  bool operator==(const SymbolSource&) const = default;
};

inline constexpr std::string_view kAdwaitaScalableFolder = "/usr/share/icons/Adwaita/scalable";

std::optional<SymbolSource> symbolSource(std::string_view symbolName);

struct SymbolEntry {
  std::string_view name;
  SymbolSource source;
};
std::span<const SymbolEntry> symbolTable();

}  // namespace tessaran
