#include "host_app/ui/accessible_items.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QQuickItem>
#include <QWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <algorithm>

namespace tessaran {
namespace {

// Tells listeners what an item's own signals leave unsaid (below). A child
// of the item: it goes with it.
class AccessibleChangeNotifier final : public QObject {
  Q_OBJECT

 public:
  explicit AccessibleChangeNotifier(QQuickItem* item) : QObject(item), item_(item) {}

  // Connects `signal` of the item, when it has one, to `slot` of a notifier.
  static void follow(QQuickItem* item, const char* signal, const char* slot) {
    const int signalIndex = item->metaObject()->indexOfSignal(signal);
    if (signalIndex == -1) return;
    auto* notifier = new AccessibleChangeNotifier(item);
    QObject::connect(item, item->metaObject()->method(signalIndex), notifier,
                     staticMetaObject.method(staticMetaObject.indexOfSlot(slot)));
  }

 public Q_SLOTS:
  void selectionChanged() {
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(item_, changed);
    QAccessible::updateAccessibility(&event);
  }
  void valueChanged() {
    QAccessibleValueChangeEvent event(item_, item_->property("displayText"));
    QAccessible::updateAccessibility(&event);
  }

 private:
  QQuickItem* item_;
};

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
    // A tab or a segment chosen anew is selected anew: Qt tells listeners of
    // its checked state alone, which a tab no longer reports.
    AccessibleChangeNotifier::follow(quickItem, "checkedChanged()", "selectionChanged()");
    // A picker's shown choice changed: readers ask for its value again.
    AccessibleChangeNotifier::follow(quickItem, "displayTextChanged()", "valueChanged()");
  }

  // A checkable button that is one choice of a row (auto-exclusive, as a
  // segment of a picker is) is a radio button: Qt Quick calls every
  // checkable button a check box, and a reader told "check box, checked"
  // could not tell that choosing it unchooses the others.
  QAccessible::Role role() const override {
    const QAccessible::Role role = QAccessibleQuickItem::role();
    if (role == QAccessible::CheckBox && item()->property("autoExclusive").toBool()) return QAccessible::RadioButton;
    return role;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) state.disabled = true;
    switch (role()) {
      case QAccessible::PageTab: {
        // The shown tab is the selected one, as readers ask of a tab; a tab
        // is not a check box to tick.
        const bool chosen = item()->property("checked").toBool();
        state.checkable = false;
        state.checked = false;
        state.selectable = true;
        state.selected = chosen;
        break;
      }
      case QAccessible::RadioButton:
        // The chosen one of a group is its selected member too.
        state.selectable = true;
        state.selected = state.checked;
        break;
      default:
        break;
    }
    return state;
  }

  QString text(QAccessible::Text type) const override {
    QString text = QAccessibleQuickItem::text(type);
    if (type == QAccessible::Name && text.isEmpty() && QAccessibleQuickItem::state().passwordEdit) {
      text = object()->property("accessibleName").toString();
    }
    // A picker's value is the choice it shows: Qt Quick gave a reader no
    // text, value or child of it, so "Theme, combo box" came without
    // "Match System".
    if (type == QAccessible::Value && role() == QAccessible::ComboBox) text = shownChoice();
    return text;
  }

  // The shown choice as the picker's text, for readers that read a combo
  // box's text interface.
  int characterCount() const override {
    return role() == QAccessible::ComboBox ? static_cast<int>(shownChoice().size())
                                           : QAccessibleQuickItem::characterCount();
  }
  QString text(int startOffset, int endOffset) const override {
    if (role() != QAccessible::ComboBox) return QAccessibleQuickItem::text(startOffset, endOffset);
    const QString shown = shownChoice();
    if (endOffset < 0 || endOffset > shown.size()) endOffset = static_cast<int>(shown.size());
    startOffset = std::clamp(startOffset, 0, endOffset);
    return shown.mid(startOffset, endOffset - startOffset);
  }

 protected:
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface && role() == QAccessible::ComboBox) {
      return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleQuickItem::interface_cast(type);
  }

 private:
  QString shownChoice() const { return item()->property("displayText").toString(); }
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

#include "accessible_items.moc"
