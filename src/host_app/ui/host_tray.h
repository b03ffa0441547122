// host_tray.h: the tray icon. A click toggles the popup (HostMenuBarView.qml);
// the context menu, all a StatusNotifierItem host shows, offers the popup's
// items from the same MenuBarViewModel. Ctrl+Q quits like "Quit Tessaran Host".
//
// The menu's items are made once and updated in place: a new snapshot only
// changes the texts, checks and enabled flags that differ, and an item that
// does not apply is hidden, never removed. A tray host therefore hears of a
// change only when something it shows changed, and every item keeps its id
// (an open menu does not flicker, a click always reaches its item).
//
// Outside texts (the status line with a host's error, the connect link, the
// pairing code, the copy message) read literally in the menu: no character
// of theirs turns into a keyboard mnemonic, over dbusmenu or in Qt's own menu.
//
// The icon is the design system's symbol for the stored "Menu bar icon"
// choice: the desktop's icon theme draws it when it has that icon, else the
// app's own SVG, so the tray never goes without one: "Phone" and "Display" in
// the accent colour, "Monochrome" in the panel's foreground (the desktop
// palette's window text, whatever theme the app's windows take).
//
// Main thread only. Without a system tray the app warns once and runs on.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

namespace tessaran {

class AppTokens;
class MenuBarViewModel;

class HostTray : public QObject {
  Q_OBJECT

 public:
  // `togglePopup` shows or hides the popup next to the icon; `tokens` gives the icon's colour.
  HostTray(MenuBarViewModel& model, const AppTokens& tokens, std::function<void()> togglePopup,
           QObject* parent = nullptr);

  // False when no tray host is available (after one warning).
  bool show();
  QMenu& menu() { return menu_; }
  const QSystemTrayIcon& icon() const { return icon_; }

  // The text an outside `text` is given as a menu item's text so that it reads
  // exactly `text`: Qt's menus take "&" for a mnemonic; over dbusmenu Qt turns
  // the first "&" into dbusmenu's "_", and a tray host hides a lone "_".
  static QString literalMenuText(const QString& text, bool overDBusMenu);

 protected:
  // Follows the desktop's palette (the monochrome icon's colour).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();
  void updateIcon();
  void setOutsideText(QAction* action, const QString& text);

  MenuBarViewModel& model_;
  const AppTokens& tokens_;
  std::function<void()> togglePopup_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  QString iconKey_;
  QAction* status_ = nullptr;
  QAction* link_ = nullptr;
  QAction* pairing_ = nullptr;
  QAction* pairingCode_ = nullptr;
  QAction* regenerate_ = nullptr;
  QAction* copyLink_ = nullptr;
  QAction* copyMessage_ = nullptr;
};

}  // namespace tessaran
