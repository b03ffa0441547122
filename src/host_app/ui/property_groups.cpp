#include "host_app/ui/property_groups.h"

namespace tessaran {

void PropertyGroups::addGroup(const QMetaObject& type, const QMetaMethod& signal) {
  Q_ASSERT(signal.isValid() && signal.parameterCount() == 0);
  Group group{signal, {}, {}};
  for (int index = QObject::staticMetaObject.propertyCount(); index < type.propertyCount(); ++index) {
    const QMetaProperty property = type.property(index);
    if (property.hasNotifySignal() && property.notifySignal() == signal) group.properties.push_back(property);
  }
  // A signal no property names is a typo in the owner's list.
  Q_ASSERT(!group.properties.empty());
  groups_.push_back(std::move(group));
}

QVariantList PropertyGroups::read(const Group& group) const {
  QVariantList values;
  values.reserve(static_cast<qsizetype>(group.properties.size()));
  for (const auto& property : group.properties) values.append(property.read(&owner_));
  return values;
}

void PropertyGroups::track() {
  for (auto& group : groups_) group.values = read(group);
  tracking_ = true;
}

void PropertyGroups::settle() {
  if (!tracking_) return;
  for (auto& group : groups_) {
    QVariantList values = read(group);
    if (values == group.values) continue;
    // Stored before the signal: a handler that changes the owner again
    // settles against the values it saw.
    group.values = std::move(values);
    group.signal.invoke(&owner_, Qt::DirectConnection);
  }
}

}  // namespace tessaran
