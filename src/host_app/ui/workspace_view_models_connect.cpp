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
    : QObject(parent), actions_(actions), images_(images) {}

void ConnectPaneModel::setSnapshot(const Values::Snapshot& snapshot) {
  snapshot_ = snapshot;
  refreshQRCode();
  Q_EMIT changed();
}

void ConnectPaneModel::refreshQRCode() {
  // Remade whenever the encoded text changes (any field it carries), never
  // on an unchanged text.
  auto text = qrCodeText(snapshot_);
  if (qrMade_ && text == qrText_) return;
  qrMade_ = true;
  qrText_ = std::move(text);
  QImage image = qrText_ ? qrCodeImage(*qrText_) : QImage();
  qrSource_ = image.isNull() ? QString() : images_.put(QStringLiteral("qr"), std::move(image));
  Q_EMIT qrChanged();
}

QString ConnectPaneModel::shownCode() const { return qText(shownPairingCode(snapshot_.pairingCode)); }

QString ConnectPaneModel::connectLink() const {
  auto link = connectURL(snapshot_);
  return link ? qText(*link) : QString();
}

void ConnectPaneModel::setBindMode(int mode) {
  if (mode < 0 || mode > static_cast<int>(HostNetworkBinding::tailscaleOnly)) return;
  actions_.setBindMode(static_cast<HostNetworkBinding>(mode));
}

QString ConnectPaneModel::bindWarning() const {
  auto warning = tessaran::bindWarning(snapshot_.bindMode, advertisedNetworkInfo(snapshot_));
  return warning ? qText(*warning) : QString();
}

QVariantList ConnectPaneModel::addressGroups() const {
  const HostNetworkInfo network = advertisedNetworkInfo(snapshot_);
  QVariantList groups;
  auto addRow = [this](QVariantList& rows, const std::string& label, const std::string& host) {
    auto link = connectURL(snapshot_, host);
    if (!link) return;
    rows.append(QVariantMap{{QStringLiteral("label"), qText(label)}, {QStringLiteral("link"), qText(*link)}});
  };
  if (!network.tailscale.empty()) {
    QVariantList rows;
    if (network.tailscaleDNSName) addRow(rows, "MagicDNS", *network.tailscaleDNSName);
    for (const auto& address : network.tailscale) addRow(rows, address.address, address.address);
    groups.append(QVariantMap{{QStringLiteral("title"), QStringLiteral("Tailscale")}, {QStringLiteral("rows"), rows}});
  }
  if (!network.lan.empty()) {
    QVariantList rows;
    for (const auto& address : network.lan) addRow(rows, address.address, address.address);
    groups.append(QVariantMap{{QStringLiteral("title"), QStringLiteral("LAN")}, {QStringLiteral("rows"), rows}});
  }
  return groups;
}

QVariantList ConnectPaneModel::readinessRows() const {
  QVariantList rows;
  for (const auto& row : tessaran::readinessRows(snapshot_, actions_.screenRecordingStatus())) {
    rows.append(QVariantMap{{QStringLiteral("symbol"), qText(row.symbol)},
                            {QStringLiteral("title"), qText(row.title)},
                            {QStringLiteral("detail"), qText(row.detail)},
                            {QStringLiteral("badge"), qText(readinessRowBadge(row.level))},
                            {QStringLiteral("tone"), toneName(tessaran::readinessTone(row.level))},
                            {QStringLiteral("action"), qText(row.action)}});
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
  if (action == QLatin1String("Restart")) {
    actions_.restart();
  } else if (action == QLatin1String("Open Settings")) {
    actions_.openScreenRecordingSettings();
  } else if (action == QLatin1String("Open Simulator")) {
    if (!actions_.openApplication(simulatorAppPath(snapshot_))) {
      actions_.openApplication(std::string(kFallbackSimulatorAppPath));
    }
  }
}

void ConnectPaneModel::copyDiagnostics() {
  const auto status = std::string(rawValue(actions_.screenRecordingStatus()));
  actions_.diagnosticsReport(status, [self = QPointer<ConnectPaneModel>(this)](std::string report) {
    if (self.isNull()) return;
    self->actions_.copyToClipboard(report);
    self->copiedMessage_ = QStringLiteral("Copied");
    Q_EMIT self->changed();
  });
}

}  // namespace tessaran
