/*
 * Keeps pictures by key under one mutex, so the main thread can replace one while the render
 * thread looks it up.
 */
#include "host_app/ui/workspace_view_models_common.h"

namespace tessaran {

QString WorkspaceImages::put(const QString& key, QImage image) {
  std::lock_guard lock(mutex_);
  images_[key] = std::move(image);
  return QStringLiteral("image://%1/%2?v=%3").arg(QLatin1String(kProviderID), key).arg(++version_);
}

void WorkspaceImages::remove(const QString& key) {
  std::lock_guard lock(mutex_);
  images_.erase(key);
}

QImage WorkspaceImages::requestImage(const QString& id, QSize* size, const QSize&) {
  // The id still carries the version that put added: "qr?v=3" is looked up as "qr".
  const QString key = id.section(QLatin1Char('?'), 0, 0);
  std::lock_guard lock(mutex_);
  auto found = images_.find(key);
  QImage image = found == images_.end() ? QImage() : found->second;
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace tessaran
