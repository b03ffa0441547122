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
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <vector>

namespace tessaran::testing {

struct AccessibleTreeNode {
  QString name;
  QString description;
  QAccessible::Role role = QAccessible::NoRole;
  bool passwordEdit = false;
  bool invisible = false;
  QObject* object = nullptr;
};

inline std::vector<AccessibleTreeNode> accessibleTree(QQuickWindow& window) {
  std::vector<AccessibleTreeNode> nodes;
  std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(&window)};
  while (!pending.empty()) {
    QAccessibleInterface* next = pending.back();
    pending.pop_back();
    if (next == nullptr || !next->isValid()) continue;
    nodes.push_back({next->text(QAccessible::Name), next->text(QAccessible::Description), next->role(),
                     next->state().passwordEdit != 0, next->state().invisible != 0, next->object()});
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

}  // namespace tessaran::testing
