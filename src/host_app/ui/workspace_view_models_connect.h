// workspace_view_models_connect.h: the Connect pane (ui/workspace/HostConnectView.qml):
// pairing switch and code, the connect link and its QR code, the bind mode,
// the addresses to connect to, and the readiness checks with their actions.
//
// Main thread only; made and fed by WorkspaceViewModel while the pane shows.
//
//   ConnectPaneModel pane(actions, images);
//   pane.setSnapshot(snapshot);   // qrSource() now shows the code's picture
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <string>

#include "host_app/ui/property_groups.h"
#include "host_app/ui/workspace_payloads.h"
#include "host_app/ui/workspace_view_models_common.h"

namespace tessaran {

class ConnectPaneModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(bool pairingEnabled READ pairingEnabled WRITE setPairingEnabled NOTIFY pairingChanged)
  Q_PROPERTY(QString shownCode READ shownCode NOTIFY pairingChanged)
  Q_PROPERTY(QString connectLink READ connectLink NOTIFY pairingChanged)
  // "image://workspace/qr?..." or empty for the placeholder.
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY qrChanged)
  Q_PROPERTY(QString qrText READ qrText NOTIFY qrChanged)
  // Said in the QR box in place of the code when no address can carry it; empty: none.
  Q_PROPERTY(QString qrUnavailable READ qrUnavailable NOTIFY pairingChanged)
  Q_PROPERTY(int bindMode READ bindMode WRITE setBindMode NOTIFY bindChanged)
  Q_PROPERTY(QString bindWarning READ bindWarning NOTIFY bindChanged)
  // Tailscale then LAN.
  Q_PROPERTY(QList<tessaran::AddressGroupValue> addressGroups READ addressGroups NOTIFY addressesChanged)
  Q_PROPERTY(QList<tessaran::ReadinessRowValue> readinessRows READ readinessRows NOTIFY readinessChanged)
  Q_PROPERTY(QString readinessBadge READ readinessBadge NOTIFY readinessChanged)
  Q_PROPERTY(QString readinessTone READ readinessTone NOTIFY readinessChanged)
  Q_PROPERTY(QString copiedMessage READ copiedMessage NOTIFY copiedMessageChanged)

 public:
  ConnectPaneModel(WorkspaceActions& actions, WorkspaceImages& images, QObject* parent = nullptr);
  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  bool pairingEnabled() const { return snapshot_.pairingEnabled; }
  void setPairingEnabled(bool enabled) { actions_.setPairingEnabled(enabled); }
  QString shownCode() const;
  QString connectLink() const;
  QString qrSource() const { return qrSource_; }
  QString qrText() const { return QString::fromStdString(qrText_.value_or("")); }
  QString qrUnavailable() const;
  int bindMode() const { return static_cast<int>(snapshot_.bindMode); }
  void setBindMode(int mode);
  QString bindWarning() const;
  QList<AddressGroupValue> addressGroups() const;
  QList<ReadinessRowValue> readinessRows() const;
  QString readinessBadge() const;
  QString readinessTone() const;
  QString copiedMessage() const { return copiedMessage_; }

  Q_INVOKABLE void regeneratePairingCode() { actions_.regeneratePairingCode(); }
  Q_INVOKABLE void copyText(const QString& link);
  Q_INVOKABLE void readinessAction(const QString& action);
  Q_INVOKABLE void restart() { actions_.restart(); }
  Q_INVOKABLE void copyDiagnostics();

 Q_SIGNALS:
  void pairingChanged();
  // Only when the encoded text changed (a new picture).
  void qrChanged();
  void bindChanged();
  void addressesChanged();
  void readinessChanged();
  void copiedMessageChanged();

 private:
  void refreshQRCode();

  WorkspaceActions& actions_;
  WorkspaceImages& images_;
  HostRuntimeValues::Snapshot snapshot_;
  std::optional<std::string> qrText_;
  bool qrMade_ = false;
  QString qrSource_;
  QString copiedMessage_;
  PropertyGroups groups_{*this,
                         {&ConnectPaneModel::pairingChanged, &ConnectPaneModel::bindChanged,
                          &ConnectPaneModel::addressesChanged, &ConnectPaneModel::readinessChanged,
                          &ConnectPaneModel::copiedMessageChanged}};
};

}  // namespace tessaran
