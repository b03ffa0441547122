// workspace_view_models_simulators.h: the Simulators pane
// (ui/workspace/HostSimulatorGridView.qml): the simulator grid with its
// search, tiles, per-simulator access switches and thumbnails.
//
// Main thread only; made and fed by WorkspaceViewModel while the pane shows.
// Its first snapshot starts the target load and two loops (statistics every
// second, thumbnails every two), which end with the model.
//
//   SimulatorGridModel grid(actions, images, defaults);
//   grid.setSnapshot(snapshot);   // loadState() "loading", then "loaded" or "failed"
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host_app/ui/property_groups.h"
#include "host_app/ui/workspace_payloads.h"
#include "host_app/ui/workspace_view_models_common.h"

namespace tessaran {

// The grid's tiles as the views keep them: a tile keeps its item (and its
// hover and ring state) while its simulator is listed, also when it moves in
// the order. Roles "udid" and "tile" (a simulatorTile of tiles()).
// The box a thumbnail is decoded for: the preview of the widest tile of
// `metrics`, in device pixels.
QSize thumbnailDecodeBox(const GridMetrics& metrics, qreal devicePixelRatio);
// A thumbnail's JPEG as the tile shows it (see decodeJPEG), other formats
// as Qt reads them; null when it cannot be decoded.
QImage decodeThumbnail(const std::vector<std::uint8_t>& bytes, QSize box);

class TileListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { Udid = Qt::UserRole + 1, Tile };
  explicit TileListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void setTiles(QList<SimulatorTileValue> tiles);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QList<SimulatorTileValue> tiles_;
};

class SimulatorGridModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  // "idle", "loading", "loaded" or "failed"
  Q_PROPERTY(QString loadState READ loadState NOTIFY loadChanged)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY loadChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
  Q_PROPERTY(tessaran::EmptyGridValue emptyContent READ emptyContent NOTIFY searchChanged)
  // The visible tiles, in grid order.
  Q_PROPERTY(QList<tessaran::SimulatorTileValue> tiles READ tiles NOTIFY tilesChanged)
  // The same tiles as a model the grid's items stay with.
  Q_PROPERTY(QAbstractItemModel* tileList READ tileList CONSTANT)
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
  QList<SimulatorTileValue> tiles() const;
  QAbstractItemModel* tileList() { return &tileList_; }
  EmptyGridValue emptyContent() const;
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
  // One pass of each loop; the timers call them every 1 s and 2 s.
  void sampleStatistics();
  void readThumbnails();

 Q_SIGNALS:
  void loadChanged();
  void searchChanged();
  void tilesChanged();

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
  // Only the newest load writes the list and the access map.
  std::uint64_t loadGeneration_ = 0;
  TileListModel tileList_;
  QTimer statisticsTimer_;
  QTimer thumbnailTimer_;
  // Callbacks that outlive the model do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  PropertyGroups groups_{*this,
                         {&SimulatorGridModel::loadChanged, &SimulatorGridModel::searchChanged,
                          &SimulatorGridModel::tilesChanged}};
};

}  // namespace tessaran
