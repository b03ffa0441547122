#include "host_app/ui/accessible_items.h"

#include <QAccessible>
#include <QQuickItem>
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

}  // namespace

void installAccessibleItems() {
  // Once: a second factory would only answer after the first.
  static const bool installed = [] {
    QAccessible::installFactory(&appAccessibleItems);
    return true;
  }();
  (void)installed;
}

}  // namespace tessaran
