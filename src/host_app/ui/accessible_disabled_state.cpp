#include "host_app/ui/accessible_disabled_state.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace tessaran {
namespace {

class ItemWithDisabledState final : public QAccessibleQuickItem {
 public:
  explicit ItemWithDisabledState(QQuickItem* quickItem) : QAccessibleQuickItem(quickItem) {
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
};

// Qt Quick's own factory answers for the class name "QQuickItem" with a plain
// QAccessibleQuickItem, and only for items marked accessible: the same here,
// with the disabled state added.
QAccessibleInterface* itemsWithTheirDisabledState(const QString& className, QObject* object) {
  if (className != QLatin1String("QQuickItem")) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
  return new ItemWithDisabledState(item);
}

}  // namespace

void installAccessibleDisabledState() { QAccessible::installFactory(&itemsWithTheirDisabledState); }

}  // namespace tessaran
