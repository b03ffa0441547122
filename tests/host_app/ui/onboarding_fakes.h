// onboarding_fakes.h: the first-run window's outside world for tests: a
// manual timer on a ManualClock, permissions whose answers the test sets,
// and services that record what the window asked for.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "host_app/ui/onboarding_view_model.h"
#include "offscreen_application.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran::testing {

// A running server with pairing on: every link can be made.
inline HostRuntimeValues::Snapshot onboardingRunningSnapshot(std::string code = "123456") {
  // The one address is listed under lan and again under all: these are separate lists, so a test
  // that changes one must change the other too.
  HostRuntimeValues::Snapshot snapshot;
  snapshot.serverState = HostRuntimeValues::Running{4280, HostRuntimeValues::ServerTransport::https};
  snapshot.pairingCode = std::move(code);
  snapshot.hostDisplayName = "Lab box";
  snapshot.hostID = "host-1";
  snapshot.serverFingerprint = "ab:cd";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  return snapshot;
}

// Runs what is due, in order of due time, as the clock is moved.
class ManualOnboardingTimer final : public OnboardingTimer {
 public:
  explicit ManualOnboardingTimer(ManualClock clock) : clock_(std::move(clock)) {}

  // The due time counts from the clock's present reading, which during advance() is the due time
  // of the action being run. A poll that re-arms itself for 1 s therefore runs five times in
  // advance(5s), at 1, 2, 3, 4 and 5 s.
  void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override {
    pending_.push_back({clock_.now() + delay, QPointer<QObject>(context), std::move(action)});
  }

  void advance(ContinuousClock::duration by) {
    const auto target = clock_.now() + by;
    for (;;) {
      // Events go first on each turn, because a queued result may arm a timer or destroy a context
      // before the next entry is chosen.
      QCoreApplication::processEvents();
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // An entry due exactly at the target still runs. The strict comparison keeps the earlier
        // entry on a tie, so actions with equal due times run in the order they were added.
        if (it->due <= target && (next == pending_.end() || it->due < next->due)) next = it;
      }
      if (next == pending_.end()) break;
      // The entry is moved out and erased before its action runs: the action may call after(), and
      // a growing vector would leave the iterator dangling.
      Pending due = std::move(*next);
      pending_.erase(next);
      // The clock stands at the entry's due time while the action runs. An entry already overdue
      // leaves it where it is, so time does not go backwards.
      if (due.due > clock_.now()) clock_.advance(due.due - clock_.now());
      // The QPointer turns null when its object is destroyed, so an action whose owner has gone is
      // dropped.
      if (!due.context.isNull()) due.action();
    }
    // What is left of the interval passes with nothing due: after a last action at 150 ms,
    // advance(1s) adds the other 850 ms here.
    if (target > clock_.now()) clock_.advance(target - clock_.now());
    QCoreApplication::processEvents();
  }

 private:
  struct Pending {
    ContinuousClock::time_point due;
    QPointer<QObject> context;
    std::function<void()> action;
  };
  ManualClock clock_;
  std::vector<Pending> pending_;
};

struct FakeOnboardingWorld {
  // Must stay declared before the timer, whose initialiser reads it; members are initialised in
  // the order of their declaration.
  ManualClock clock;
  std::shared_ptr<ManualOnboardingTimer> timer = std::make_shared<ManualOnboardingTimer>(clock);
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::atomic<HostPermissionStatus> quickCheck = HostPermissionStatus::notAllowed;
  std::atomic<HostPermissionStatus> verification = HostPermissionStatus::notAllowed;
  bool settingsOpen = true;
  std::vector<HostSystemSettingsPane> openedPanes;
  // Zero is a successful count of none, while nullopt makes countSimulators report an error.
  std::optional<std::size_t> simulators = 0;
  int ensuredCodes = 0;
  std::vector<std::string> rendered;
  // The app's renderer, for pictures a phone must read; else a black square.
  std::function<QImage(const QString&)> qrRenderer;
  std::vector<std::string> opened;
  std::vector<std::string> dismissed;
  int quits = 0;

  // The callbacks hold a pointer to this world, so it must outlive every model built from them.
  OnboardingServices services() {
    return {
        .defaults = defaults,
        .permissions = {.screenRecordingStatus = [this] { return quickCheck.load(); },
                        .requestScreenRecording = [this] { return quickCheck.load(); },
                        .verifyScreenRecording = [this] { return verification.load(); },
                        .openSystemSettings =
                            [this](HostSystemSettingsPane pane) {
                              openedPanes.push_back(pane);
                              return settingsOpen;
                            }},
        .runInBackground = [](std::function<void()> work) { work(); },
        .timer = timer,
        .now = clock.source(),
        .countSimulators =
            [this](std::function<void(std::size_t, std::exception_ptr)> done) {
              if (simulators) {
                done(*simulators, nullptr);
              } else {
                done(0, std::make_exception_ptr(std::runtime_error("simctl failed: no devices set")));
              }
            },
        .ensurePairingCode = [this] { ++ensuredCodes; },
        .renderQRCode =
            [this](const QString& text) {
              rendered.push_back(text.toStdString());
              if (qrRenderer) return qrRenderer(text);
              QImage image(21, 21, QImage::Format_RGB32);
              image.fill(Qt::black);
              return image;
            },
        .openWindow = [this](std::string_view id) { opened.emplace_back(id); },
        .dismissWindow = [this](std::string_view id) { dismissed.emplace_back(id); },
        .quit = [this] { ++quits; },
    };
  }

  void store(std::string_view progress) { defaults->set(std::string(progress), "tessaran.onboarding.host.progress"); }
  std::string stored() const {
    auto value = defaults->object("tessaran.onboarding.host.progress");
    // An absent key reads as an empty string; a value of another type makes std::get throw.
    return value ? std::get<std::string>(*value) : std::string();
  }
  // Lets queued results reach the main thread.
  void settle() { timer->advance(std::chrono::nanoseconds(0)); }
};

}  // namespace tessaran::testing
