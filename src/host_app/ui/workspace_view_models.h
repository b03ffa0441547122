// workspace_view_models.h: the main window's state and commands: the shell
// (destination, status pill) and one model per pane, behind the QML views
// under ui/workspace/.
//
// Main thread only. Snapshots arrive through WorkspaceViewModel::setSnapshot
// (fed by SnapshotFeed) and are handed to the pane of the destination; the
// pane models never edit a snapshot: what the owner changes shows once the
// runtime publishes it. Only the chosen pane's model exists: leaving a
// destination discards its search, load state and selection, and closing
// the window (windowClosed) ends its loops. Commands go through
// WorkspaceActions, the seam to the runtime, the clipboard and the desktop;
// its callbacks run on the main thread.
//
//   WorkspaceViewModel workspace(actions, images, defaults);
//   workspace.setSnapshot(snapshot);
//   workspace.setDestination("connect");   // workspace.connectPane() now exists
#pragma once

#include <QAbstractListModel>
#include <QAbstractTableModel>
#include <QImage>
#include <QItemSelectionModel>
#include <QObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host_app/host_runtime_values.h"
#include "host_app/ui/workspace_rules.h"

namespace tessaran {

class UserDefaultsBacking;

class WorkspaceActions {
 public:
  virtual ~WorkspaceActions() = default;
  // Runtime operations; each `done` runs on the main thread.
  virtual void setPairingEnabled(bool enabled) = 0;
  virtual void regeneratePairingCode() = 0;
  virtual void setBindMode(HostNetworkBinding mode) = 0;
  virtual void restart() = 0;
  virtual void diagnosticsReport(std::string screenRecording, std::function<void(std::string report)> done) = 0;
  virtual void updateClientRole(std::string clientID, HostClientRole role) = 0;
  virtual void revokeClient(std::string clientID) = 0;
  // Either the targets or the failure's description.
  virtual void fetchTargets(std::function<void(std::optional<std::vector<SimulatorTargetSummary>> targets,
                                               std::string failure)>
                                done) = 0;
  virtual void simulatorAccess(std::vector<std::string> udids,
                               std::function<void(std::map<std::string, HostSimulatorAccess>)> done) = 0;
  // `taken`: whether a server took the change.
  virtual void setSimulatorAccess(std::string udid, HostSimulatorAccess access, std::function<void(bool taken)> done) = 0;
  virtual void disconnectSimulator(std::string udid) = 0;
  virtual void setThumbnailUpdatesEnabled(bool enabled) = 0;
  virtual void thumbnails(std::vector<std::string> udids,
                          std::function<void(std::map<std::string, std::vector<std::uint8_t>>)> done) = 0;
  // Takes a statistics sample of every streamed session.
  virtual void sampleSessionStats() = 0;
  // The desktop.
  virtual void copyToClipboard(const std::string& text) = 0;
  // Opens an application bundle or program; false when it cannot be opened.
  virtual bool openApplication(const std::string& path) = 0;
  virtual void openScreenRecordingSettings() = 0;
  virtual HostPermissionStatus screenRecordingStatus() = 0;
  virtual void openSettingsWindow() = 0;
};

// Pictures the views show by "image://workspace/<key>": the QR code and the
// thumbnails. The models put them in; the render thread reads them.
class WorkspaceImages : public QQuickImageProvider {
 public:
  static constexpr const char* kProviderID = "workspace";
  WorkspaceImages() : QQuickImageProvider(QQuickImageProvider::Image) {}
  // The URL the view loads; a new version on every change so it reloads.
  QString put(const QString& key, QImage image);
  void remove(const QString& key);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  std::mutex mutex_;
  std::map<QString, QImage> images_;
  std::uint64_t version_ = 0;
};

class ConnectPaneModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool pairingEnabled READ pairingEnabled WRITE setPairingEnabled NOTIFY changed)
  Q_PROPERTY(QString shownCode READ shownCode NOTIFY changed)
  Q_PROPERTY(QString connectLink READ connectLink NOTIFY changed)
  // "image://workspace/qr?..." or empty for the placeholder.
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY qrChanged)
  Q_PROPERTY(QString qrText READ qrText NOTIFY qrChanged)
  Q_PROPERTY(int bindMode READ bindMode WRITE setBindMode NOTIFY changed)
  Q_PROPERTY(QString bindWarning READ bindWarning NOTIFY changed)
  // [{title, rows: [{label, link}]}]: Tailscale then LAN.
  Q_PROPERTY(QVariantList addressGroups READ addressGroups NOTIFY changed)
  // [{symbol, title, detail, badge, tone, action}]
  Q_PROPERTY(QVariantList readinessRows READ readinessRows NOTIFY changed)
  Q_PROPERTY(QString readinessBadge READ readinessBadge NOTIFY changed)
  Q_PROPERTY(QString readinessTone READ readinessTone NOTIFY changed)
  Q_PROPERTY(QString copiedMessage READ copiedMessage NOTIFY changed)

 public:
  ConnectPaneModel(WorkspaceActions& actions, WorkspaceImages& images, QObject* parent = nullptr);
  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  bool pairingEnabled() const { return snapshot_.pairingEnabled; }
  void setPairingEnabled(bool enabled) { actions_.setPairingEnabled(enabled); }
  QString shownCode() const;
  QString connectLink() const;
  QString qrSource() const { return qrSource_; }
  QString qrText() const { return QString::fromStdString(qrText_.value_or("")); }
  int bindMode() const { return static_cast<int>(snapshot_.bindMode); }
  void setBindMode(int mode);
  QString bindWarning() const;
  QVariantList addressGroups() const;
  QVariantList readinessRows() const;
  QString readinessBadge() const;
  QString readinessTone() const;
  QString copiedMessage() const { return copiedMessage_; }

  Q_INVOKABLE void regeneratePairingCode() { actions_.regeneratePairingCode(); }
  Q_INVOKABLE void copyText(const QString& link);
  Q_INVOKABLE void readinessAction(const QString& action);
  Q_INVOKABLE void restart() { actions_.restart(); }
  Q_INVOKABLE void copyDiagnostics();

 Q_SIGNALS:
  void changed();
  void qrChanged();

 private:
  void refreshQRCode();

  WorkspaceActions& actions_;
  WorkspaceImages& images_;
  HostRuntimeValues::Snapshot snapshot_;
  std::optional<std::string> qrText_;
  bool qrMade_ = false;
  QString qrSource_;
  QString copiedMessage_;
};

// The grid's tiles as the views keep them: a tile keeps its item (and its
// hover and ring state) while its simulator is listed, also when it moves in
// the order. Roles "udid" and "tile" (the map of tiles()).
class TileListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { Udid = Qt::UserRole + 1, Tile };
  explicit TileListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void setTiles(QVariantList tiles);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QVariantList tiles_;
};

class SimulatorGridModel : public QObject {
  Q_OBJECT
  // "idle", "loading", "loaded" or "failed"
  Q_PROPERTY(QString loadState READ loadState NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  // One map per visible tile, in grid order.
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
  // The same tiles as a model the grid's items stay with.
  Q_PROPERTY(QAbstractItemModel* tileList READ tileList CONSTANT)
  Q_PROPERTY(QVariantMap emptyContent READ emptyContent NOTIFY changed)
  // {} when no banner; else {title, detail, tint, symbol, dismissLabel}
  Q_PROPERTY(QVariantMap banner READ banner NOTIFY changed)
  Q_PROPERTY(int tileMinimumWidth READ tileMinimumWidth CONSTANT)
  Q_PROPERTY(int tileMaximumWidth READ tileMaximumWidth CONSTANT)
  Q_PROPERTY(int spacing READ spacing CONSTANT)
  Q_PROPERTY(bool showDeviceNames READ showDeviceNames CONSTANT)

 public:
  SimulatorGridModel(WorkspaceActions& actions, WorkspaceImages& images, const UserDefaultsBacking& defaults,
                     QObject* parent = nullptr);
  // Ends the loops and gives up the thumbnail consumer.
  ~SimulatorGridModel() override;

  // The first snapshot starts the loads and the loops (the pane on screen).
  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  QString loadState() const { return loadState_; }
  QString failureMessage() const { return failureMessage_; }
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  QVariantList tiles() const;
  QAbstractItemModel* tileList() { return &tileList_; }
  QVariantMap emptyContent() const;
  QVariantMap banner() const;
  int tileMinimumWidth() const { return metrics_.tileMinimumWidth; }
  int tileMaximumWidth() const { return metrics_.tileMaximumWidth; }
  int spacing() const { return metrics_.spacing; }
  bool showDeviceNames() const { return showDeviceNames_; }

  Q_INVOKABLE void loadTargets();
  Q_INVOKABLE void toggleStream(const QString& udid, bool allowed);
  Q_INVOKABLE void toggleControl(const QString& udid, bool allowed);
  Q_INVOKABLE void disconnect(const QString& udid);
  Q_INVOKABLE void copyUDID(const QString& udid);
  Q_INVOKABLE void copyStreamURL();
  Q_INVOKABLE void dismissBanner();
  // One pass of each loop; the timers call them every 1 s and 2 s.
  void sampleStatistics();
  void readThumbnails();

 Q_SIGNALS:
  void changed();

 private:
  void changeAccess(const QString& udid, HostSimulatorAccess access);
  const std::vector<SimulatorTargetSummary>& loadedTargets() const { return targets_; }

  WorkspaceActions& actions_;
  WorkspaceImages& images_;
  GridMetrics metrics_;
  bool showDeviceNames_ = true;
  HostRuntimeValues::Snapshot snapshot_;
  bool started_ = false;
  QString loadState_ = QStringLiteral("idle");
  QString failureMessage_;
  std::vector<SimulatorTargetSummary> targets_;
  std::map<std::string, HostSimulatorAccess> access_;
  std::map<std::string, QString> thumbnails_;  // udid -> image URL; absent: no preview
  std::map<std::string, std::vector<std::uint8_t>> thumbnailBytes_;  // udid -> what thumbnails_ shows
  QString searchText_;
  std::set<std::string> dismissedChecks_;
  // Only the newest load writes the list and the access map.
  std::uint64_t loadGeneration_ = 0;
  TileListModel tileList_;
  QTimer statisticsTimer_;
  QTimer thumbnailTimer_;
  // Callbacks that outlive the model do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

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
  // [{id, deviceName, model, system, paired, role, roleIndex}] in snapshot order.
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QAbstractItemModel* table READ table CONSTANT)
  // The table's selection (whole rows, several at once).
  Q_PROPERTY(QItemSelectionModel* selection READ selection CONSTANT)

 public:
  DevicesPaneModel(WorkspaceActions& actions, std::function<Date()> now, QObject* parent = nullptr);
  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  QVariantList devices() const;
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
  Q_INVOKABLE QVariantMap menuForRow(int row) const;
  // {} for no items; else {ids, offersRoleChange, revokeText, roleIndex}
  Q_INVOKABLE QVariantMap menuFor(const QStringList& rowIDs) const;
  Q_INVOKABLE void setRole(const QString& clientID, int roleIndex);
  Q_INVOKABLE void revoke(const QStringList& clientIDs);
  // One tick of the "Paired" clock; the timer calls it every second.
  void tick();

 Q_SIGNALS:
  void changed();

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
};

class WorkspaceViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString destination READ destination WRITE setDestination NOTIFY destinationChanged)
  Q_PROPERTY(QObject* simulatorsPane READ simulatorsPane NOTIFY destinationChanged)
  Q_PROPERTY(QObject* devicesPane READ devicesPane NOTIFY destinationChanged)
  Q_PROPERTY(QObject* connectPane READ connectPane NOTIFY destinationChanged)
  Q_PROPERTY(QString pillTitle READ pillTitle NOTIFY changed)
  Q_PROPERTY(QString pillHelp READ pillHelp NOTIFY changed)
  Q_PROPERTY(QString pillDotColor READ pillDotColor NOTIFY changed)
  Q_PROPERTY(bool pillBreathing READ pillBreathing NOTIFY changed)
  Q_PROPERTY(int pillViewers READ pillViewers NOTIFY changed)
  Q_PROPERTY(QString pillAccessibilityValue READ pillAccessibilityValue NOTIFY changed)

 public:
  WorkspaceViewModel(WorkspaceActions& actions, WorkspaceImages& images, const UserDefaultsBacking& defaults,
                     std::string computerName, QObject* parent = nullptr);

  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  // "simulators", "devices", "connect"; anything else (or "") shows the grid
  // with no sidebar row chosen.
  QString destination() const { return destination_; }
  void setDestination(const QString& destination);
  QObject* simulatorsPane() const { return simulators_.data(); }
  QObject* devicesPane() const { return devices_.data(); }
  QObject* connectPane() const { return connect_.data(); }
  SimulatorGridModel* simulatorGrid() const { return simulators_.data(); }
  ConnectPaneModel* connect() const { return connect_.data(); }
  DevicesPaneModel* devices() const { return devices_.data(); }

  QString pillTitle() const { return QString::fromStdString(pill_.title); }
  QString pillHelp() const { return QString::fromStdString(pill_.helpText); }
  QString pillDotColor() const;
  bool pillBreathing() const { return pill_.breathing; }
  int pillViewers() const { return static_cast<int>(pill_.viewers); }
  QString pillAccessibilityValue() const { return QString::fromStdString(pill_.accessibilityValue); }

  // A main window opened: it starts on Simulators with a fresh pane.
  Q_INVOKABLE void windowOpened();
  // The window closed: its pane and loops end.
  Q_INVOKABLE void windowClosed();
  Q_INVOKABLE void openSettings() { actions_.openSettingsWindow(); }

 Q_SIGNALS:
  void changed();
  void destinationChanged();

 private:
  void rebuildPane();

  WorkspaceActions& actions_;
  WorkspaceImages& images_;
  const UserDefaultsBacking& defaults_;
  HostRuntimeValues::Snapshot snapshot_;
  StatusPillContent pill_;
  QString destination_ = QStringLiteral("simulators");
  bool open_ = false;
  QPointer<SimulatorGridModel> simulators_;
  QPointer<ConnectPaneModel> connect_;
  QPointer<DevicesPaneModel> devices_;
};

// "now", "12 sec. ago", "5 min. ago", "3 hr. ago", "2 days ago"
std::string pairedElapsedText(Date pairedAt, Date now);

}  // namespace tessaran
