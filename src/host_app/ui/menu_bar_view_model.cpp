/*
 * Keeps the latest snapshot together with the display texts derived from it, and forwards the
 * user's commands to MenuBarActions. State flows one way: setSnapshot(), storedSettingsChanged()
 * and setCopyMessage() assign the cached fields, then settle the property groups. A command does
 * not touch the snapshot; only the two copy commands change something shown here, the copy
 * message.
 */
#include "host_app/ui/menu_bar_view_model.h"

#include <QPointer>

#include "host_app/connect_links.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/workspace_view_models_text.h"

namespace tessaran {
namespace {

using workspace_text::qText;

QString roleName(ColorRole role) {
  switch (role) {
    case ColorRole::success:
      return QStringLiteral("success");
    case ColorRole::danger:
      return QStringLiteral("danger");
    // Any role without a case of its own, not just warning, ends up here.
    default:
      return QStringLiteral("warning");
  }
}

}  // namespace

HostRuntimeValues::Snapshot initialMenuBarSnapshot(std::string hostDisplayName) {
  HostRuntimeValues::Snapshot snapshot;
  snapshot.hostDisplayName = std::move(hostDisplayName);
  snapshot.startupHealth.updatedAt = std::chrono::system_clock::now();
  return snapshot;
}

MenuBarViewModel::MenuBarViewModel(MenuBarActions& actions, const UserDefaultsBacking& defaults, QObject* parent)
    : QObject(parent),
      actions_(actions),
      defaults_(defaults),
      menuBarSymbol_(qText(tessaran::menuBarSymbol(defaults))) {
  setSnapshot(initialMenuBarSnapshot("Tessaran Host"));
  groups_.track();
}

void MenuBarViewModel::storedSettingsChanged() {
  // Qualified because the member menuBarSymbol() hides the free function inside the class.
  const QString symbol = qText(tessaran::menuBarSymbol(defaults_));
  menuBarSymbol_ = symbol;
  groups_.settle();
}

void MenuBarViewModel::setSnapshot(const HostRuntimeValues::Snapshot& snapshot) {
  snapshot_ = snapshot;
  statusLine_ = qText(menuBarStatusLine(snapshot_));
  statusRole_ = roleName(menuBarStatusColor(snapshot_.serverState));
  auto link = connectURL(snapshot_);
  connectLink_ = link ? qText(*link) : QString();
  pairingCode_ = snapshot_.pairingCode ? qText(*snapshot_.pairingCode) : QString();
  // Settled after the last assignment, so getters called from here on all answer from the same
  // snapshot. The copy message is left as it was.
  groups_.settle();
}

void MenuBarViewModel::setPairingEnabled(bool enabled) { actions_.setPairingEnabled(enabled); }

void MenuBarViewModel::regeneratePairingCode() { actions_.regeneratePairingCode(); }

void MenuBarViewModel::openSetupWindow() { actions_.openWindow(setupWindowID(defaults_)); }

void MenuBarViewModel::copyConnectURL() {
  // Built again from the snapshot, so the clipboard gets the link itself and not the text made for
  // display.
  auto link = connectURL(snapshot_);
  if (!link) return;
  actions_.copyToClipboard(*link);
  setCopyMessage(kConnectURLCopiedMessage);
}

void MenuBarViewModel::copyDiagnostics() {
  // The report may arrive after this object is destroyed; the QPointer is null by then and the
  // callback ends without touching it.
  actions_.diagnosticsReport([self = QPointer<MenuBarViewModel>(this)](std::string report) {
    if (self.isNull()) return;
    self->actions_.copyToClipboard(report);
    self->setCopyMessage(kDiagnosticsCopiedMessage);
  });
}

void MenuBarViewModel::quit() { actions_.quit(); }

void MenuBarViewModel::setCopyMessage(std::string_view message) {
  copyMessage_ = qText(message);
  groups_.settle();
}

}  // namespace tessaran
