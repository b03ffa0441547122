/*
 * Holds the fixed table from component symbol names to SVG files and answers lookups in it.
 * symbolSource() finds one entry by name, and symbolTable() exposes the whole table for callers
 * that walk it. An entry gives only an origin and a relative path: the caller joins the path to
 * the folder that the origin stands for. The table is built at compile time and never changes, so
 * both functions can be called from any thread without a lock.
 */
#include "design_system/symbols.h"

#include <array>

namespace tessaran {
namespace {

using Origin = SymbolSource::Origin;

// A path from own is a bare file name, while one from adwaita begins with its subfolder, such as
// "actions/". Names must stay unique, because the lookup stops at the first match. Files may
// repeat: "lock.shield" and "lock.fill" share one picture, as do "gear" and "gearshape", so a path
// can't be turned back into a name. File names can also meet across origins: "iphone.gen3" and
// "iphone.slash" both end in "phone-symbolic.svg", one ours and one Adwaita's, so
// symbolThemeName() gives "phone-symbolic" for both.
constexpr std::array kSymbols{
    SymbolEntry{"iphone.gen3", {Origin::own, "phone-symbolic.svg"}},
    SymbolEntry{"display", {Origin::own, "video-display-symbolic.svg"}},
    SymbolEntry{"circle.dotted", {Origin::own, "circle-dotted-symbolic.svg"}},
    SymbolEntry{"macwindow", {Origin::adwaita, "ui/window-new-symbolic.svg"}},
    SymbolEntry{"qrcode", {Origin::own, "qrcode-symbolic.svg"}},
    SymbolEntry{"doc.on.doc", {Origin::adwaita, "actions/edit-copy-symbolic.svg"}},
    SymbolEntry{"stethoscope", {Origin::adwaita, "actions/help-about-symbolic.svg"}},
    SymbolEntry{"power", {Origin::adwaita, "actions/system-shutdown-symbolic.svg"}},
    SymbolEntry{"arrow.triangle.2.circlepath", {Origin::adwaita, "actions/view-refresh-symbolic.svg"}},
    SymbolEntry{"exclamationmark.triangle.fill", {Origin::adwaita, "status/dialog-warning-symbolic.svg"}},
    SymbolEntry{"questionmark.circle", {Origin::adwaita, "status/dialog-question-symbolic.svg"}},
    SymbolEntry{"checkmark.circle.fill", {Origin::adwaita, "emblems/emblem-ok-symbolic.svg"}},
    SymbolEntry{"xmark.octagon.fill", {Origin::adwaita, "status/dialog-error-symbolic.svg"}},
    SymbolEntry{"wifi.slash", {Origin::adwaita, "status/network-wireless-offline-symbolic.svg"}},
    SymbolEntry{"rectangle.dashed.badge.record", {Origin::adwaita, "actions/media-record-symbolic.svg"}},
    SymbolEntry{"plus", {Origin::adwaita, "actions/list-add-symbolic.svg"}},
    SymbolEntry{"iphone.slash", {Origin::adwaita, "devices/phone-symbolic.svg"}},
    SymbolEntry{"gear", {Origin::adwaita, "emblems/emblem-system-symbolic.svg"}},
    SymbolEntry{"lock.shield", {Origin::adwaita, "status/channel-secure-symbolic.svg"}},
    SymbolEntry{"network", {Origin::adwaita, "places/network-workgroup-symbolic.svg"}},
    SymbolEntry{"hammer", {Origin::adwaita, "categories/applications-engineering-symbolic.svg"}},
    SymbolEntry{"trash", {Origin::adwaita, "places/user-trash-symbolic.svg"}},
    SymbolEntry{"info.circle", {Origin::adwaita, "status/dialog-information-symbolic.svg"}},
    SymbolEntry{"sparkles.rectangle.stack", {Origin::adwaita, "status/starred-symbolic.svg"}},
    SymbolEntry{"switch.2", {Origin::adwaita, "devices/network-wired-symbolic.svg"}},
    SymbolEntry{"iphone.and.arrow.forward.outward", {Origin::own, "phone-arrow-outward-symbolic.svg"}},
    SymbolEntry{"lock.fill", {Origin::adwaita, "status/channel-secure-symbolic.svg"}},
    SymbolEntry{"lock.open.fill", {Origin::adwaita, "status/channel-insecure-symbolic.svg"}},
    SymbolEntry{"gearshape", {Origin::adwaita, "emblems/emblem-system-symbolic.svg"}},
    SymbolEntry{"link", {Origin::adwaita, "actions/insert-link-symbolic.svg"}},
    SymbolEntry{"server.rack", {Origin::adwaita, "places/network-server-symbolic.svg"}},
    SymbolEntry{"checklist.checked", {Origin::adwaita, "actions/view-list-bullet-symbolic.svg"}},
    SymbolEntry{"person.2.fill", {Origin::adwaita, "legacy/system-users-symbolic.svg"}},
    SymbolEntry{"xmark", {Origin::adwaita, "ui/window-close-symbolic.svg"}},
    SymbolEntry{"xmark.circle", {Origin::adwaita, "actions/process-stop-symbolic.svg"}},
    SymbolEntry{"video", {Origin::adwaita, "devices/camera-video-symbolic.svg"}},
    SymbolEntry{"video.fill", {Origin::adwaita, "devices/camera-video-symbolic.svg"}},
    SymbolEntry{"hand.tap", {Origin::adwaita, "devices/input-touchpad-symbolic.svg"}},
    SymbolEntry{"hand.tap.fill", {Origin::adwaita, "devices/input-touchpad-symbolic.svg"}},
    SymbolEntry{"magnifyingglass", {Origin::adwaita, "actions/system-search-symbolic.svg"}},
    SymbolEntry{"arrow.clockwise", {Origin::adwaita, "actions/view-refresh-symbolic.svg"}},
    SymbolEntry{"checkmark", {Origin::adwaita, "actions/object-select-symbolic.svg"}},
    SymbolEntry{"chevron.up.chevron.down", {Origin::adwaita, "ui/pan-down-symbolic.svg"}},
};

}  // namespace

// Scans in table order and compares the full name, case included: "doc.on.doc" matches at the
// sixth entry, "Doc.on.doc" not at all. The returned source is a copy, but its path still views a
// string literal, so it stays valid for the whole run.
std::optional<SymbolSource> symbolSource(std::string_view symbolName) {
  for (const auto& entry : kSymbols) {
    if (entry.name == symbolName) return entry.source;
  }
  return std::nullopt;
}

// The span points at the static table itself, so it costs no copy, never dangles and follows the
// order written above.
std::span<const SymbolEntry> symbolTable() { return kSymbols; }

}  // namespace tessaran
