/*
 * Passes window requests from whichever thread makes them to the SceneManager on the main thread.
 * Changes go through onMainThread(), while the visibility answer is cached in an atomic that
 * windowsChanged refreshes. The scenes are held weakly, so requests made after they are gone do
 * nothing.
 */
#include "host_app/ui/qt_window_surface.h"

#include <QCoreApplication>
#include <QThread>

#include "host_app/ui/scene_manager.h"

namespace tessaran {

QtWindowSurface::QtWindowSurface() { moveToThread(QCoreApplication::instance()->thread()); }

void QtWindowSurface::attach(SceneManager& scenes, std::function<std::string()> setupWindow) {
  scenes_ = &scenes;
  setupWindow_ = std::move(setupWindow);
  connect(&scenes, &SceneManager::windowsChanged, this, &QtWindowSurface::noteWindows);
  // The signal reports later changes only, so windows already open are counted here.
  noteWindows();
}

void QtWindowSurface::noteWindows() {
  visibleMainWindow_ = !scenes_.isNull() && scenes_->hasVisibleMainWindow();
}

bool QtWindowSurface::hasVisibleMainWindow() {
  if (QThread::currentThread() == thread()) noteWindows();
  return visibleMainWindow_;
}

void QtWindowSurface::orderOutMainWindows() {
  onMainThread([this] {
    if (!scenes_.isNull()) scenes_->hideMainWindows();
  });
}

void QtWindowSurface::hideApplication() {
  onMainThread([this] {
    if (!scenes_.isNull()) scenes_->hideAllWindows();
  });
}

void QtWindowSurface::setActivationPolicy(HostActivationPolicy policy) { policy_ = policy; }

void QtWindowSurface::activate() {
  onMainThread([this] {
    if (scenes_.isNull()) return;
    const std::string fallback = setupWindow_ ? setupWindow_() : std::string();
    scenes_->activate(fallback);
  });
}

void QtWindowSurface::onMainThread(std::function<void()> change) {
  // Before attach() even a main-thread call is queued, so it can still find the scenes attached
  // when the event loop delivers it.
  if (QThread::currentThread() == thread() && !scenes_.isNull()) {
    change();
    return;
  }
  QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

}  // namespace tessaran
