// workspace_view_models_common.h: what every pane model of the main window
// is given: WorkspaceActions, the seam to the runtime, the clipboard and the
// desktop, and WorkspaceImages, the pictures the views load.
//
// WorkspaceActions' callbacks run on the main thread. WorkspaceImages is
// filled on the main thread and read on the render thread.
//
//   QString url = images.put("qr", qrCodeImage(text));   // "image://workspace/qr?v=1"
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

}  // namespace tessaran
