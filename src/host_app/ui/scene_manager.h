// scene_manager.h: the app's windows by id: "onboarding", "main" and
// "settings". openWindow() builds the window's root when none is open, shows
// it and brings it forward; closing a window destroys its root, so a window
// opened again starts afresh. Onboarding and main take the theme's light or
// dark palette; settings follows the desktop.
//
// Main thread only. The roots are QML files registered per id (the windows'
// own pieces supply theirs); an id without a root opens nothing.
//
//   scenes.registerRoot("main", QUrl("qrc:/ui/workspace/HostWorkspaceShell.qml"));
//   scenes.openWindow("main");
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class QQmlEngine;

namespace tessaran {
class UserDefaultsBacking;
}

namespace tessaran {

class SceneManager : public QObject {
  Q_OBJECT

 public:
  explicit SceneManager(QQmlEngine& engine, QObject* parent = nullptr);
  ~SceneManager() override;

  void registerRoot(std::string_view id, QUrl root);
  // Context objects the roots see as properties (the runtime's view models).
  void setRootProperty(const QString& name, QObject* value);

  // False when the id has no root or the root did not build (logged).
  bool openWindow(std::string_view id);
  // Raises the open windows; none open: opens `fallbackID`.
  void activate(std::string_view fallbackID);

  // Visible windows other than settings ones.
  bool hasVisibleMainWindow() const;
  void hideMainWindows();
  // Every window, settings ones too.
  void hideAllWindows();
  QQuickWindow* window(std::string_view id) const;

  // "light", "dark" or anything else for the desktop's own. Roots draw with
  // their window's `palette` (palette.window, palette.text...) to follow it.
  void setTheme(const QString& theme);
  // The stored appearance theme now and after every change, whichever thread
  // stores it; `defaults` outlives this object.
  void followTheme(UserDefaultsBacking& defaults);

 Q_SIGNALS:
  void windowsChanged();

 private:
  void applyTheme(QQuickWindow& window, std::string_view id) const;

  QQmlEngine& engine_;
  std::map<std::string, QUrl, std::less<>> roots_;
  // QWindow, not QQuickWindow: a window is looked at while it is destroyed
  // (closing emits visibility changes from ~QWindow), when it no longer is a
  // QQuickWindow.
  std::map<std::string, QPointer<QWindow>, std::less<>> open_;
  std::map<QString, QObject*> properties_;
  QString theme_;
  UserDefaultsBacking* themeDefaults_ = nullptr;
  std::uint64_t themeObserver_ = 0;
};

}  // namespace tessaran
