// stored_settings_watch.h: tells an open window that stored settings may
// have changed, whoever changed them. Two sources: every write through the
// shared defaults object (this process: the tray, the workspace, another
// pane), and a change to any of the watched files made by anyone else
// (another process writing the defaults file, the autostart entry added or
// removed outside the app). changed() comes on the main thread, later than
// the write; listeners re-read what they show and compare, so a change of an
// unrelated key costs a read and nothing more.
//
// Main thread only. A file is watched through its folder, so a file replaced
// by rename (every atomic write) or created later is still followed; while
// its folder is missing, the nearest existing folder above stands in.
//
//   StoredSettingsWatch watch(defaults, {FileUserDefaults::standardPath()});
//   QObject::connect(&watch, &StoredSettingsWatch::changed, &model, [&] { model.storedSettingsChanged(); });
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <filesystem>
#include <memory>
#include <vector>

#include "host_app/ui/main_thread_post.h"

namespace tessaran {

class UserDefaultsBacking;

class StoredSettingsWatch : public QObject {
  Q_OBJECT

 public:
  StoredSettingsWatch(std::shared_ptr<UserDefaultsBacking> defaults, std::vector<std::filesystem::path> files,
                      QObject* parent = nullptr);
  ~StoredSettingsWatch() override;

 Q_SIGNALS:
  void changed();

 private:
  void somethingChanged();
  void watchFiles();

  std::shared_ptr<UserDefaultsBacking> defaults_;
  std::vector<std::filesystem::path> files_;
  QFileSystemWatcher watcher_;
  std::uint64_t observer_ = 0;
  MainThreadPost main_;
};

}  // namespace tessaran
