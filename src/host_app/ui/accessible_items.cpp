#include "host_app/ui/accessible_items.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QQuickItem>
#include <QWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace tessaran {
namespace {

class AppAccessibleItem final : public QAccessibleQuickItem {
 public:
  explicit AppAccessibleItem(QQuickItem* quickItem) : QAccessibleQuickItem(quickItem) {
    // A reader that shows the item must hear the change, not only find it on
    // its next look. The item is the connection's context: it ends with it.
    QObject::connect(quickItem, &QQuickItem::enabledChanged, quickItem, [quickItem] {
      QAccessible::State changed;
      changed.disabled = true;
      QAccessibleStateChangeEvent event(quickItem, changed);
      QAccessible::updateAccessibility(&event);
    });
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) state.disabled = true;
    return state;
  }

  QString text(QAccessible::Text type) const override {
    QString text = QAccessibleQuickItem::text(type);
    if (type == QAccessible::Name && text.isEmpty() && QAccessibleQuickItem::state().passwordEdit) {
      text = object()->property("accessibleName").toString();
    }
    return text;
  }
};

// Qt Quick's own factory answers for the class name "QQuickItem" with a plain
// QAccessibleQuickItem, and only for items marked accessible: the same here,
// with the disabled state and the password field's name added.
QAccessibleInterface* appAccessibleItems(const QString& className, QObject* object) {
  if (className != QLatin1String("QQuickItem")) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
  return new AppAccessibleItem(item);
}

// The application as a reader finds it: its top-level windows, a popup
// window among them while it shows. Qt leaves popups out (a menu's popup
// belongs to the window it opened from), and the tray's popup has no such
// window: a reader could not reach it at all.
class AppAccessibleApplication final : public QAccessibleApplication {
 public:
  int childCount() const override { return static_cast<int>(windows().size()); }

  int indexOfChild(const QAccessibleInterface* child) const override {
    return child == nullptr ? -1 : static_cast<int>(windows().indexOf(child->object()));
  }

  QAccessibleInterface* child(int index) const override {
    const QObjectList all = windows();
    if (index < 0 || index >= all.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(all.at(index));
  }

 private:
  static QObjectList windows() {
    QObjectList all;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->type() == Qt::Desktop || (window->type() == Qt::Popup && !window->isVisible())) continue;
      if (QAccessibleInterface* root = window->accessibleRoot(); root != nullptr && root->object() != nullptr) {
        all.append(root->object());
      }
    }
    return all;
  }
};

QAccessibleInterface* appAccessibleApplication(const QString& className, QObject* object) {
  if (object == nullptr || object != QCoreApplication::instance() || !className.endsWith(QLatin1String("Application"))) {
    return nullptr;
  }
  return new AppAccessibleApplication;
}

}  // namespace

void installAccessibleItems() {
  // Once: a second factory would only answer after the first.
  static const bool installed = [] {
    QAccessible::installFactory(&appAccessibleItems);
    QAccessible::installFactory(&appAccessibleApplication);
    return true;
  }();
  (void)installed;
}

}  // namespace tessaran
