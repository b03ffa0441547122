#include "host_app/ui/host_tray.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/symbol_image_provider.h"
#include "host_app/host_app_preferences.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "logging/log.h"

namespace tessaran {
namespace {

// The sizes tray hosts ask for (16 to 32 at scale 1 and 2); a host scales the nearest.
constexpr int kIconSides[] = {16, 22, 24, 32, 48, 64};

}  // namespace

QString HostTray::literalMenuText(const QString& text, bool overDBusMenu) {
  if (!overDBusMenu) return QString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
  // dbusmenu shows "__" as "_" and hides any other "_" (it marks the access key).
  QString shown = QString(text).replace(QLatin1Char('_'), QLatin1String("__"));
  // Qt sends the first "&" that is not the last character as "_" and every other
  // "&" as it is: a leading "&" takes that place, so the text's own "&"s all
  // reach the host unchanged and the "_" it becomes is hidden.
  if (shown.contains(QLatin1Char('&'))) shown.prepend(QLatin1Char('&'));
  return shown;
}

HostTray::HostTray(MenuBarViewModel& model, const AppTokens& tokens, std::function<void()> togglePopup,
                   QObject* parent)
    : QObject(parent), model_(model), tokens_(tokens), togglePopup_(std::move(togglePopup)) {
  icon_.setToolTip(QStringLiteral("Tessaran Host"));
  // Given to the icon first: over dbusmenu the menu gets its platform menu
  // now, and the texts below are written for it.
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && togglePopup_) togglePopup_();
  });

  status_ = menu_.addAction(QString());
  status_->setEnabled(false);
  link_ = menu_.addAction(QString());
  link_->setEnabled(false);
  menu_.addSeparator();
  pairing_ = menu_.addAction(QStringLiteral("Allow new pairing"));
  pairing_->setCheckable(true);
  connect(pairing_, &QAction::triggered, &model_, [this](bool checked) { model_.setPairingEnabled(checked); });
  pairingCode_ = menu_.addAction(QString());
  pairingCode_->setEnabled(false);
  regenerate_ = menu_.addAction(QStringLiteral("Regenerate pairing code"));
  connect(regenerate_, &QAction::triggered, &model_, &MenuBarViewModel::regeneratePairingCode);
  menu_.addSeparator();
  connect(menu_.addAction(QStringLiteral("Open Setup")), &QAction::triggered, &model_,
          &MenuBarViewModel::openSetupWindow);
  connect(menu_.addAction(QStringLiteral("Show QR")), &QAction::triggered, &model_,
          &MenuBarViewModel::openSetupWindow);
  copyLink_ = menu_.addAction(QStringLiteral("Copy Connect URL"));
  connect(copyLink_, &QAction::triggered, &model_, &MenuBarViewModel::copyConnectURL);
  connect(menu_.addAction(QStringLiteral("Copy Diagnostics")), &QAction::triggered, &model_,
          &MenuBarViewModel::copyDiagnostics);
  copyMessage_ = menu_.addAction(QString());
  copyMessage_->setEnabled(false);
  menu_.addSeparator();
  auto* quit = menu_.addAction(QStringLiteral("Quit Tessaran Host"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, &model_, &MenuBarViewModel::quit);

  for (auto group : {&MenuBarViewModel::statusChanged, &MenuBarViewModel::connectLinkChanged,
                     &MenuBarViewModel::pairingChanged, &MenuBarViewModel::copyMessageChanged,
                     &MenuBarViewModel::menuBarSymbolChanged}) {
    connect(&model_, group, this, &HostTray::update);
  }
  connect(&tokens_, &AppTokens::changed, this, &HostTray::updateIcon);
  QCoreApplication::instance()->installEventFilter(this);
  update();
}

bool HostTray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) updateIcon();
  return QObject::eventFilter(watched, event);
}

bool HostTray::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    Log("tray").warning("no system tray available; Tessaran runs without its tray icon");
    return false;
  }
  icon_.show();
  return true;
}

void HostTray::setOutsideText(QAction* action, const QString& text) {
  // Qt's setters do nothing for an unchanged value, so an unchanged item sends nothing.
  action->setText(literalMenuText(text, menu_.platformMenu() != nullptr));
}

void HostTray::update() {
  setOutsideText(status_, model_.statusLine());
  setOutsideText(link_, model_.connectLink());
  link_->setVisible(model_.hasConnectLink());
  pairing_->setChecked(model_.pairingEnabled());
  setOutsideText(pairingCode_, model_.pairingCode());
  pairingCode_->setVisible(model_.showsPairingCode());
  regenerate_->setVisible(model_.showsPairingCode());
  copyLink_->setEnabled(model_.hasConnectLink());
  setOutsideText(copyMessage_, model_.copyMessage());
  copyMessage_->setVisible(!model_.copyMessage().isEmpty());
  updateIcon();
}

void HostTray::updateIcon() {
  const std::string symbol = model_.menuBarSymbol().toStdString();
  const bool monochrome = symbol == menuBarSymbol(HostAppearancePreferences::MenuBarIcon::monochrome);
  // The panel is the desktop's: its foreground is the desktop palette's, not the app's theme.
  const QColor tint = monochrome ? QGuiApplication::palette().color(QPalette::WindowText)
                                 : tokens_.color(QStringLiteral("accent"));
  const QString key = model_.menuBarSymbol() + QLatin1Char('|') + tint.name(QColor::HexArgb);
  if (key == iconKey_) return;
  iconKey_ = key;
  QIcon drawn;
  for (int side : kIconSides) drawn.addPixmap(QPixmap::fromImage(renderSymbol(symbol, QSize(side, side), tint)));
  icon_.setIcon(QIcon::fromTheme(symbolThemeName(symbol), drawn));
}

}  // namespace tessaran
