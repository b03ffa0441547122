/*
 * Keeps the latest snapshot and derives the status pill and the health banner from it. At most one
 * pane model is in use, the one for the current destination while the window is open. A snapshot
 * refreshes the pill, goes on to that pane and then settles the property groups. Opening, closing
 * and changing the destination meet in rebuildPane, which drops the old pane and fills the new one
 * from the stored snapshot, so it need not wait for the next one.
 */
#include "host_app/ui/workspace_view_models.h"

#include "design_system/qml/app_tokens.h"
#include "host_app/ui/workspace_view_models_text.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using namespace workspace_text;

}  // namespace

WorkspaceViewModel::WorkspaceViewModel(WorkspaceActions& actions, WorkspaceImages& images,
                                       const UserDefaultsBacking& defaults, std::string computerName, QObject* parent)
    : QObject(parent), actions_(actions), images_(images), defaults_(defaults) {
  snapshot_ = placeholderSnapshot(computerName);
  pill_ = statusPill(snapshot_);
  groups_.track();
}

void WorkspaceViewModel::setSnapshot(const Values::Snapshot& snapshot) {
  snapshot_ = snapshot;
  pill_ = statusPill(snapshot_);
  // All well again: the next banner starts with nothing dismissed.
  if (snapshot_.startupHealth.level == Values::HealthLevel::ok) dismissedChecks_.clear();
  if (simulators_) simulators_->setSnapshot(snapshot_);
  if (connect_) connect_->setSnapshot(snapshot_);
  if (devices_) devices_->setSnapshot(snapshot_);
  groups_.settle();
}

QString WorkspaceViewModel::pillDotColor() const { return colorRoleName(pill_.dotColor); }

HealthBannerValue WorkspaceViewModel::banner() const {
  if (snapshot_.startupHealth.level == Values::HealthLevel::ok) return {};
  auto content = healthBanner(snapshot_.startupHealth, dismissedChecks_);
  if (!content) return {};
  return {true,
          qText(content->title),
          qText(content->detail),
          colorRoleName(content->tint),
          qText(content->symbol),
          qText(content->dismissLabel)};
}

void WorkspaceViewModel::dismissBanner() {
  if (auto content = healthBanner(snapshot_.startupHealth, dismissedChecks_)) {
    // Adds to the ids dismissed earlier, so hiding a second banner keeps the first one's checks
    // hidden too.
    for (const auto& check : content->visible) dismissedChecks_.insert(check.id);
  }
  groups_.settle();
}

void WorkspaceViewModel::setDestination(const QString& destination) {
  // Choosing the destination already shown keeps its pane, with its search and selection.
  if (destination == destination_) return;
  destination_ = destination;
  rebuildPane();
}

void WorkspaceViewModel::windowOpened() {
  open_ = true;
  // A new window's banner starts with nothing dismissed.
  dismissedChecks_.clear();
  groups_.settle();
  // Set directly because setDestination returns early on an unchanged value and would make no pane
  // when the last destination was already "simulators".
  destination_ = QStringLiteral("simulators");
  rebuildPane();
}

void WorkspaceViewModel::windowClosed() {
  // Closed already: no pane to end, nothing for the views to hear.
  if (!open_) return;
  open_ = false;
  rebuildPane();
}

void WorkspaceViewModel::rebuildPane() {
  // The old pane goes once the views have let go of it.
  for (QObject* old : {static_cast<QObject*>(simulators_.data()), static_cast<QObject*>(connect_.data()),
                       static_cast<QObject*>(devices_.data())}) {
    if (old != nullptr) old->deleteLater();
  }
  // Cleared at once, as deleteLater leaves the old model alive for now and setSnapshot must not
  // reach it.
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
  // Comes last, so views that read the pane properties again find a model already filled, or null
  // after closing.
  Q_EMIT destinationChanged();
}

}  // namespace tessaran
