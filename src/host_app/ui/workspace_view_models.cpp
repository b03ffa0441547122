#include "host_app/ui/workspace_view_models.h"

#include <QSet>
#include <QUrl>

#include "design_system/qml/app_tokens.h"
#include "host_app/connect_links.h"
#include "host_app/ui/qr_code_image.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }

constexpr std::string_view kTileDensityKey = "tessaran.host.appearance.tileDensity";
constexpr std::string_view kShowDeviceNamesKey = "tessaran.host.appearance.showDeviceNames";
constexpr auto kStatisticsPeriod = std::chrono::seconds(1);
constexpr auto kThumbnailPeriod = std::chrono::seconds(2);

std::string storedText(const UserDefaultsBacking& defaults, std::string_view key) {
  auto value = defaults.object(key);
  if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  return "";
}

bool storedFlag(const UserDefaultsBacking& defaults, std::string_view key, bool fallback) {
  auto value = defaults.object(key);
  if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
  return fallback;
}

QString toneName(BadgeTone tone) { return qText(rawValue(tone)); }

}  // namespace

// ---- Images

QString WorkspaceImages::put(const QString& key, QImage image) {
  std::lock_guard lock(mutex_);
  images_[key] = std::move(image);
  return QStringLiteral("image://%1/%2?v=%3").arg(QLatin1String(kProviderID), key).arg(++version_);
}

void WorkspaceImages::remove(const QString& key) {
  std::lock_guard lock(mutex_);
  images_.erase(key);
}

QImage WorkspaceImages::requestImage(const QString& id, QSize* size, const QSize&) {
  const QString key = id.section(QLatin1Char('?'), 0, 0);
  std::lock_guard lock(mutex_);
  auto found = images_.find(key);
  QImage image = found == images_.end() ? QImage() : found->second;
  if (size != nullptr) *size = image.size();
  return image;
}

// ---- Connect pane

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

// ---- Simulator grid

void TileListModel::setTiles(QVariantList tiles) {
  auto udid = [](const QVariant& tile) { return tile.toMap().value(QStringLiteral("udid")).toString(); };
  QSet<QString> wanted;
  for (const auto& tile : tiles) wanted.insert(udid(tile));
  // Gone simulators leave; the others move to their new places and keep
  // their items; new ones come in where they belong.
  for (int row = tiles_.size() - 1; row >= 0; --row) {
    if (wanted.contains(udid(tiles_[row]))) continue;
    beginRemoveRows({}, row, row);
    tiles_.removeAt(row);
    endRemoveRows();
  }
  for (int row = 0; row < tiles.size(); ++row) {
    const QString wantedID = udid(tiles[row]);
    if (row < tiles_.size() && udid(tiles_[row]) == wantedID) continue;
    int from = -1;
    for (int later = row + 1; later < tiles_.size() && from < 0; ++later) {
      if (udid(tiles_[later]) == wantedID) from = later;
    }
    if (from >= 0) {
      beginMoveRows({}, from, from, {}, row);
      tiles_.move(from, row);
      endMoveRows();
    } else {
      beginInsertRows({}, row, row);
      tiles_.insert(row, tiles[row]);
      endInsertRows();
    }
  }
  tiles_ = std::move(tiles);
  if (!tiles_.isEmpty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

int TileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : tiles_.size(); }

QVariant TileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= tiles_.size()) return {};
  const auto& tile = tiles_[index.row()];
  if (role == Tile) return tile;
  if (role == Udid) return tile.toMap().value(QStringLiteral("udid"));
  return {};
}

QHash<int, QByteArray> TileListModel::roleNames() const { return {{Udid, "udid"}, {Tile, "tile"}}; }

SimulatorGridModel::SimulatorGridModel(WorkspaceActions& actions, WorkspaceImages& images,
                                       const UserDefaultsBacking& defaults, QObject* parent)
    : QObject(parent),
      actions_(actions),
      images_(images),
      metrics_(gridMetrics(tileDensity(storedText(defaults, kTileDensityKey)))),
      showDeviceNames_(storedFlag(defaults, kShowDeviceNamesKey, true)) {
  statisticsTimer_.setInterval(kStatisticsPeriod);
  thumbnailTimer_.setInterval(kThumbnailPeriod);
  connect(&statisticsTimer_, &QTimer::timeout, this, &SimulatorGridModel::sampleStatistics);
  connect(&thumbnailTimer_, &QTimer::timeout, this, &SimulatorGridModel::readThumbnails);
  connect(this, &SimulatorGridModel::changed, this, [this] { tileList_.setTiles(tiles()); });
}

SimulatorGridModel::~SimulatorGridModel() {
  *alive_ = false;
  statisticsTimer_.stop();
  thumbnailTimer_.stop();
  for (const auto& [udid, url] : thumbnails_) images_.remove(qText("thumb/" + udid));
  // The consumer goes last, once the loops have ended.
  if (started_) actions_.setThumbnailUpdatesEnabled(false);
}

void SimulatorGridModel::setSnapshot(const Values::Snapshot& snapshot) {
  const bool serverStateChanged = started_ && snapshot.serverState != snapshot_.serverState;
  snapshot_ = snapshot;
  if (!started_) {
    started_ = true;
    loadTargets();
    actions_.setThumbnailUpdatesEnabled(true);
    sampleStatistics();
    readThumbnails();
    statisticsTimer_.start();
    thumbnailTimer_.start();
  } else if (serverStateChanged) {
    loadTargets();
  }
  Q_EMIT changed();
}

void SimulatorGridModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  Q_EMIT changed();
}

void SimulatorGridModel::loadTargets() {
  const auto generation = ++loadGeneration_;
  loadState_ = QStringLiteral("loading");
  Q_EMIT changed();
  std::weak_ptr<bool> alive = alive_;
  actions_.fetchTargets([this, alive, generation](std::optional<std::vector<SimulatorTargetSummary>> targets,
                                                  std::string failure) {
    if (alive.expired() || generation != loadGeneration_) return;
    if (!targets) {
      loadState_ = QStringLiteral("failed");
      failureMessage_ = qText(inventoryFailureMessage(failure));
      Q_EMIT changed();
      return;
    }
    std::vector<std::string> udids;
    for (const auto& target : *targets) udids.push_back(target.udid);
    actions_.simulatorAccess(std::move(udids), [this, alive, generation, targets = std::move(*targets)](
                                                   std::map<std::string, HostSimulatorAccess> access) {
      // A later load started meanwhile: its list and access are the newer ones.
      if (alive.expired() || generation != loadGeneration_) return;
      for (auto& [udid, value] : access) access_[udid] = value;
      targets_ = targets;
      loadState_ = QStringLiteral("loaded");
      Q_EMIT changed();
    });
  });
}

QVariantList SimulatorGridModel::tiles() const {
  QVariantList tiles;
  if (loadState_ != QLatin1String("loaded")) return tiles;
  const bool hasLink = connectURL(snapshot_).has_value();
  for (const auto& target : visibleSimulators(targets_, utf8(searchText_), snapshot_.viewerCounts)) {
    auto count = snapshot_.viewerCounts.find(target.udid);
    const auto viewers = static_cast<std::int64_t>(count == snapshot_.viewerCounts.end() ? 0 : count->second);
    auto accessEntry = access_.find(target.udid);
    const auto access = accessEntry == access_.end() ? HostSimulatorAccess{} : accessEntry->second;
    const auto owner = lockOwnerName(snapshot_, target.udid);
    auto thumbnail = thumbnails_.find(target.udid);
    QStringList actions;
    for (const auto& name : tileActionNames(access, viewers)) actions.append(qText(name));
    tiles.append(QVariantMap{
        {QStringLiteral("udid"), qText(target.udid)},
        {QStringLiteral("name"), qText(target.name)},
        {QStringLiteral("runtime"), qText(target.runtime)},
        {QStringLiteral("thumbnail"), thumbnail == thumbnails_.end() ? QString() : thumbnail->second},
        {QStringLiteral("viewerCount"), static_cast<qlonglong>(viewers)},
        {QStringLiteral("viewerText"), qText(viewerText(viewers).value_or(""))},
        {QStringLiteral("lockOwner"), owner ? qText(*owner) : QString()},
        {QStringLiteral("hasLockOwner"), owner.has_value()},
        {QStringLiteral("accessBadge"), qText(tileAccessBadge(access).value_or(""))},
        {QStringLiteral("streamAllowed"), access.streamAllowed},
        {QStringLiteral("controlAllowed"), access.controlAllowed},
        {QStringLiteral("hasConnectURL"), hasLink},
        {QStringLiteral("disconnectText"), qText(disconnectText(viewers))},
        {QStringLiteral("accessibilityValue"), qText(tileAccessibilityValue(target, access, viewers, owner))},
        {QStringLiteral("dotColor"), colorRoleName(tileDotColor(target, viewers))},
        {QStringLiteral("actionNames"), actions},
    });
  }
  return tiles;
}

QVariantMap SimulatorGridModel::emptyContent() const {
  const auto content = emptyGridContent(utf8(searchText_));
  return {{QStringLiteral("symbol"), qText(content.symbol)},
          {QStringLiteral("title"), qText(content.title)},
          {QStringLiteral("message"), qText(content.message)}};
}

QVariantMap SimulatorGridModel::banner() const {
  if (snapshot_.startupHealth.level == Values::HealthLevel::ok) return {};
  auto content = healthBanner(snapshot_.startupHealth, dismissedChecks_);
  if (!content) return {};
  return {{QStringLiteral("title"), qText(content->title)},
          {QStringLiteral("detail"), qText(content->detail)},
          {QStringLiteral("tint"), colorRoleName(content->tint)},
          {QStringLiteral("symbol"), qText(content->symbol)},
          {QStringLiteral("dismissLabel"), qText(content->dismissLabel)}};
}

void SimulatorGridModel::dismissBanner() {
  if (auto content = healthBanner(snapshot_.startupHealth, dismissedChecks_)) {
    for (const auto& check : content->visible) dismissedChecks_.insert(check.id);
  }
  Q_EMIT changed();
}

void SimulatorGridModel::changeAccess(const QString& udid, HostSimulatorAccess access) {
  std::weak_ptr<bool> alive = alive_;
  auto key = utf8(udid);
  actions_.setSimulatorAccess(key, access, [this, alive, key, access](bool taken) {
    // Without a server nothing changed: the switch keeps showing the truth.
    if (alive.expired() || !taken) return;
    access_[key] = access;
    Q_EMIT changed();
  });
}

void SimulatorGridModel::toggleStream(const QString& udid, bool allowed) {
  auto current = access_.find(utf8(udid));
  auto access = current == access_.end() ? HostSimulatorAccess{} : current->second;
  access.streamAllowed = allowed;
  changeAccess(udid, access);
}

void SimulatorGridModel::toggleControl(const QString& udid, bool allowed) {
  auto current = access_.find(utf8(udid));
  auto access = current == access_.end() ? HostSimulatorAccess{} : current->second;
  access.controlAllowed = allowed;
  changeAccess(udid, access);
}

void SimulatorGridModel::disconnect(const QString& udid) { actions_.disconnectSimulator(utf8(udid)); }

void SimulatorGridModel::copyUDID(const QString& udid) { actions_.copyToClipboard(utf8(udid)); }

void SimulatorGridModel::copyStreamURL() {
  if (auto link = streamURL(snapshot_)) actions_.copyToClipboard(*link);
}

void SimulatorGridModel::sampleStatistics() { actions_.sampleSessionStats(); }

void SimulatorGridModel::readThumbnails() {
  std::vector<std::string> udids;
  for (const auto& target : targets_) udids.push_back(target.udid);
  std::weak_ptr<bool> alive = alive_;
  actions_.thumbnails(std::move(udids), [this, alive](std::map<std::string, std::vector<std::uint8_t>> images) {
    if (alive.expired()) return;
    std::map<std::string, QString> urls;
    std::map<std::string, std::vector<std::uint8_t>> shown;
    for (auto& [udid, bytes] : images) {
      const auto previous = thumbnailBytes_.find(udid);
      const auto url = thumbnails_.find(udid);
      if (previous != thumbnailBytes_.end() && url != thumbnails_.end() && previous->second == bytes) {
        // Unchanged since the last look: no decode on this thread, and the
        // view keeps the image it has instead of loading it again.
        urls[udid] = url->second;
      } else {
        QImage image = QImage::fromData(bytes.data(), static_cast<int>(bytes.size()));
        // Undecodable bytes show "No preview".
        if (image.isNull()) continue;
        urls[udid] = images_.put(qText("thumb/" + udid), std::move(image));
      }
      shown[udid] = std::move(bytes);
    }
    for (const auto& [udid, url] : thumbnails_) {
      if (!urls.contains(udid)) images_.remove(qText("thumb/" + udid));
    }
    const bool same = urls == thumbnails_;
    thumbnails_ = std::move(urls);
    thumbnailBytes_ = std::move(shown);
    if (!same) Q_EMIT changed();
  });
}

// ---- Paired times

std::string pairedElapsedText(Date pairedAt, Date now) {
  using namespace std::chrono;
  const auto elapsed = duration_cast<seconds>(now - pairedAt).count();
  if (elapsed < 1) return "now";
  if (elapsed < 60) return std::to_string(elapsed) + " sec. ago";
  if (elapsed < 3600) return std::to_string(elapsed / 60) + " min. ago";
  if (elapsed < 86400) return std::to_string(elapsed / 3600) + " hr. ago";
  const auto days = elapsed / 86400;
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

// ---- Devices table

void DevicesTableModel::setClients(const std::vector<PairedClientSummary>& clients, Date now) {
  now_ = now;
  const bool sameRows = std::equal(clients.begin(), clients.end(), clients_.begin(), clients_.end(),
                                   [](const auto& a, const auto& b) { return a.id == b.id; });
  if (!sameRows) {
    beginResetModel();
    clients_ = clients;
    endResetModel();
    return;
  }
  clients_ = clients;
  if (!clients_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void DevicesTableModel::setNow(Date now) {
  now_ = now;
  if (!clients_.empty()) Q_EMIT dataChanged(index(0, kPairedColumn), index(rowCount() - 1, kPairedColumn));
}

int DevicesTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(clients_.size());
}

int DevicesTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant DevicesTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& client = clients_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ClientID: return qText(client.id);
    case DeviceName: return qText(client.deviceName);
    case Model: return qText(client.model);
    case System: return qText(client.systemName + " " + client.systemVersion);
    case Paired: return qText(pairedElapsedText(client.pairedAt, now_));
    case RoleName: return qText(displayName(client.role));
    case RoleIndex: return static_cast<int>(client.role);
    case Qt::DisplayRole:
      switch (index.column()) {
        case 0: return qText(client.deviceName);
        case 1: return data(index, System);
        case kPairedColumn: return data(index, Paired);
        default: return data(index, RoleName);
      }
    default: return {};
  }
}

QVariant DevicesTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const kHeaders[] = {"Device", "OS", "Paired", "Role"};
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 3) return {};
  return QString::fromLatin1(kHeaders[section]);
}

QHash<int, QByteArray> DevicesTableModel::roleNames() const {
  return {{Qt::DisplayRole, "display"}, {ClientID, "clientID"}, {DeviceName, "deviceName"},
          {Model, "deviceModel"},       {System, "system"},      {Paired, "paired"},
          {RoleName, "roleName"},       {RoleIndex, "roleIndex"}};
}

// ---- Devices pane

DevicesPaneModel::DevicesPaneModel(WorkspaceActions& actions, std::function<Date()> now, QObject* parent)
    : QObject(parent), actions_(actions), now_(std::move(now)) {
  connect(&selection_, &QItemSelectionModel::selectionChanged, this, &DevicesPaneModel::selectionChanged);
  clock_.setInterval(std::chrono::seconds(1));
  connect(&clock_, &QTimer::timeout, this, &DevicesPaneModel::tick);
  clock_.start();
}

void DevicesPaneModel::setSnapshot(const Values::Snapshot& snapshot) {
  snapshot_ = snapshot;
  restoringSelection_ = true;
  table_.setClients(snapshot_.pairedClients, now_());
  // A reset forgets the selection: the rows of the ids still chosen come back.
  QItemSelection kept;
  for (int row = 0; row < table_.rowCount(); ++row) {
    if (selectedIDs_.contains(snapshot_.pairedClients[static_cast<std::size_t>(row)].id)) {
      kept.select(table_.index(row, 0), table_.index(row, table_.columnCount() - 1));
    }
  }
  selection_.select(kept, QItemSelectionModel::ClearAndSelect);
  restoringSelection_ = false;
  Q_EMIT changed();
}

void DevicesPaneModel::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  if (restoringSelection_) return;
  for (const auto& index : deselected.indexes()) {
    selectedIDs_.erase(utf8(table_.data(index, DevicesTableModel::ClientID).toString()));
  }
  for (const auto& index : selected.indexes()) {
    selectedIDs_.insert(utf8(table_.data(index, DevicesTableModel::ClientID).toString()));
  }
}

void DevicesPaneModel::tick() { table_.setNow(now_()); }

QVariantList DevicesPaneModel::devices() const {
  QVariantList devices;
  for (int row = 0; row < table_.rowCount(); ++row) {
    auto cell = [&](int role) { return table_.data(table_.index(row, 0), role); };
    devices.append(QVariantMap{
        {QStringLiteral("id"), cell(DevicesTableModel::ClientID)},
        {QStringLiteral("deviceName"), cell(DevicesTableModel::DeviceName)},
        {QStringLiteral("model"), cell(DevicesTableModel::Model)},
        {QStringLiteral("system"), cell(DevicesTableModel::System)},
        {QStringLiteral("paired"), cell(DevicesTableModel::Paired)},
        {QStringLiteral("role"), cell(DevicesTableModel::RoleName)},
        {QStringLiteral("roleIndex"), cell(DevicesTableModel::RoleIndex)},
    });
  }
  return devices;
}

void DevicesPaneModel::clickRow(int row, bool extend) {
  if (row < 0 || row >= table_.rowCount()) return;
  const auto flags = QItemSelectionModel::Rows |
                     (extend ? QItemSelectionModel::Toggle : QItemSelectionModel::ClearAndSelect);
  selection_.select(table_.index(row, 0), flags);
  selection_.setCurrentIndex(table_.index(row, 0), QItemSelectionModel::NoUpdate);
}

QVariantMap DevicesPaneModel::menuForRow(int row) const {
  if (row < 0 || row >= table_.rowCount()) return {};
  if (selection_.isRowSelected(row)) {
    QStringList ids;
    for (const auto& id : selectedIDs_) ids.append(qText(id));
    return menuFor(ids);
  }
  return menuFor({table_.data(table_.index(row, 0), DevicesTableModel::ClientID).toString()});
}

QVariantMap DevicesPaneModel::menuFor(const QStringList& rowIDs) const {
  std::set<std::string> ids;
  for (const auto& id : rowIDs) ids.insert(utf8(id));
  auto menu = deviceMenu(snapshot_.pairedClients, ids);
  if (!menu) return {};
  QStringList chosen;
  for (const auto& id : menu->deviceIDs) chosen.append(qText(id));
  int roleIndex = -1;
  if (menu->offersRoleChange) {
    for (const auto& client : snapshot_.pairedClients) {
      if (client.id == menu->deviceIDs.front()) roleIndex = static_cast<int>(client.role);
    }
  }
  return {{QStringLiteral("ids"), chosen},
          {QStringLiteral("offersRoleChange"), menu->offersRoleChange},
          {QStringLiteral("revokeText"), qText(menu->revokeText)},
          {QStringLiteral("roleIndex"), roleIndex}};
}

void DevicesPaneModel::setRole(const QString& clientID, int roleIndex) {
  if (roleIndex < 0 || roleIndex > static_cast<int>(HostClientRole::admin)) return;
  actions_.updateClientRole(utf8(clientID), static_cast<HostClientRole>(roleIndex));
}

void DevicesPaneModel::revoke(const QStringList& clientIDs) {
  // The menu's chosen devices, in the snapshot's order; ids no longer paired are ignored.
  std::set<std::string> ids;
  for (const auto& id : clientIDs) ids.insert(utf8(id));
  auto menu = deviceMenu(snapshot_.pairedClients, ids);
  if (!menu) return;
  for (const auto& id : menu->deviceIDs) actions_.revokeClient(id);
}

// ---- Shell

WorkspaceViewModel::WorkspaceViewModel(WorkspaceActions& actions, WorkspaceImages& images,
                                       const UserDefaultsBacking& defaults, std::string computerName, QObject* parent)
    : QObject(parent), actions_(actions), images_(images), defaults_(defaults) {
  snapshot_ = placeholderSnapshot(computerName);
  pill_ = statusPill(snapshot_);
}

void WorkspaceViewModel::setSnapshot(const Values::Snapshot& snapshot) {
  snapshot_ = snapshot;
  pill_ = statusPill(snapshot_);
  if (simulators_) simulators_->setSnapshot(snapshot_);
  if (connect_) connect_->setSnapshot(snapshot_);
  if (devices_) devices_->setSnapshot(snapshot_);
  Q_EMIT changed();
}

QString WorkspaceViewModel::pillDotColor() const { return colorRoleName(pill_.dotColor); }

void WorkspaceViewModel::setDestination(const QString& destination) {
  if (destination == destination_) return;
  destination_ = destination;
  rebuildPane();
}

void WorkspaceViewModel::windowOpened() {
  open_ = true;
  destination_ = QStringLiteral("simulators");
  rebuildPane();
}

void WorkspaceViewModel::windowClosed() {
  open_ = false;
  rebuildPane();
}

void WorkspaceViewModel::rebuildPane() {
  // The old pane goes once the views have let go of it.
  for (QObject* old : {static_cast<QObject*>(simulators_.data()), static_cast<QObject*>(connect_.data()),
                       static_cast<QObject*>(devices_.data())}) {
    if (old != nullptr) old->deleteLater();
  }
  simulators_ = nullptr;
  connect_ = nullptr;
  devices_ = nullptr;
  if (open_) {
    const auto chosen = fromRaw<WorkspaceDestination>(utf8(destination_)).value_or(WorkspaceDestination::simulators);
    switch (chosen) {
      case WorkspaceDestination::simulators:
        simulators_ = new SimulatorGridModel(actions_, images_, defaults_, this);
        simulators_->setSnapshot(snapshot_);
        break;
      case WorkspaceDestination::connect:
        connect_ = new ConnectPaneModel(actions_, images_, this);
        connect_->setSnapshot(snapshot_);
        break;
      case WorkspaceDestination::devices:
        devices_ = new DevicesPaneModel(actions_, [] { return std::chrono::system_clock::now(); }, this);
        devices_->setSnapshot(snapshot_);
        break;
    }
  }
  Q_EMIT destinationChanged();
}

}  // namespace tessaran
