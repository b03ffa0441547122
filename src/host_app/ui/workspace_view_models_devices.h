// workspace_view_models_devices.h: the Devices pane (ui/workspace/HostDevicesView.qml):
// the paired devices' table with its selection, context menus, role changes
// and revocation, and the "Paired" column's elapsed times.
//
// Main thread only; made and fed by WorkspaceViewModel while the pane shows.
//
//   DevicesPaneModel pane(actions, [] { return std::chrono::system_clock::now(); });
//   pane.setSnapshot(snapshot);
//   pane.clickRow(0, false);      // selectedDeviceIDs() holds the first device
#pragma once

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host_app/ui/property_groups.h"
#include "host_app/ui/workspace_payloads.h"
#include "host_app/ui/workspace_view_models_common.h"

namespace tessaran {

// The devices table's rows: one per paired device in the snapshot's order;
// columns "Device", "OS", "Paired", "Role". Every cell carries every role,
// so a cell of any column can draw what it needs.
class DevicesTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Role { ClientID = Qt::UserRole + 1, DeviceName, Model, System, Paired, RoleName, RoleIndex };
  static constexpr int kPairedColumn = 2;

  explicit DevicesTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

  // Resets the rows when the devices or their order changed; otherwise only
  // the cells change, and with them nothing of the selection.
  void setClients(const std::vector<PairedClientSummary>& clients, Date now);
  // Moves the "Paired" column's elapsed times on to `now`.
  void setNow(Date now);
  const std::vector<PairedClientSummary>& clients() const { return clients_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<PairedClientSummary> clients_;
  Date now_{};
};

class DevicesPaneModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  // The paired devices in snapshot order. The table's roles carry the same
  // values to its cells.
  Q_PROPERTY(QList<tessaran::DeviceRowValue> devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY devicesChanged)
  Q_PROPERTY(QAbstractItemModel* table READ table CONSTANT)
  // The table's selection (whole rows, several at once).
  Q_PROPERTY(QItemSelectionModel* selection READ selection CONSTANT)

 public:
  DevicesPaneModel(WorkspaceActions& actions, std::function<Date()> now, QObject* parent = nullptr);
  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  QList<DeviceRowValue> devices() const;
  bool empty() const { return snapshot_.pairedClients.empty(); }
  QAbstractItemModel* table() { return &table_; }
  QItemSelectionModel* selection() { return &selection_; }
  // The ids the owner has selected; ids of devices revoked since stay.
  const std::set<std::string>& selectedDeviceIDs() const { return selectedIDs_; }

  // A click on a row: it alone is selected, or with `extend` it joins or
  // leaves the selection.
  Q_INVOKABLE void clickRow(int row, bool extend);
  // The context menu on a row (-1: empty space): for the whole selection
  // when the row is selected, else for that row alone.
  Q_INVOKABLE tessaran::DeviceMenuValue menuForRow(int row) const;
  // No ids: no menu.
  Q_INVOKABLE tessaran::DeviceMenuValue menuFor(const QStringList& rowIDs) const;
  Q_INVOKABLE void setRole(const QString& clientID, int roleIndex);
  Q_INVOKABLE void revoke(const QStringList& clientIDs);
  // One tick of the "Paired" clock; the timer calls it every second.
  void tick();

 Q_SIGNALS:
  void devicesChanged();

 private:
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);

  WorkspaceActions& actions_;
  std::function<Date()> now_;
  HostRuntimeValues::Snapshot snapshot_;
  DevicesTableModel table_;
  QItemSelectionModel selection_{&table_};
  std::set<std::string> selectedIDs_;
  // While a new snapshot's rows are selected again, the selection model's
  // signals say nothing about the owner's choice.
  bool restoringSelection_ = false;
  // The "Paired" column's elapsed times move on while shown.
  QTimer clock_;
  PropertyGroups groups_{*this, {&DevicesPaneModel::devicesChanged}};
};

// "now", "12 sec. ago", "5 min. ago", "3 hr. ago", "2 days ago"
std::string pairedElapsedText(Date pairedAt, Date now);

}  // namespace tessaran
