// settings_fake_world.h: the settings panes' surroundings for tests: memory
// defaults and secrets, a Cloudflare mock, scripted login item, permissions
// and reset, and a hand-run worker. Background jobs wait in background_ until
// step() runs one; results queued for the main thread wait in main_.
#pragma once

#include "offscreen_application.h"

#include <QApplication>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudflare_mock.h"
#include "host_app/ui/settings_view_models.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/temp_folder.h"

namespace tessaran::testing {

// Tests steer the panes by setting the public fields and read back what the callbacks recorded.
// Nothing here starts a thread for a queued job: it runs inside step(), runMain() or drain(), on
// the caller's thread.
class FakeSettingsWorld {
 public:
  FakeSettingsWorld() {
    store_ = std::make_shared<HostICEPreferencesStore>(
        *defaults_, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secrets_));
  }

  // The callbacks capture this and read the fields when called, so a field changed later alters
  // the next answer without a new environment. The world must therefore outlive every copy of them
  // and stay at its address.
  SettingsEnvironment environment() {
    return {
        .defaults = defaults_,
        .iceStore = store_,
        .cloudflare = {.baseURL = mock_.baseURL(), .caFile = mock_.caFile().string()},
        .loginItem = {.status = [this] { return loginStatus_; },
                      .setEnabled =
                          [this](bool enabled) {
                            // Recorded before the possible throw: a failed setEnabled(true) leaves
                            // true in loginCalls_ and loginStatus_ as it was.
                            loginCalls_.push_back(enabled);
                            if (loginFailure_) throw std::runtime_error(*loginFailure_);
                            loginStatus_ = enabled ? LoginItemStatus::enabled : LoginItemStatus::disabled;
                            return loginStatus_;
                          }},
        .hostPermissions = {.screenRecordingStatus = [this] { return polled_; },
                            .requestScreenRecording = [this] { return requested_; },
                            .verifyScreenRecording = [this] { return verifiedAnswer_; },
                            .openSystemSettings = [this](HostSystemSettingsPane) { return opens_; }},
        .appReset = {.reset = [this] {
          if (resetFailure_) throw std::runtime_error(*resetFailure_);
        }},
        .buildEnvironment = {[this] { return channel_; }},
        .windowStatePath = folder_.path() / "window-state.json",
        .runInBackground = [this](std::function<void()> job) { background_.push_back(std::move(job)); },
        .postToMain = [this](std::function<void()> job) { main_.push_back(std::move(job)); },
        .reloadICEServers = [this](std::function<void()> done) {
          // The count rises at once, but done waits in main_, so a test can look at the state
          // between request and completion.
          ++reloads_;
          main_.push_back(std::move(done));
        },
        .diagnosticsReport = [this](std::string status,
                                    std::function<void(std::string)> done) { main_.push_back([done, status] { done("report " + status); }); },
        .copyToClipboard = [this](const std::string& text) { clipboard_ = text; },
        .openWindow = [this](std::string_view id) { opened_.emplace_back(id); },
        .hasVisibleMainWindow = [] { return false; },
        .setActivationPolicy = [this](HostActivationPolicy policy) { policies_.push_back(policy); },
        .relaunch = [this] { ++relaunches_; },
    };
  }

  // One background job, then whatever it queued for the main thread.
  void step() {
    // Throws instead of doing nothing, so a test that expects a job notices when none was queued.
    if (background_.empty()) throw std::logic_error("no background job waits");
    // Taken off the queue before it runs, so a job that throws is not run again by the next
    // step().
    auto job = std::move(background_.front());
    background_.pop_front();
    job();
    runMain();
  }
  void runMain() {
    // The queue is checked again after each job, so work that a job posts to main_ runs in this
    // same call.
    while (!main_.empty()) {
      auto job = std::move(main_.front());
      main_.pop_front();
      job();
    }
  }
  // Main-thread work goes first because it may queue background jobs; each step() then empties
  // main_ again, so both queues are empty on return.
  void drain() {
    runMain();
    while (!background_.empty()) step();
  }

  TempFolder folder_;
  std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
  secrets::MemorySecretStore secrets_;
  std::shared_ptr<HostICEPreferencesStore> store_;
  CloudflareMock mock_;
  // Declared after the store, secrets and mock, so jobs never run are destroyed while those
  // members still exist.
  std::deque<std::function<void()>> background_;
  std::deque<std::function<void()>> main_;
  LoginItemStatus loginStatus_ = LoginItemStatus::disabled;
  std::vector<bool> loginCalls_;
  // While set, each login item change throws with this text; empty lets the change succeed.
  std::optional<std::string> loginFailure_;
  // The three answers are independent: a request returns requested_ and leaves polled_ alone, so a
  // test that wants the next poll to see a grant sets polled_ itself.
  HostPermissionStatus polled_ = HostPermissionStatus::notAllowed;
  HostPermissionStatus requested_ = HostPermissionStatus::notAllowed;
  HostPermissionStatus verifiedAnswer_ = HostPermissionStatus::notAllowed;
  bool opens_ = true;
  std::optional<std::string> resetFailure_;
  BuildEnvironment channel_ = BuildEnvironment::testFlight;
  int reloads_ = 0;
  int relaunches_ = 0;
  std::string clipboard_;
  std::vector<HostActivationPolicy> policies_;
  std::vector<std::string> opened_;
};

}  // namespace tessaran::testing
