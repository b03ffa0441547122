// workspace_view_models.h: the main window's state and commands: the shell
// (destination, status pill, the health checks' banner over every pane) and
// one model per pane, behind the QML views under ui/workspace/.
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

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <set>
#include <string>

#include "host_app/ui/property_groups.h"
#include "host_app/ui/workspace_view_models_common.h"
#include "host_app/ui/workspace_view_models_connect.h"
#include "host_app/ui/workspace_view_models_devices.h"
#include "host_app/ui/workspace_view_models_simulators.h"

namespace tessaran {

class WorkspaceViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString destination READ destination WRITE setDestination NOTIFY destinationChanged)
  Q_PROPERTY(tessaran::SimulatorGridModel* simulatorsPane READ simulatorsPane NOTIFY destinationChanged)
  Q_PROPERTY(tessaran::DevicesPaneModel* devicesPane READ devicesPane NOTIFY destinationChanged)
  Q_PROPERTY(tessaran::ConnectPaneModel* connectPane READ connectPane NOTIFY destinationChanged)
  Q_PROPERTY(QString pillTitle READ pillTitle NOTIFY pillChanged)
  Q_PROPERTY(QString pillHelp READ pillHelp NOTIFY pillChanged)
  Q_PROPERTY(QString pillDotColor READ pillDotColor NOTIFY pillChanged)
  Q_PROPERTY(bool pillBreathing READ pillBreathing NOTIFY pillChanged)
  Q_PROPERTY(int pillViewers READ pillViewers NOTIFY pillChanged)
  Q_PROPERTY(QString pillAccessibilityValue READ pillAccessibilityValue NOTIFY pillChanged)
  Q_PROPERTY(tessaran::HealthBannerValue banner READ banner NOTIFY bannerChanged)

 public:
  WorkspaceViewModel(WorkspaceActions& actions, WorkspaceImages& images, const UserDefaultsBacking& defaults,
                     std::string computerName, QObject* parent = nullptr);

  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  // "simulators", "devices", "connect"; anything else (or "") shows the grid
  // with no sidebar row chosen.
  QString destination() const { return destination_; }
  void setDestination(const QString& destination);
  SimulatorGridModel* simulatorsPane() const { return simulators_.data(); }
  DevicesPaneModel* devicesPane() const { return devices_.data(); }
  ConnectPaneModel* connectPane() const { return connect_.data(); }
  SimulatorGridModel* simulatorGrid() const { return simulators_.data(); }
  ConnectPaneModel* connect() const { return connect_.data(); }
  DevicesPaneModel* devices() const { return devices_.data(); }

  QString pillTitle() const { return QString::fromStdString(pill_.title); }
  QString pillHelp() const { return QString::fromStdString(pill_.helpText); }
  QString pillDotColor() const;
  bool pillBreathing() const { return pill_.breathing; }
  int pillViewers() const { return static_cast<int>(pill_.viewers); }
  QString pillAccessibilityValue() const { return QString::fromStdString(pill_.accessibilityValue); }
  // The health checks' warnings and errors, whatever the pane shows; shown
  // false while every check is ok, "ice", or dismissed.
  HealthBannerValue banner() const;
  // Hides the checks shown now, until every check is ok again (a banner made
  // afresh then starts with none dismissed) or the window closes.
  Q_INVOKABLE void dismissBanner();

  // A main window opened: it starts on Simulators with a fresh pane.
  Q_INVOKABLE void windowOpened();
  // The window closed: its pane and loops end.
  Q_INVOKABLE void windowClosed();
  Q_INVOKABLE void openSettings() { actions_.openSettingsWindow(); }

 Q_SIGNALS:
  void pillChanged();
  void bannerChanged();
  void destinationChanged();

 private:
  void rebuildPane();

  WorkspaceActions& actions_;
  WorkspaceImages& images_;
  const UserDefaultsBacking& defaults_;
  HostRuntimeValues::Snapshot snapshot_;
  StatusPillContent pill_;
  std::set<std::string> dismissedChecks_;
  QString destination_ = QStringLiteral("simulators");
  bool open_ = false;
  QPointer<SimulatorGridModel> simulators_;
  QPointer<ConnectPaneModel> connect_;
  QPointer<DevicesPaneModel> devices_;
  PropertyGroups groups_{*this, {&WorkspaceViewModel::pillChanged, &WorkspaceViewModel::bannerChanged}};
};

}  // namespace tessaran
