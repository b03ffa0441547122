// accessible_tree.h: a window's objects as Qt's accessibility hands them to
// a screen reader's bridge (AT-SPI on this desktop): the tree of accessible
// interfaces from the window down, ignored items left out as the bridge
// leaves them out. Accessibility must be active before the window is made
// (a text field fills in its accessible role and description only then).
//
//   QAccessible::setActive(true);
//   ... make and show the window ...
//   for (const auto& node : testing::accessibleTree(*window))
//     if (node.role == QAccessible::EditableText) EXPECT_FALSE(node.name.isEmpty());
#pragma once

#include <QAccessible>
#include <QGuiApplication>
#include <QQuickItem>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QQuickWindow>
#include <QString>
#include <optional>
#include <vector>

#include "text_contrast.h"

namespace tessaran::testing {

// Accessibility on as a screen reader's bridge turns it on: the platform's
// accessibility reports itself active, so controls name themselves by their
// text (Qt Quick's controls do only while it does), and every item made so
// far hears of it. QAccessible::setActive() alone tells the items but leaves
// the platform inactive, and a button stays without a name.
inline void activateAccessibility(bool active = true) {
  if (QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration()) {
    if (QPlatformAccessibility* accessibility = integration->accessibility()) {
      accessibility->setActive(active);
      return;
    }
  }
  QAccessible::setActive(active);
}

struct AccessibleTreeNode {
  QString name;
  QString description;
  QAccessible::Role role = QAccessible::NoRole;
  bool passwordEdit = false;
  bool invisible = false;
  QObject* object = nullptr;
  QAccessible::State state;
  // What it holds as its value (a picker's shown choice), and the text its
  // text interface gives, where it has one.
  QString value;
  std::optional<QString> text;
};

inline std::vector<AccessibleTreeNode> accessibleTree(QQuickWindow& window) {
  std::vector<AccessibleTreeNode> nodes;
  std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(&window)};
  while (!pending.empty()) {
    QAccessibleInterface* next = pending.back();
    pending.pop_back();
    if (next == nullptr || !next->isValid()) continue;
    std::optional<QString> text;
    if (QAccessibleTextInterface* textInterface = next->textInterface()) text = textInterface->text(0, -1);
    nodes.push_back({next->text(QAccessible::Name), next->text(QAccessible::Description), next->role(),
                     next->state().passwordEdit != 0, next->state().invisible != 0, next->object(), next->state(),
                     next->text(QAccessible::Value), text});
    // Depth first, children in their order.
    for (int child = next->childCount() - 1; child >= 0; --child) pending.push_back(next->child(child));
  }
  return nodes;
}

// The text fields (plain and secret) a reader finds in the window, shown ones only.
inline std::vector<AccessibleTreeNode> textFields(QQuickWindow& window) {
  std::vector<AccessibleTreeNode> fields;
  for (auto& node : accessibleTree(window)) {
    auto* item = qobject_cast<QQuickItem*>(node.object);
    if (node.role == QAccessible::EditableText && !node.invisible && item != nullptr && item->isVisible()) {
      fields.push_back(node);
    }
  }
  return fields;
}

// Whether a reader speaks for what a control shows when it names the control
// (a button, a tab, a picker, a link: its name stands for its label).
inline bool namesItsContent(QAccessible::Role role) {
  switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
      return true;
    default:
      return false;
  }
}

// The texts the owner reads in the window (every shown text, as
// readableTexts() finds them) that a screen reader does not: neither an
// accessible object of their own, named with the text, nor part of the name
// or description of an accessible object they belong to, nor the label of a
// named control. A text cut in the middle ("https://192…&name=Lab") is read
// where both its ends are.
//
// It reads as a reader that connects now: accessibility on for the look and
// off again. Qt Quick 6.4's checkable controls (a switch) made while it is on
// set an accessible property from their constructor, before the engine gives
// them their own data, and leak the first (Qt's allocation).
inline std::vector<QString> textsUnreadByScreenReaders(QQuickWindow& window) {
  activateAccessibility();
  const auto nodes = accessibleTree(window);
  activateAccessibility(false);
  auto readOut = [&](QQuickItem* item, const QString& text, bool itself) {
    for (const auto& node : nodes) {
      if (node.object != item) continue;
      if (!itself && namesItsContent(node.role) && !node.name.isEmpty()) return true;
      const QString all = node.name + QLatin1Char('\n') + node.description;
      for (const QString& part : text.split(QChar(0x2026), Qt::SkipEmptyParts)) {
        if (!all.contains(part)) return false;
      }
      return true;
    }
    return false;
  };
  std::vector<QString> unread;
  for (QQuickItem* item : readableTexts(window)) {
    const QString text = shownText(*item);
    bool read = false;
    for (QQuickItem* each = item; each != nullptr && !read; each = each->parentItem()) read = readOut(each, text, each == item);
    if (!read) unread.push_back(text);
  }
  return unread;
}

}  // namespace tessaran::testing
