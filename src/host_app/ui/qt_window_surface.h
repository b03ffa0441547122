// qt_window_surface.h: the launch and quit policy's view of tessaran's
// windows (host_window_surface.h) over the SceneManager: the "onboarding"
// and "main" windows count as main windows, settings ones never do. There is
// no dock on this desktop, so the activation policy is only recorded.
//
// The delegate calls it from its own threads too (a hand-over "activate"
// arrives on the host's loop): every change to the windows runs on the main
// thread, queued when called from elsewhere, so a call made before the event
// loop runs takes effect once it runs (after the first window opened).
// hasVisibleMainWindow() off the main thread answers from the last state the
// main thread saw.
//
//   auto surface = std::make_shared<QtWindowSurface>();
//   surface->attach(scenes, [&defaults] { return std::string(setupWindowID(*defaults)); });
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <string>

#include "host_app/host_window_surface.h"

namespace tessaran {

class SceneManager;

class QtWindowSurface final : public QObject, public HostWindowSurface {
  Q_OBJECT

 public:
  // On the main thread, after the QApplication exists.
  QtWindowSurface();

  // Main thread. `setupWindow` names the window an activation opens when none is open.
  void attach(SceneManager& scenes, std::function<std::string()> setupWindow);

  bool hasVisibleMainWindow() override;
  void orderOutMainWindows() override;
  void hideApplication() override;
  void setActivationPolicy(HostActivationPolicy policy) override;
  void activate() override;

  HostActivationPolicy activationPolicy() const { return policy_.load(); }

 private:
  void onMainThread(std::function<void()> change);
  void noteWindows();

  QPointer<SceneManager> scenes_;
  std::function<std::string()> setupWindow_;
  std::atomic<bool> visibleMainWindow_ = false;
  std::atomic<HostActivationPolicy> policy_ = HostActivationPolicy::regular;
};

}  // namespace tessaran
