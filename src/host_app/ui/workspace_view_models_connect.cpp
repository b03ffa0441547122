/*
 * Turns the stored snapshot into what the Connect pane shows, and passes its commands on to the
 * actions. Most values are worked out afresh when a view reads them; the QR picture is kept and
 * remade only when its text changes. A command doesn't edit the snapshot, so its effect shows when
 * a later snapshot arrives through setSnapshot.
 */
#include "host_app/ui/workspace_view_models_connect.h"

#include "design_system/qml/app_tokens.h"
#include "host_app/connect_links.h"
#include "host_app/ui/qr_code_image.h"
#include "host_app/ui/workspace_view_models_text.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using namespace workspace_text;

}  // namespace

ConnectPaneModel::ConnectPaneModel(WorkspaceActions& actions, WorkspaceImages& images, QObject* parent)
    : QObject(parent), actions_(actions), images_(images) {
  groups_.track();
}

void ConnectPaneModel::setSnapshot(const Values::Snapshot& snapshot) {
  snapshot_ = snapshot;
  refreshQRCode();
  groups_.settle();
}

void ConnectPaneModel::refreshQRCode() {
  // Remade whenever the encoded text changes (any field it carries), never
  // on an unchanged text.
  auto text = qrCodeText(snapshot_);
  // An absent text equals the initial qrText_, so qrMade_ is what lets the first call through even
  // when there is nothing to encode.
  if (qrMade_ && text == qrText_) return;
  qrMade_ = true;
  qrText_ = std::move(text);
  QImage image = qrText_ ? qrCodeImage(*qrText_) : QImage();
  // No text, or a picture that could not be made, gives an empty source, which the view takes as
  // the placeholder.
  qrSource_ = image.isNull() ? QString() : images_.put(QStringLiteral("qr"), std::move(image));
  // Emitted here because qrChanged is not among the signals given to groups_.
  Q_EMIT qrChanged();
}

QString ConnectPaneModel::qrUnavailable() const {
  auto message = qrUnavailableMessage(snapshot_);
  return message ? qText(*message) : QString();
}

QString ConnectPaneModel::shownCode() const { return qText(shownPairingCode(snapshot_.pairingCode)); }

QString ConnectPaneModel::connectLink() const {
  auto link = connectURL(snapshot_);
  return link ? qText(*link) : QString();
}

void ConnectPaneModel::setBindMode(int mode) {
  // The number comes from QML, so it is checked before the cast; tailscaleOnly is the highest
  // value accepted.
  if (mode < 0 || mode > static_cast<int>(HostNetworkBinding::tailscaleOnly)) return;
  actions_.setBindMode(static_cast<HostNetworkBinding>(mode));
}

QString ConnectPaneModel::bindWarning() const {
  // The qualifier is needed: inside the class the plain name means this method, not the free
  // function.
  auto warning = tessaran::bindWarning(snapshot_.bindMode, advertisedNetworkInfo(snapshot_));
  return warning ? qText(*warning) : QString();
}

QList<AddressGroupValue> ConnectPaneModel::addressGroups() const {
  const HostNetworkInfo network = advertisedNetworkInfo(snapshot_);
  QList<AddressGroupValue> groups;
  auto addRow = [this](AddressGroupValue& group, const std::string& label, const std::string& host) {
    auto link = connectURL(snapshot_, host);
    // A host that yields no link gets no row, though its group is still listed.
    if (!link) return;
    group.rows.append({.label = qText(label), .link = qText(*link)});
  };
  if (!network.tailscale.empty()) {
    AddressGroupValue group{.title = QStringLiteral("Tailscale"), .rows = {}};
    // The DNS name goes first, ahead of the numeric addresses, and is listed only when there is at
    // least one Tailscale address.
    if (network.tailscaleDNSName) addRow(group, "MagicDNS", *network.tailscaleDNSName);
    for (const auto& address : network.tailscale) addRow(group, address.address, address.address);
    groups.append(std::move(group));
  }
  if (!network.lan.empty()) {
    AddressGroupValue group{.title = QStringLiteral("LAN"), .rows = {}};
    for (const auto& address : network.lan) addRow(group, address.address, address.address);
    groups.append(std::move(group));
  }
  return groups;
}

QList<ReadinessRowValue> ConnectPaneModel::readinessRows() const {
  QList<ReadinessRowValue> rows;
  // The screen recording status is not part of the snapshot; it is asked for on each read, here
  // and in the badge and tone getters.
  for (const auto& row : tessaran::readinessRows(snapshot_, actions_.screenRecordingStatus())) {
    rows.append({.symbol = qText(row.symbol),
                 .title = qText(row.title),
                 .detail = qText(row.detail),
                 .badge = qText(readinessRowBadge(row.level)),
                 .tone = toneName(tessaran::readinessTone(row.level)),
                 .action = qText(row.action)});
  }
  return rows;
}

QString ConnectPaneModel::readinessBadge() const {
  return qText(readinessHeaderBadge(
      readinessLevel(tessaran::readinessRows(snapshot_, actions_.screenRecordingStatus()))));
}

QString ConnectPaneModel::readinessTone() const {
  return toneName(
      tessaran::readinessTone(readinessLevel(tessaran::readinessRows(snapshot_, actions_.screenRecordingStatus()))));
}

void ConnectPaneModel::copyText(const QString& link) {
  if (!link.isEmpty()) actions_.copyToClipboard(utf8(link));
}

void ConnectPaneModel::readinessAction(const QString& action) {
  // These words must match the action texts that the readiness rows carry; another text does
  // nothing.
  if (action == QLatin1String("Restart")) {
    actions_.restart();
  } else if (action == QLatin1String("Open Settings")) {
    actions_.openScreenRecordingSettings();
  } else if (action == QLatin1String("Open Simulator")) {
    // The fallback path is tried only when the path from the snapshot could not be opened.
    if (!actions_.openApplication(simulatorAppPath(snapshot_))) {
      actions_.openApplication(std::string(kFallbackSimulatorAppPath));
    }
  }
}

void ConnectPaneModel::copyDiagnostics() {
  const auto status = std::string(rawValue(actions_.screenRecordingStatus()));
  // The report may arrive after the user has left the pane and its model is gone, so the callback
  // holds a QPointer and then copies nothing.
  actions_.diagnosticsReport(status, [self = QPointer<ConnectPaneModel>(this)](std::string report) {
    if (self.isNull()) return;
    self->actions_.copyToClipboard(report);
    self->copiedMessage_ = QStringLiteral("Copied");
    self->groups_.settle();
  });
}

}  // namespace tessaran
