#include "host_app/ui/host_tray.h"

#include <QAction>
#include <QIcon>

#include "host_app/ui/menu_bar_view_model.h"
#include "logging/log.h"

namespace tessaran {
namespace {

// Menus draw "&" as a mnemonic; a caller text keeps its ampersands.
QString literal(QString text) { return text.replace(QLatin1Char('&'), QLatin1String("&&")); }

}  // namespace

HostTray::HostTray(MenuBarViewModel& model, std::function<void()> togglePopup, QObject* parent)
    : QObject(parent), model_(model), togglePopup_(std::move(togglePopup)) {
  icon_.setIcon(QIcon::fromTheme(QStringLiteral("phone-symbolic"), QIcon::fromTheme(QStringLiteral("phone"))));
  icon_.setToolTip(QStringLiteral("Tessaran Host"));
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && togglePopup_) togglePopup_();
  });
  connect(&model_, &MenuBarViewModel::changed, this, &HostTray::rebuild);
  rebuild();
}

bool HostTray::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    Log("tray").warning("no system tray available; Tessaran runs without its tray icon");
    return false;
  }
  icon_.show();
  return true;
}

void HostTray::rebuild() {
  menu_.clear();
  auto* status = menu_.addAction(literal(model_.statusLine()));
  status->setEnabled(false);
  if (model_.hasConnectLink()) menu_.addAction(literal(model_.connectLink()))->setEnabled(false);
  menu_.addSeparator();
  auto* pairing = menu_.addAction(QStringLiteral("Allow new pairing"));
  pairing->setCheckable(true);
  pairing->setChecked(model_.pairingEnabled());
  connect(pairing, &QAction::triggered, &model_, [this](bool checked) { model_.setPairingEnabled(checked); });
  if (model_.showsPairingCode()) {
    menu_.addAction(literal(model_.pairingCode()))->setEnabled(false);
    connect(menu_.addAction(QStringLiteral("Regenerate pairing code")), &QAction::triggered, &model_,
            &MenuBarViewModel::regeneratePairingCode);
  }
  menu_.addSeparator();
  connect(menu_.addAction(QStringLiteral("Open Setup")), &QAction::triggered, &model_,
          &MenuBarViewModel::openSetupWindow);
  connect(menu_.addAction(QStringLiteral("Show QR")), &QAction::triggered, &model_,
          &MenuBarViewModel::openSetupWindow);
  auto* copyLink = menu_.addAction(QStringLiteral("Copy Connect URL"));
  copyLink->setEnabled(model_.hasConnectLink());
  connect(copyLink, &QAction::triggered, &model_, &MenuBarViewModel::copyConnectURL);
  connect(menu_.addAction(QStringLiteral("Copy Diagnostics")), &QAction::triggered, &model_,
          &MenuBarViewModel::copyDiagnostics);
  if (!model_.copyMessage().isEmpty()) menu_.addAction(literal(model_.copyMessage()))->setEnabled(false);
  menu_.addSeparator();
  auto* quit = menu_.addAction(QStringLiteral("Quit Tessaran Host"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, &model_, &MenuBarViewModel::quit);
}

}  // namespace tessaran
