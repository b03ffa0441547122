/*
 * Shows the paired clients as a table with elapsed times, keeps the chosen rows across snapshots
 * and offers the menu for them. The pane hands its clients to the table, which answers by role,
 * and the list for QML is read back through the same roles. The choice is kept as client ids
 * beside the selection model, because row numbers mean nothing once the list changes. A one-second
 * clock moves the table's time on between snapshots. Role changes and revocations go to the
 * actions and show with a later snapshot.
 */
#include "host_app/ui/workspace_view_models_devices.h"

#include "host_app/ui/workspace_view_models_text.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using namespace workspace_text;

}  // namespace

// ---- Paired times

std::string pairedElapsedText(Date pairedAt, Date now) {
  using namespace std::chrono;
  const auto elapsed = duration_cast<seconds>(now - pairedAt).count();
  // Also covers a pairing time ahead of this clock, where the difference is negative.
  if (elapsed < 1) return "now";
  if (elapsed < 60) return std::to_string(elapsed) + " sec. ago";
  // Whole units, rounded down: 90 seconds give 1 min., 7199 seconds give 1 hr., and 172799 seconds
  // still give 1 day.
  if (elapsed < 3600) return std::to_string(elapsed / 60) + " min. ago";
  if (elapsed < 86400) return std::to_string(elapsed / 3600) + " hr. ago";
  const auto days = elapsed / 86400;
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

// ---- Devices table

void DevicesTableModel::setClients(const std::vector<PairedClientSummary>& clients, Date now) {
  now_ = now;
  // Compares ids in order; with both ends given, a list of another length counts as different too.
  const bool sameRows = std::equal(clients.begin(), clients.end(), clients_.begin(), clients_.end(),
                                   [](const auto& a, const auto& b) { return a.id == b.id; });
  if (!sameRows) {
    // Clients added, removed or reordered need a reset, which drops the selection and makes the
    // views start over.
    beginResetModel();
    clients_ = clients;
    endResetModel();
    return;
  }
  // With the same ids in the same order only the cells can differ, so dataChanged is enough and
  // the selection survives.
  clients_ = clients;
  // An empty table has no last cell: rowCount() - 1 would be -1.
  if (!clients_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void DevicesTableModel::setNow(Date now) {
  now_ = now;
  // Time passing alters only the elapsed text, so just that column is announced.
  if (!clients_.empty()) Q_EMIT dataChanged(index(0, kPairedColumn), index(rowCount() - 1, kPairedColumn));
}

int DevicesTableModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a cell has no child rows.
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
    // Views that ask by column are served from the same roles as QML, so both show the same text;
    // the last column, 3, falls to the role name.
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
  // The order must match the columns in the DisplayRole case of data.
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
  // One second is the finest step pairedElapsedText shows.
  clock_.setInterval(std::chrono::seconds(1));
  connect(&clock_, &QTimer::timeout, this, &DevicesPaneModel::tick);
  clock_.start();
  groups_.track();
}

void DevicesPaneModel::setSnapshot(const Values::Snapshot& snapshot) {
  snapshot_ = snapshot;
  // Resetting and reselecting can report selection changes that the user did not make; the flag
  // keeps selectionChanged from altering selectedIDs_ meanwhile.
  restoringSelection_ = true;
  table_.setClients(snapshot_.pairedClients, now_());
  // A reset forgets the selection: the rows of the ids still chosen come back.
  QItemSelection kept;
  for (int row = 0; row < table_.rowCount(); ++row) {
    // Row n of the table is client n of the snapshot, since setClients has just taken this same
    // list.
    if (selectedIDs_.contains(snapshot_.pairedClients[static_cast<std::size_t>(row)].id)) {
      // The range spans all columns, because a row counts as selected only when its cells all are.
      kept.select(table_.index(row, 0), table_.index(row, table_.columnCount() - 1));
    }
  }
  // Replaces whatever was selected, so the rows end up matching the ids even when no reset took
  // place.
  selection_.select(kept, QItemSelectionModel::ClearAndSelect);
  restoringSelection_ = false;
  groups_.settle();
}

void DevicesPaneModel::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  if (restoringSelection_) return;
  for (const auto& index : deselected.indexes()) {
    // A selected row reports one index per column, so the same id comes up several times; with a
    // set the repeats change nothing.
    selectedIDs_.erase(utf8(table_.data(index, DevicesTableModel::ClientID).toString()));
  }
  for (const auto& index : selected.indexes()) {
    selectedIDs_.insert(utf8(table_.data(index, DevicesTableModel::ClientID).toString()));
  }
}

void DevicesPaneModel::tick() {
  table_.setNow(now_());
  groups_.settle();
}

QList<DeviceRowValue> DevicesPaneModel::devices() const {
  QList<DeviceRowValue> devices;
  for (int row = 0; row < table_.rowCount(); ++row) {
    // Column 0 serves for all fields, as these roles ignore the column.
    auto cell = [&](int role) { return table_.data(table_.index(row, 0), role); };
    devices.append(DeviceRowValue{
        .id = cell(DevicesTableModel::ClientID).toString(),
        .deviceName = cell(DevicesTableModel::DeviceName).toString(),
        .model = cell(DevicesTableModel::Model).toString(),
        .system = cell(DevicesTableModel::System).toString(),
        .paired = cell(DevicesTableModel::Paired).toString(),
        .role = cell(DevicesTableModel::RoleName).toString(),
        .roleIndex = cell(DevicesTableModel::RoleIndex).toInt(),
    });
  }
  return devices;
}

void DevicesPaneModel::clickRow(int row, bool extend) {
  if (row < 0 || row >= table_.rowCount()) return;
  // Rows widens the one index to its whole row. With rows 0 and 2 chosen, a plain click on 2
  // leaves only 2, while an extending click on 2 leaves only 0.
  const auto flags = QItemSelectionModel::Rows |
                     (extend ? QItemSelectionModel::Toggle : QItemSelectionModel::ClearAndSelect);
  selection_.select(table_.index(row, 0), flags);
  // NoUpdate moves the current row without touching the selection just made.
  selection_.setCurrentIndex(table_.index(row, 0), QItemSelectionModel::NoUpdate);
}

DeviceMenuValue DevicesPaneModel::menuForRow(int row) const {
  if (row < 0 || row >= table_.rowCount()) return {};
  // On a chosen row the menu acts on the whole selection; on another row it acts on that row alone
  // and leaves the selection as it is.
  if (selection_.isRowSelected(row)) {
    QStringList ids;
    for (const auto& id : selectedIDs_) ids.append(qText(id));
    return menuFor(ids);
  }
  return menuFor({table_.data(table_.index(row, 0), DevicesTableModel::ClientID).toString()});
}

DeviceMenuValue DevicesPaneModel::menuFor(const QStringList& rowIDs) const {
  std::set<std::string> ids;
  for (const auto& id : rowIDs) ids.insert(utf8(id));
  auto menu = deviceMenu(snapshot_.pairedClients, ids);
  if (!menu) return {};
  QStringList chosen;
  for (const auto& id : menu->deviceIDs) chosen.append(qText(id));
  // Stays -1 when no role change is offered, so no role is marked; setRole turns -1 away as well.
  int roleIndex = -1;
  if (menu->offersRoleChange) {
    for (const auto& client : snapshot_.pairedClients) {
      // The role marked is that of the first device in the menu.
      if (client.id == menu->deviceIDs.front()) roleIndex = static_cast<int>(client.role);
    }
  }
  return {.ids = chosen,
          .offersRoleChange = menu->offersRoleChange,
          .revokeText = qText(menu->revokeText),
          .roleIndex = roleIndex};
}

void DevicesPaneModel::setRole(const QString& clientID, int roleIndex) {
  // Checked before the cast, with admin as the highest role accepted.
  if (roleIndex < 0 || roleIndex > static_cast<int>(HostClientRole::admin)) return;
  actions_.updateClientRole(utf8(clientID), static_cast<HostClientRole>(roleIndex));
}

void DevicesPaneModel::revoke(const QStringList& clientIDs) {
  // The menu's chosen devices, in the snapshot's order; ids no longer paired are ignored.
  std::set<std::string> ids;
  for (const auto& id : clientIDs) ids.insert(utf8(id));
  // Asks deviceMenu again with the current snapshot, as the list may have changed since the menu
  // opened.
  auto menu = deviceMenu(snapshot_.pairedClients, ids);
  if (!menu) return;
  for (const auto& id : menu->deviceIDs) actions_.revokeClient(id);
}

}  // namespace tessaran
