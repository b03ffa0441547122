// workspace_payloads.h: the values the main window's panes hand their views,
// as typed values QML reads by name (a mistyped field is a qmllint warning,
// not an empty text): the grid's tiles, empty content and health banner, the
// devices' rows and context menu, the Connect pane's addresses and readiness
// checks. A list of them reaches QML as a list of that type.
//
// Plain values, any thread; made by the pane models
// (workspace_view_models_*.h).
//
//   HealthBannerValue banner;   // shown false: no banner
//   banner.shown = true;
//   banner.title = QStringLiteral("TLS Identity");
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tessaran {

// "No simulators" or "No matches", with its symbol.
struct EmptyGridValue {
  Q_GADGET
  QML_VALUE_TYPE(emptyGridContent)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString message MEMBER message)

 public:
  QString symbol;
  QString title;
  QString message;

  friend bool operator==(const EmptyGridValue&, const EmptyGridValue&) = default;
};

// The health checks' banner above the tiles; with shown false, none.
struct HealthBannerValue {
  Q_GADGET
  QML_VALUE_TYPE(healthBanner)
  Q_PROPERTY(bool shown MEMBER shown)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString detail MEMBER detail)
  // A colour role of the design tokens ("warning", "error").
  Q_PROPERTY(QString tint MEMBER tint)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString dismissLabel MEMBER dismissLabel)

 public:
  bool shown = false;
  QString title;
  QString detail;
  QString tint;
  QString symbol;
  QString dismissLabel;

  friend bool operator==(const HealthBannerValue&, const HealthBannerValue&) = default;
};

// One simulator's tile.
struct SimulatorTileValue {
  Q_GADGET
  QML_VALUE_TYPE(simulatorTile)
  Q_PROPERTY(QString udid MEMBER udid)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString runtime MEMBER runtime)
  // An image URL; empty: "No preview".
  Q_PROPERTY(QString thumbnail MEMBER thumbnail)
  Q_PROPERTY(int viewerCount MEMBER viewerCount)
  Q_PROPERTY(QString viewerText MEMBER viewerText)
  Q_PROPERTY(QString lockOwner MEMBER lockOwner)
  Q_PROPERTY(bool hasLockOwner MEMBER hasLockOwner)
  Q_PROPERTY(QString accessBadge MEMBER accessBadge)
  Q_PROPERTY(bool streamAllowed MEMBER streamAllowed)
  Q_PROPERTY(bool controlAllowed MEMBER controlAllowed)
  Q_PROPERTY(bool hasConnectURL MEMBER hasConnectURL)
  Q_PROPERTY(QString disconnectText MEMBER disconnectText)
  Q_PROPERTY(QString accessibilityValue MEMBER accessibilityValue)
  // A colour role of the design tokens.
  Q_PROPERTY(QString dotColor MEMBER dotColor)
  // The context menu's four entries, in menu order.
  Q_PROPERTY(QStringList actionNames MEMBER actionNames)

 public:
  QString udid;
  QString name;
  QString runtime;
  QString thumbnail;
  int viewerCount = 0;
  QString viewerText;
  QString lockOwner;
  bool hasLockOwner = false;
  QString accessBadge;
  bool streamAllowed = false;
  bool controlAllowed = false;
  bool hasConnectURL = false;
  QString disconnectText;
  QString accessibilityValue;
  QString dotColor;
  QStringList actionNames;

  friend bool operator==(const SimulatorTileValue&, const SimulatorTileValue&) = default;
};

// One paired device as the table shows it.
struct DeviceRowValue {
  Q_GADGET
  QML_VALUE_TYPE(deviceRow)
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString deviceName MEMBER deviceName)
  Q_PROPERTY(QString model MEMBER model)
  Q_PROPERTY(QString system MEMBER system)
  Q_PROPERTY(QString paired MEMBER paired)
  Q_PROPERTY(QString role MEMBER role)
  Q_PROPERTY(int roleIndex MEMBER roleIndex)

 public:
  QString id;
  QString deviceName;
  QString model;
  QString system;
  QString paired;
  QString role;
  int roleIndex = 0;

  friend bool operator==(const DeviceRowValue&, const DeviceRowValue&) = default;
};

// The context menu over chosen devices; with no ids, no menu.
struct DeviceMenuValue {
  Q_GADGET
  QML_VALUE_TYPE(deviceMenu)
  Q_PROPERTY(QStringList ids MEMBER ids)
  Q_PROPERTY(bool offersRoleChange MEMBER offersRoleChange)
  Q_PROPERTY(QString revokeText MEMBER revokeText)
  // The one device's role when the menu offers a role change, else -1.
  Q_PROPERTY(int roleIndex MEMBER roleIndex)

 public:
  QStringList ids;
  bool offersRoleChange = false;
  QString revokeText;
  int roleIndex = -1;

  friend bool operator==(const DeviceMenuValue&, const DeviceMenuValue&) = default;
};

// One address to connect to, with its link.
struct AddressRowValue {
  Q_GADGET
  QML_VALUE_TYPE(addressRow)
  Q_PROPERTY(QString label MEMBER label)
  Q_PROPERTY(QString link MEMBER link)

 public:
  QString label;
  QString link;

  friend bool operator==(const AddressRowValue&, const AddressRowValue&) = default;
};

// The addresses of one network ("Tailscale", "LAN").
struct AddressGroupValue {
  Q_GADGET
  QML_VALUE_TYPE(addressGroup)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QList<tessaran::AddressRowValue> rows MEMBER rows)

 public:
  QString title;
  QList<AddressRowValue> rows;

  friend bool operator==(const AddressGroupValue&, const AddressGroupValue&) = default;
};

// One readiness check with its badge and the action that fixes it.
struct ReadinessRowValue {
  Q_GADGET
  QML_VALUE_TYPE(readinessRow)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString detail MEMBER detail)
  Q_PROPERTY(QString badge MEMBER badge)
  // A tone of the design tokens ("success", "warning", ...).
  Q_PROPERTY(QString tone MEMBER tone)
  // The button's title; empty: no button.
  Q_PROPERTY(QString action MEMBER action)

 public:
  QString symbol;
  QString title;
  QString detail;
  QString badge;
  QString tone;
  QString action;

  friend bool operator==(const ReadinessRowValue&, const ReadinessRowValue&) = default;
};

}  // namespace tessaran
