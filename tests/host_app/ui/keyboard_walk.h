// keyboard_walk.h: a window driven by the keyboard alone, as an owner
// without a mouse drives it: keys pressed on the window, and the control
// that has the focus told by the name a screen reader gives it.
// Accessibility must be active (QAccessible::setActive) for the controls to
// carry their names.
//
//   testing::pressKey(*window, Qt::Key_Tab);
//   EXPECT_EQ(testing::focusedName(*window), "Devices");
//   auto order = testing::tabOrder(*window);   // every stop once, from where the focus is
#pragma once

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <algorithm>
#include <vector>

namespace tessaran::testing {

inline void pressKey(QQuickWindow& window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent down(QEvent::KeyPress, key, modifiers);
  QCoreApplication::sendEvent(&window, &down);
  QKeyEvent up(QEvent::KeyRelease, key, modifiers);
  QCoreApplication::sendEvent(&window, &up);
  QCoreApplication::processEvents();
}

// The accessible name of the control holding the focus (the focused item or
// the nearest item above it that has one), else its text, which a control
// gives as its name once a reader connects; empty when nothing has the focus.
inline QString focusedName(QQuickWindow& window) {
  for (QQuickItem* item = window.activeFocusItem(); item != nullptr; item = item->parentItem()) {
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item)) {
      const QString name = accessible->text(QAccessible::Name);
      if (!name.isEmpty()) return name;
    }
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) return text;
  }
  return {};
}

// Presses Tab until the control named `name` has the focus; false when it
// never comes within `limit` presses.
inline bool tabTo(QQuickWindow& window, const QString& name, int limit = 60) {
  for (int press = 0; press < limit; ++press) {
    if (focusedName(window) == name) return true;
    pressKey(window, Qt::Key_Tab);
  }
  return focusedName(window) == name;
}

// The names of the Tab stops from the focus's place on, one press each,
// until a stop comes round again (at most `limit` presses).
inline std::vector<QString> tabOrder(QQuickWindow& window, int limit = 60) {
  std::vector<QString> order;
  std::vector<QQuickItem*> seen;
  for (int press = 0; press < limit; ++press) {
    pressKey(window, Qt::Key_Tab);
    QQuickItem* focused = window.activeFocusItem();
    if (focused == nullptr || std::find(seen.begin(), seen.end(), focused) != seen.end()) break;
    seen.push_back(focused);
    order.push_back(focusedName(window));
  }
  return order;
}

}  // namespace tessaran::testing
