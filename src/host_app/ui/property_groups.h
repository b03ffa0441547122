// property_groups.h: a view model's change signals, one per group of
// properties that change together. After any change the owner calls
// settle(): each group's properties are read again, and the group's NOTIFY
// signal goes out only when one of its values differs from the last read,
// so a binding re-evaluates only for its own group and only for a real
// change.
//
// Main thread, like the view model that owns it as a member. The owner's
// getters are first read in track(), at the end of the owner's constructor;
// settle() before that does nothing.
//
//   Q_PROPERTY(QString title READ title NOTIFY headerChanged)
//   PropertyGroups groups_{*this, {&Pane::headerChanged, &Pane::rowsChanged}};
//   Pane::Pane() { ...; groups_.track(); }
//   void Pane::setTitle(QString title) { title_ = title; groups_.settle(); }
#pragma once

#include <QMetaMethod>
#include <QMetaProperty>
#include <QObject>
#include <QVariantList>
#include <initializer_list>
#include <vector>

namespace tessaran {

class PropertyGroups {
 public:
  // Each signal names a group: the properties whose NOTIFY it is.
  template <class Owner>
  PropertyGroups(Owner& owner, std::initializer_list<void (Owner::*)()> groupSignals) : owner_(owner) {
    for (auto signal : groupSignals) addGroup(Owner::staticMetaObject, QMetaMethod::fromSignal(signal));
  }
  PropertyGroups(const PropertyGroups&) = delete;
  PropertyGroups& operator=(const PropertyGroups&) = delete;

  // Reads every group's values; from now on settle() compares with them.
  void track();
  // Reads every group again and emits the signal of each group that changed.
  void settle();

 private:
  struct Group {
    QMetaMethod signal;
    std::vector<QMetaProperty> properties;
    QVariantList values;
  };
  void addGroup(const QMetaObject& type, const QMetaMethod& signal);
  QVariantList read(const Group& group) const;

  QObject& owner_;
  std::vector<Group> groups_;
  bool tracking_ = false;
};

}  // namespace tessaran
