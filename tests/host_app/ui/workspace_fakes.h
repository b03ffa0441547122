// workspace_fakes.h: WorkspaceActions that records every call and holds the
// runtime's answers until the test hands them back, in any order; a running
// host's snapshot; and the main window built on an engine as the app builds
// it (tests and the idle-window benchmark share them).
#pragma once

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/workspace_view_models.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran::testing {

// A host serving HTTPS on 4280 with one LAN address and nothing else going on.
inline HostRuntimeValues::Snapshot buildBoxSnapshot() {
  HostRuntimeValues::Snapshot snapshot;
  snapshot.serverState = HostRuntimeValues::Running{4280, HostRuntimeValues::ServerTransport::https};
  snapshot.pairingCode = "482913";
  snapshot.hostDisplayName = "Build box";
  snapshot.hostID = "HOST-1";
  snapshot.serverFingerprint = "ab:cd:ef";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  return snapshot;
}

// An iPhone paired `age` ago.
inline PairedClientSummary pairedPhone(std::string id, std::string deviceName, std::chrono::system_clock::duration age) {
  PairedClientSummary client;
  client.id = std::move(id);
  client.deviceName = std::move(deviceName);
  client.model = "iPhone17,1";
  client.systemName = "iOS";
  client.systemVersion = "26.0";
  client.pairedAt = std::chrono::system_clock::now() - age;
  return client;
}

// What the main window's QML reads, installed on `engine` as the app does:
// the thumbnail provider (owned by the engine); the window takes `model`.
struct WorkspaceScene {
  WorkspaceScene(QQmlEngine& engine, WorkspaceActions& actions, const UserDefaultsBacking& defaults)
      : images(new WorkspaceImages) {
    engine.addImageProvider(QLatin1String(WorkspaceImages::kProviderID), images);
    model = std::make_unique<WorkspaceViewModel>(actions, *images, defaults, "Build box");
  }

  WorkspaceImages* images;
  std::unique_ptr<WorkspaceViewModel> model;
};

// The main window's shell of `workspace` made on `engine` (not yet shown);
// nullptr with the component's errors in `error`.
inline std::unique_ptr<QQuickWindow> createWorkspaceWindow(QQmlEngine& engine, WorkspaceViewModel& workspace,
                                                           QString& error) {
  QQmlComponent component(&engine, hostAppView(u"HostWorkspaceShell.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{QStringLiteral("workspace"), QVariant::fromValue(&workspace)}})));
  if (!window) error = component.errorString();
  return window;
}

// A booted simulator as the inventory lists it.
inline SimulatorTargetSummary simulator(std::string udid, std::string name) {
  SimulatorTargetSummary target;
  target.udid = std::move(udid);
  target.name = std::move(name);
  target.runtime = "iOS 26.0";
  target.state = SimulatorState::booted;
  return target;
}

// A thumbnail as the host sends one: PNG bytes of a plain picture.
inline std::vector<std::uint8_t> pngBytes(QColor colour, QSize size = {90, 195}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {bytes.begin(), bytes.end()};
}

class RecordingWorkspaceActions final : public WorkspaceActions {
 public:
  using TargetsDone = std::function<void(std::optional<std::vector<SimulatorTargetSummary>>, std::string)>;
  using AccessDone = std::function<void(std::map<std::string, HostSimulatorAccess>)>;

  void setPairingEnabled(bool enabled) override { calls.push_back(enabled ? "pairing on" : "pairing off"); }
  void regeneratePairingCode() override { calls.push_back("regenerate"); }
  void setBindMode(HostNetworkBinding mode) override { calls.push_back("bind " + std::string(rawValue(mode))); }
  void restart() override { calls.push_back("restart"); }
  void diagnosticsReport(std::string screenRecording, std::function<void(std::string)> done) override {
    done("report " + screenRecording);
  }
  void updateClientRole(std::string clientID, HostClientRole role) override {
    calls.push_back("role " + clientID + " " + std::string(rawValue(role)));
  }
  void revokeClient(std::string clientID) override { calls.push_back("revoke " + clientID); }
  void fetchTargets(TargetsDone done) override { pendingTargets.push_back(std::move(done)); }
  void simulatorAccess(std::vector<std::string>, AccessDone done) override { pendingAccess.push_back(std::move(done)); }
  void setSimulatorAccess(std::string udid, HostSimulatorAccess access, std::function<void(bool)> done) override {
    calls.push_back("access " + udid + (access.streamAllowed ? " stream" : " -") +
                    (access.controlAllowed ? " control" : " -"));
    done(serverRunning);
  }
  void disconnectSimulator(std::string udid) override { calls.push_back("disconnect " + udid); }
  void setThumbnailUpdatesEnabled(bool enabled) override {
    calls.push_back(enabled ? "thumbnails on" : "thumbnails off");
  }
  void thumbnails(std::vector<std::string>,
                  std::function<void(std::map<std::string, std::vector<std::uint8_t>>)> done) override {
    done(thumbnailBytes);
  }
  void sampleSessionStats() override { ++statisticsSamples; }
  void copyToClipboard(const std::string& text) override { clipboard = text; }
  bool openApplication(const std::string& path) override {
    opened.push_back(path);
    return openableApplications.contains(path);
  }
  void openScreenRecordingSettings() override { calls.push_back("open settings"); }
  HostPermissionStatus screenRecordingStatus() override { return screenRecording; }
  void openSettingsWindow() override { calls.push_back("settings window"); }

  // Answers the newest fetch, then its access read.
  void answerTargets(std::vector<SimulatorTargetSummary> targets, std::map<std::string, HostSimulatorAccess> access) {
    auto done = std::move(pendingTargets.back());
    pendingTargets.pop_back();
    done(std::move(targets), "");
    if (pendingAccess.empty()) return;
    auto accessDone = std::move(pendingAccess.back());
    pendingAccess.pop_back();
    accessDone(std::move(access));
  }

  std::vector<std::string> calls;
  std::deque<TargetsDone> pendingTargets;
  std::deque<AccessDone> pendingAccess;
  std::map<std::string, std::vector<std::uint8_t>> thumbnailBytes;
  std::set<std::string> openableApplications;
  std::vector<std::string> opened;
  std::string clipboard;
  bool serverRunning = true;
  int statisticsSamples = 0;
  HostPermissionStatus screenRecording = HostPermissionStatus::allowed;
};

}  // namespace tessaran::testing
