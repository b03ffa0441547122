#include "host_app/ui/stored_settings_watch.h"

#include "platform/defaults/user_defaults.h"

namespace tessaran {

StoredSettingsWatch::StoredSettingsWatch(std::shared_ptr<UserDefaultsBacking> defaults,
                                         std::vector<std::filesystem::path> files, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), files_(std::move(files)) {
  if (defaults_) {
    // Observers run on the writer's thread, perhaps after this object is gone.
    observer_ = defaults_->addObserver([main = main_.handle(), this](std::string_view) {
      main.post([this] { somethingChanged(); });
    });
  }
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { somethingChanged(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { somethingChanged(); });
  watchFiles();
}

StoredSettingsWatch::~StoredSettingsWatch() {
  if (defaults_) defaults_->removeObserver(observer_);
}

void StoredSettingsWatch::watchFiles() {
  const QStringList watched = watcher_.files() + watcher_.directories();
  auto watch = [&](const std::filesystem::path& path) {
    const QString text = QString::fromStdString(path.string());
    if (!watched.contains(text)) watcher_.addPath(text);
  };
  for (const auto& file : files_) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) watch(file);
    // The folder tells of a file replaced or created; while it is missing,
    // the nearest folder that exists tells when it comes.
    for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (std::filesystem::is_directory(folder, error)) {
        watch(folder);
        break;
      }
      if (folder == folder.root_path()) break;
    }
  }
}

void StoredSettingsWatch::somethingChanged() {
  // A file replaced by rename leaves the watch on the old one; files created since join now.
  watchFiles();
  Q_EMIT changed();
}

}  // namespace tessaran
