/*
 * Queues an action onto the application object's thread, where it runs only if the owner still
 * lives.
 */
#include "host_app/ui/main_thread_post.h"

#include <QCoreApplication>

namespace tessaran {

void MainThreadPost::Handle::post(std::function<void()> action) const {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [alive = alive_, action = std::move(action)] {
        if (alive.lock()) action();
      },
      Qt::QueuedConnection);
}

}  // namespace tessaran
