// host_tray.h: the tray icon. A click toggles the popup (HostMenuBarView.qml);
// the context menu, all a StatusNotifierItem host shows, offers the popup's
// items from the same MenuBarViewModel. Ctrl+Q quits like "Quit Tessaran Host".
//
// Main thread only. Without a system tray the app warns once and runs on.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

namespace tessaran {

class MenuBarViewModel;

class HostTray : public QObject {
  Q_OBJECT

 public:
  // `togglePopup` shows or hides the popup next to the icon.
  HostTray(MenuBarViewModel& model, std::function<void()> togglePopup, QObject* parent = nullptr);

  // False when no tray host is available (after one warning).
  bool show();
  QMenu& menu() { return menu_; }

 private:
  void rebuild();

  MenuBarViewModel& model_;
  std::function<void()> togglePopup_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace tessaran
