// menu_bar_view_model.h: the tray's state and commands, one object behind
// both the popup (HostMenuBarView.qml) and the context menu (host_tray.h).
//
// Main thread only. Snapshots arrive through setSnapshot() (fed by
// SnapshotFeed), the stored icon choice through storedSettingsChanged(); the
// view model never edits a snapshot itself: the pairing switch and the new
// code show once the runtime publishes them. Commands go
// through MenuBarActions, the seam to the runtime, the clipboard, the windows
// and the application's quit path.
//
//   MenuBarViewModel model(actions, defaults);
//   model.setSnapshot(snapshot);
//   model.copyConnectURL();   // copyMessage() == "Connect URL copied."
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <string>
#include <string_view>

#include "host_app/host_runtime_values.h"
#include "host_app/ui/property_groups.h"

namespace tessaran {

class UserDefaultsBacking;

class MenuBarActions {
 public:
  virtual ~MenuBarActions() = default;
  virtual void setPairingEnabled(bool enabled) = 0;
  virtual void regeneratePairingCode() = 0;
  // The support text; `done` runs on the main thread.
  virtual void diagnosticsReport(std::function<void(std::string report)> done) = 0;
  // "main" or "onboarding": shows the window and activates the application.
  virtual void openWindow(std::string_view id) = 0;
  virtual void copyToClipboard(const std::string& text) = 0;
  // The owner's explicit quit.
  virtual void quit() = 0;
};

class MenuBarViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusChanged)
  // "success", "warning" or "danger": a colour role of AppTokens.
  Q_PROPERTY(QString statusRole READ statusRole NOTIFY statusChanged)
  Q_PROPERTY(QString connectLink READ connectLink NOTIFY connectLinkChanged)
  Q_PROPERTY(bool hasConnectLink READ hasConnectLink NOTIFY connectLinkChanged)
  Q_PROPERTY(bool pairingEnabled READ pairingEnabled WRITE setPairingEnabled NOTIFY pairingChanged)
  Q_PROPERTY(bool showsPairingCode READ showsPairingCode NOTIFY pairingChanged)
  Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY pairingChanged)
  Q_PROPERTY(QString copyMessage READ copyMessage NOTIFY copyMessageChanged)
  // The tray icon's symbol, from the stored "Menu bar icon" choice.
  Q_PROPERTY(QString menuBarSymbol READ menuBarSymbol NOTIFY menuBarSymbolChanged)

 public:
  MenuBarViewModel(MenuBarActions& actions, const UserDefaultsBacking& defaults, QObject* parent = nullptr);

  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);
  const HostRuntimeValues::Snapshot& snapshot() const { return snapshot_; }

  QString statusLine() const { return statusLine_; }
  QString statusRole() const { return statusRole_; }
  QString connectLink() const { return connectLink_; }
  bool hasConnectLink() const { return !connectLink_.isEmpty(); }
  bool pairingEnabled() const { return snapshot_.pairingEnabled; }
  bool showsPairingCode() const { return snapshot_.pairingEnabled && snapshot_.pairingCode.has_value(); }
  QString pairingCode() const { return pairingCode_; }
  QString copyMessage() const { return copyMessage_; }
  QString menuBarSymbol() const { return menuBarSymbol_; }

  // Reads the stored "Menu bar icon" choice again (StoredSettingsWatch);
  // menuBarSymbolChanged() only when the symbol differs.
  void storedSettingsChanged();

  // Asks the runtime; the switch follows the next snapshot.
  void setPairingEnabled(bool enabled);
  Q_INVOKABLE void regeneratePairingCode();
  // "Open Setup" and "Show QR": the workspace once onboarding is complete.
  Q_INVOKABLE void openSetupWindow();
  // Without a link: nothing, no message.
  Q_INVOKABLE void copyConnectURL();
  Q_INVOKABLE void copyDiagnostics();
  Q_INVOKABLE void quit();

 Q_SIGNALS:
  void statusChanged();
  void connectLinkChanged();
  void pairingChanged();
  void copyMessageChanged();
  void menuBarSymbolChanged();

 private:
  void setCopyMessage(std::string_view message);

  MenuBarActions& actions_;
  const UserDefaultsBacking& defaults_;
  HostRuntimeValues::Snapshot snapshot_;
  QString statusLine_;
  QString statusRole_;
  QString connectLink_;
  QString pairingCode_;
  QString copyMessage_;
  QString menuBarSymbol_;
  PropertyGroups groups_{*this,
                         {&MenuBarViewModel::statusChanged, &MenuBarViewModel::connectLinkChanged,
                          &MenuBarViewModel::pairingChanged, &MenuBarViewModel::copyMessageChanged,
                          &MenuBarViewModel::menuBarSymbolChanged}};
};

// The snapshot the tray shows before the runtime's first one: idle, pairing on.
HostRuntimeValues::Snapshot initialMenuBarSnapshot(std::string hostDisplayName);

}  // namespace tessaran
