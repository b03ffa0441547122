// onboarding_view_model.h: the first-run window's state and commands
// (OnboardingViewModel, behind onboarding/HostOnboardingRootView.qml) and the
// main window's Screen Recording re-prompt (ReengageScreenRecordingPresenter,
// behind onboarding/ReengageScreenRecordingPresenter.qml).
//
// Main thread only. The rules are onboarding_rules.h; this file adds time,
// the permission polls and the hand-over. Everything outside comes in as
// OnboardingServices, so tests run the windows on a manual timer, with fake
// permissions and without a runtime. Permission calls run through
// runInBackground and their results come back to the main thread queued.
//
//   OnboardingViewModel onboarding(services);
//   onboarding.setSnapshot(snapshot);       // from the runtime's feed
//   onboarding.windowShown();               // the window's root came on screen
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "host_app/host_runtime_values.h"
#include "host_app/ui/main_thread_post.h"
#include "host_app/ui/onboarding_payloads.h"
#include "host_app/ui/onboarding_rules.h"
#include "host_app/ui/property_groups.h"
#include "host_app/ui/stored_settings_watch.h"
#include "logging/log.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class UserDefaultsBacking;

// Runs an action on the main thread after a delay on the monotonic clock.
// Nothing runs once `context` is gone.
class OnboardingTimer {
 public:
  virtual ~OnboardingTimer() = default;
  virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) = 0;
};

// QTimer's precise single shots.
std::shared_ptr<OnboardingTimer> qtOnboardingTimer();

struct OnboardingServices {
  std::shared_ptr<UserDefaultsBacking> defaults;
  // The defaults file, so a progress another process writes moves the flow too.
  std::vector<std::filesystem::path> watchedFiles;
  HostPermissionsClient permissions;
  // Runs blocking work (the permission calls) off the main thread.
  std::function<void(std::function<void()>)> runInBackground;
  std::shared_ptr<OnboardingTimer> timer;
  ContinuousNow now = [] { return ContinuousClock::now(); };
  // The booted simulators' count, or the failure; `done` may run on any thread.
  std::function<void(std::function<void(std::size_t count, std::exception_ptr error)> done)> countSimulators;
  // HostRuntime::ensurePairingCode().
  std::function<void()> ensurePairingCode;
  // The QR image of a link; an empty image when it cannot be made.
  std::function<QImage(const QString& text)> renderQRCode;
  // Opens a window by id with the application made regular and activated.
  std::function<void(std::string_view id)> openWindow;
  std::function<void(std::string_view id)> dismissWindow;
  // The owner's explicit quit (the expected-exit marker, then terminate).
  std::function<void()> quit;
};

// The two permission polls: a quick check every 0.5 s and a verification
// every second, each calling at once when started. stop() (or the owner
// going away) ends both.
class ScreenRecordingPolls {
 public:
  ScreenRecordingPolls(const OnboardingServices& services, QObject& context, std::function<void()> changed);
  void start();
  void stop();
  const ScreenRecordingWatch& watch() const { return watch_; }

 private:
  void quickCheck(unsigned generation);
  void verify(unsigned generation);

  const OnboardingServices& services_;
  QObject& context_;
  std::function<void()> changed_;
  MainThreadPost main_;
  ScreenRecordingWatch watch_;
  unsigned generation_ = 0;
  bool running_ = false;
};

class OnboardingViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  // The stored progress names complete: the window shows nothing and hands over.
  Q_PROPERTY(bool complete READ complete NOTIFY stepChanged)
  // 0 welcome, 1 Screen Recording, 2 pairing.
  Q_PROPERTY(int step READ step NOTIFY stepChanged)
  Q_PROPERTY(QString caption READ caption NOTIFY stepChanged)
  // Welcome: three lines (Xcode, simulators, network).
  Q_PROPERTY(QList<tessaran::OnboardingStatusValue> welcomeItems READ welcomeItems NOTIFY welcomeChanged)
  // Screen Recording step.
  Q_PROPERTY(QString screenRecordingLabel READ screenRecordingLabel NOTIFY screenRecordingChanged)
  Q_PROPERTY(QString screenRecordingTone READ screenRecordingTone NOTIFY screenRecordingChanged)
  Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY screenRecordingChanged)
  Q_PROPERTY(int primaryMinimumWidth READ primaryMinimumWidth NOTIFY screenRecordingChanged)
  Q_PROPERTY(bool isOpening READ isOpening NOTIFY screenRecordingChanged)
  Q_PROPERTY(QString lastErrorMessage READ lastErrorMessage NOTIFY screenRecordingChanged)
  Q_PROPERTY(bool showsLastResort READ showsLastResort NOTIFY screenRecordingChanged)
  // Pairing step.
  Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY pairingChanged)
  Q_PROPERTY(QString pairingLabel READ pairingLabel NOTIFY pairingChanged)
  Q_PROPERTY(QString pairingTone READ pairingTone NOTIFY pairingChanged)
  Q_PROPERTY(bool canContinuePairing READ canContinuePairing NOTIFY pairingChanged)
  Q_PROPERTY(bool hasQRImage READ hasQRImage NOTIFY pairingChanged)
  // Changes with every new QR image, for the image provider's address.
  Q_PROPERTY(int qrRevision READ qrRevision NOTIFY pairingChanged)

 public:
  explicit OnboardingViewModel(OnboardingServices services, QObject* parent = nullptr);

  // The runtime's latest snapshot.
  void setSnapshot(const HostRuntimeValues::Snapshot& snapshot);

  bool complete() const;
  int step() const { return static_cast<int>(step_); }
  QString caption() const;
  QList<OnboardingStatusValue> welcomeItems() const;
  QString screenRecordingLabel() const;
  QString screenRecordingTone() const;
  QString primaryLabel() const;
  int primaryMinimumWidth() const;
  bool isOpening() const { return isOpening_; }
  QString lastErrorMessage() const { return lastErrorMessage_; }
  bool showsLastResort() const;
  QString pairingCode() const;
  QString pairingLabel() const;
  QString pairingTone() const;
  bool canContinuePairing() const { return pairedClientCount_ > 0; }
  bool hasQRImage() const { return !qrImage_.isNull(); }
  int qrRevision() const { return qrRevision_; }
  QImage qrImage() const { return qrImage_; }
  HostPermissionStatus screenRecording() const { return polls_.watch().status(); }

  // The window's root came on screen / went away.
  Q_INVOKABLE void windowShown();
  Q_INVOKABLE void windowHidden();
  Q_INVOKABLE void continueWelcome();
  // The Screen Recording step's primary button: Continue, Open System Settings or Quit.
  Q_INVOKABLE void pressScreenRecordingPrimary();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void continuePairing();
  Q_INVOKABLE void skipPairing();
  // Return: the shown step's default button, when it is enabled.
  Q_INVOKABLE void pressDefault();

 Q_SIGNALS:
  void stepChanged();
  void welcomeChanged();
  void screenRecordingChanged();
  void pairingChanged();

 private:
  void progressStored();
  void enterStep(OnboardingStep step);
  void advance(OnboardingProgress target);
  void markComplete();
  void handOver(std::chrono::milliseconds dismissDelay);
  void openSystemSettings();
  void tick(unsigned generation);
  void refreshQRImage();

  OnboardingServices services_;
  Log log_{"onboarding"};
  MainThreadPost main_;
  ScreenRecordingPolls polls_;
  StoredSettingsWatch watch_;
  bool shown_ = false;
  unsigned stepGeneration_ = 0;
  std::string rawProgress_;
  OnboardingStep step_ = OnboardingStep::welcome;
  HostRuntimeValues::Snapshot snapshot_;
  long long pairedClientCount_ = 0;
  // Welcome.
  bool didResolveSimulators_ = false;
  std::size_t simulatorCount_ = 0;
  // Screen Recording step.
  std::optional<ContinuousClock::time_point> didOpenSettingsAt_;
  ContinuousClock::time_point now_;
  bool isOpening_ = false;
  QString lastErrorMessage_;
  // Pairing.
  QString qrText_;
  QImage qrImage_;
  int qrRevision_ = 0;
  PropertyGroups groups_{*this,
                         {&OnboardingViewModel::stepChanged, &OnboardingViewModel::welcomeChanged,
                          &OnboardingViewModel::screenRecordingChanged, &OnboardingViewModel::pairingChanged}};
};

// The main window's watch over Screen Recording once onboarding is done.
class ReengageScreenRecordingPresenter : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ReengageScreenRecordingModel)
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(bool isPresenting READ isPresenting NOTIFY presentingChanged)

 public:
  explicit ReengageScreenRecordingPresenter(OnboardingServices services, QObject* parent = nullptr);

  bool isPresenting() const { return isPresenting_; }
  bool hasObservedAllowed() const { return polls_.watch().hasObservedAllowed(); }

  // The main window's content came on screen / went away.
  Q_INVOKABLE void contentShown();
  Q_INVOKABLE void contentHidden();
  // The main window became active.
  Q_INVOKABLE void sceneActivated();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void quit();

 Q_SIGNALS:
  void presentingChanged();

 private:
  void evaluate();

  OnboardingServices services_;
  Log log_{"onboarding"};
  ScreenRecordingPolls polls_;
  StoredSettingsWatch watch_;
  std::string rawProgress_;
  bool isPresenting_ = false;
  PropertyGroups groups_{*this, {&ReengageScreenRecordingPresenter::presentingChanged}};
};

// "image://onboarding-qr/<revision>": the pairing step's QR image. The
// engine owns the provider; the model may go first (an empty image then).
class OnboardingQRImageProvider final : public QQuickImageProvider {
 public:
  explicit OnboardingQRImageProvider(OnboardingViewModel& model);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  QPointer<OnboardingViewModel> model_;
};

}  // namespace tessaran
