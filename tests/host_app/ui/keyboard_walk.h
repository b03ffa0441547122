// keyboard_walk.h: a window driven by the keyboard alone, as an owner
// without a mouse drives it: keys pressed on the window, and the control
// that has the focus told by the name a screen reader gives it.
// Accessibility must be active (QAccessible::setActive) for the controls to
// carry their names.
//
//   testing::pressKey(*window, Qt::Key_Tab);
//   EXPECT_EQ(testing::focusedName(*window), "Devices");
//   auto order = testing::tabOrder(*window);   // every stop once, from where the focus is
//   EXPECT_TRUE(testing::tabStopsOutOfSight(*window).empty());  // each scrolled into view
//   EXPECT_TRUE(testing::tabStopsWithoutRing(*window).empty());  // each ringed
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

// Presses Tab once per stop from the focus's place on and calls `visit` at
// each, until a stop comes round again (at most `limit` presses).
template <typename Visit>
void walkTabStops(QQuickWindow& window, int limit, Visit visit) {
  std::vector<QQuickItem*> seen;
  for (int press = 0; press < limit; ++press) {
    pressKey(window, Qt::Key_Tab);
    QQuickItem* focused = window.activeFocusItem();
    if (focused == nullptr || std::find(seen.begin(), seen.end(), focused) != seen.end()) return;
    seen.push_back(focused);
    visit();
  }
}

// The names of the Tab stops from the focus's place on, each once.
inline std::vector<QString> tabOrder(QQuickWindow& window, int limit = 60) {
  std::vector<QString> order;
  walkTabStops(window, limit, [&] { order.push_back(focusedName(window)); });
  return order;
}

// Whether `item` shows whole: inside every scrolling view above it and
// inside the window.
inline bool inSight(QQuickWindow& window, QQuickItem& item) {
  const QRectF shown = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  auto inside = [](const QRectF& rect, const QRectF& frame) {
    constexpr qreal kRounding = 0.5;
    return rect.top() >= frame.top() - kRounding && rect.bottom() <= frame.bottom() + kRounding &&
           rect.left() >= frame.left() - kRounding && rect.right() <= frame.right() + kRounding;
  };
  if (!inside(shown, QRectF(0, 0, window.width(), window.height()))) return false;
  for (QQuickItem* above = item.parentItem(); above != nullptr; above = above->parentItem()) {
    if (!above->inherits("QQuickFlickable")) continue;
    if (!inside(shown, above->mapRectToScene(QRectF(0, 0, above->width(), above->height())))) return false;
  }
  return true;
}

// Whether the focused control shows whole. A Tab stop below the fold that
// does not scroll into view is one the owner cannot see.
inline bool focusInSight(QQuickWindow& window) {
  QQuickItem* focused = window.activeFocusItem();
  return focused != nullptr && inSight(window, *focused);
}

// The names of the Tab stops, from the focus's place round to it again, that
// did not show whole when the focus reached them.
inline std::vector<QString> tabStopsOutOfSight(QQuickWindow& window, int limit = 60) {
  std::vector<QString> hidden;
  walkTabStops(window, limit, [&] {
    if (!focusInSight(window)) hidden.push_back(focusedName(window));
  });
  return hidden;
}

// Whether the focused control draws the app's focus ring: a visible item
// named "focusRing" (FocusRing) that the control holds, or a ring of the
// control's own round it whose name ends so ("tileFocusRing",
// "devicesFocusRing"). A text field needs none: its caret shows where the
// keys go.
inline bool focusRingShown(QQuickWindow& window) {
  QQuickItem* focused = window.activeFocusItem();
  if (focused == nullptr) return false;
  if (focused->inherits("QQuickTextInput") || focused->inherits("QQuickTextEdit")) return true;
  for (auto* ring : focused->findChildren<QQuickItem*>(QStringLiteral("focusRing"))) {
    if (ring->isVisible()) return true;
  }
  const QPointF centre = focused->mapToScene(QPointF(focused->width() / 2, focused->height() / 2));
  std::vector<QQuickItem*> pending{window.contentItem()};
  while (!pending.empty()) {
    QQuickItem* next = pending.back();
    pending.pop_back();
    if (!next->isVisible()) continue;
    if (next->objectName().endsWith(QLatin1String("FocusRing")) &&
        next->mapRectToScene(QRectF(0, 0, next->width(), next->height())).contains(centre)) {
      return true;
    }
    for (auto* child : next->childItems()) pending.push_back(child);
  }
  return false;
}

// The names of the Tab stops, from the focus's place round to it again,
// whose control drew no focus ring when the focus reached it. The style's
// own focus (a 1-pixel line of the accent round a button, 2.9 : 1 on a
// white card) is not the app's ring.
inline std::vector<QString> tabStopsWithoutRing(QQuickWindow& window, int limit = 60) {
  std::vector<QString> unringed;
  walkTabStops(window, limit, [&] {
    if (!focusRingShown(window)) unringed.push_back(focusedName(window));
  });
  return unringed;
}

}  // namespace tessaran::testing
