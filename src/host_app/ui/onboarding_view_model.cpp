/*
 * Drives the first-run window and the main window's Screen Recording re-prompt. Commands on the
 * onboarding model don't change the step themselves: they write the stored progress, the settings
 * watch reports the change, and progressStored() then enters the new step or hands over to the
 * main window. Permission calls run in the background and post their answers to the main thread,
 * where a generation number decides whether an answer still counts. State changes end in
 * groups_.settle(), which serves the properties QML reads. The re-prompt combines the same polls
 * with the stored progress to decide whether its sheet shows.
 */
#include "host_app/ui/onboarding_view_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include "base/raw_enum.h"
#include "host_app/connect_links.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

class QtOnboardingTimer final : public OnboardingTimer {
 public:
  // Precise, because a coarse Qt timer may be off by about 5 percent, which is 25 ms on the 500 ms
  // quick check.
  void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(action));
  }
};

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

OnboardingStatusValue statusValue(const OnboardingStatusItem& item) {
  return {.label = qs(item.label), .tone = qs(toneName(item.tone))};
}

}  // namespace

std::shared_ptr<OnboardingTimer> qtOnboardingTimer() { return std::make_shared<QtOnboardingTimer>(); }

// --- polls ------------------------------------------------------------------

ScreenRecordingPolls::ScreenRecordingPolls(const OnboardingServices& services, QObject& context,
                                           std::function<void()> changed)
    : services_(services), context_(context), changed_(std::move(changed)) {}

// A second start() while running does nothing, so there is one chain of each poll. The watch
// begins anew, so an allowed verified in an earlier run no longer counts as observed.
void ScreenRecordingPolls::start() {
  if (running_) return;
  running_ = true;
  watch_ = ScreenRecordingWatch();
  const unsigned generation = ++generation_;
  quickCheck(generation);
  verify(generation);
}

// A check already running in the background is not interrupted; the new generation makes its
// answer stale. The watch keeps its last status for readers until the next start().
void ScreenRecordingPolls::stop() {
  running_ = false;
  ++generation_;
}

void ScreenRecordingPolls::quickCheck(unsigned generation) {
  if (generation != generation_) return;
  // The background part uses its own copies of the check and the post handle. Members are touched
  // after the post, on the main thread, so they need no lock.
  services_.runInBackground([this, generation, check = services_.permissions.screenRecordingStatus,
                             main = main_.handle()] {
    const HostPermissionStatus status = check();
    main.post([this, generation, status] {
      // Tested again because stop() may have run during the check. With stop() and start() in
      // between, the generation goes from 1 to 3, and the answer for 1 neither changes the new
      // watch nor schedules another check.
      if (generation != generation_) return;
      if (watch_.applyQuickCheck(status)) changed_();
      // The next check is scheduled when this one has answered, so slow checks cannot pile up. A
      // check that takes 200 ms gives a round of about 700 ms.
      services_.timer->after(kQuickCheckInterval, &context_, [this, generation] { quickCheck(generation); });
    });
  });
}

void ScreenRecordingPolls::verify(unsigned generation) {
  if (generation != generation_) return;
  services_.runInBackground([this, generation, check = services_.permissions.verifyScreenRecording,
                             main = main_.handle()] {
    const HostPermissionStatus status = check();
    main.post([this, generation, status] {
      if (generation != generation_) return;
      const bool observedBefore = watch_.hasObservedAllowed();
      // The status alone would miss one case: a quick check has already raised it to allowed, and
      // the verification then confirms it. The status stays the same, but hasObservedAllowed()
      // turns true.
      if (watch_.applyVerification(status) || observedBefore != watch_.hasObservedAllowed()) changed_();
      services_.timer->after(std::chrono::duration_cast<std::chrono::milliseconds>(kVerificationInterval), &context_,
                             [this, generation] { verify(generation); });
    });
  });
}

// --- onboarding window ------------------------------------------------------

OnboardingViewModel::OnboardingViewModel(OnboardingServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      polls_(services_, *this, [this] { groups_.settle(); }),
      watch_(services_.defaults, services_.watchedFiles),
      snapshot_(initialMenuBarSnapshot("Tessaran Host")),
      now_(services_.now()) {
  // Sets the starting step without entering it; the step's own work waits for windowShown().
  rawProgress_ = storedOnboardingProgressText(*services_.defaults);
  step_ = onboardingStep(readOnboardingProgress(rawProgress_));
  // A write from anywhere (the pairing step, the developer pane, another
  // window, another process) moves the flow.
  connect(&watch_, &StoredSettingsWatch::changed, this, [this] { progressStored(); });
  groups_.track();
}

// May come while the window is hidden. The count and QR image are updated before settle(), so the
// pairing properties are settled on matching values.
void OnboardingViewModel::setSnapshot(const HostRuntimeValues::Snapshot& snapshot) {
  snapshot_ = snapshot;
  pairedClientCount_ = static_cast<long long>(snapshot_.pairedClients.size());
  refreshQRImage();
  groups_.settle();
}

bool OnboardingViewModel::complete() const { return rawProgress_ == rawValue(OnboardingProgress::complete); }

QString OnboardingViewModel::caption() const { return qs(stepCaption(step_)); }

QList<OnboardingStatusValue> OnboardingViewModel::welcomeItems() const {
  return {statusValue(welcomeXcodeItem(snapshot_)),
          statusValue(welcomeSimulatorItem(didResolveSimulators_, simulatorCount_)),
          statusValue(welcomeNetworkItem(snapshot_))};
}

QString OnboardingViewModel::screenRecordingLabel() const {
  return qs(screenRecordingStatusItem(screenRecording(), didOpenSettingsAt_.has_value()).label);
}
QString OnboardingViewModel::screenRecordingTone() const {
  return qs(toneName(screenRecordingStatusItem(screenRecording(), didOpenSettingsAt_.has_value()).tone));
}
QString OnboardingViewModel::primaryLabel() const {
  return qs(tessaran::primaryLabel(screenRecordingPrimary(screenRecording())));
}
int OnboardingViewModel::primaryMinimumWidth() const {
  return tessaran::primaryMinimumWidth(screenRecordingPrimary(screenRecording()));
}
// Compares against the stored now_, not the live clock, so the answer changes when tick() moves
// now_ on. If Settings opened 10.4 s into the step, the tick near 40 s sees 29.6 s and answers
// false; the one near 41 s sees 30.6 s and answers true.
bool OnboardingViewModel::showsLastResort() const {
  return tessaran::showsLastResort(screenRecording(), didOpenSettingsAt_, now_);
}

QString OnboardingViewModel::pairingCode() const { return qs(displayedPairingCode(snapshot_)); }
QString OnboardingViewModel::pairingLabel() const { return qs(pairingStatusItem(pairedClientCount_, snapshot_).label); }
QString OnboardingViewModel::pairingTone() const {
  return qs(toneName(pairingStatusItem(pairedClientCount_, snapshot_).tone));
}

// Repeated calls are ignored until windowHidden(). When the progress is already complete no step
// is entered, so no simulator count or pairing code is requested.
void OnboardingViewModel::windowShown() {
  if (shown_) return;
  shown_ = true;
  pairedClientCount_ = static_cast<long long>(snapshot_.pairedClients.size());
  polls_.start();
  if (complete()) {
    log_.info("onboarding window opened but progress is .complete \u2014 routing to workspace");
    handOver(kAlreadyCompleteDismissDelay);
    return;
  }
  enterStep(step_);
}

void OnboardingViewModel::windowHidden() {
  shown_ = false;
  polls_.stop();
  // Turns away late answers from the simulator count and the settings call, and ends the tick
  // chain.
  ++stepGeneration_;
}

void OnboardingViewModel::progressStored() {
  const std::string raw = storedOnboardingProgressText(*services_.defaults);
  // A signal that leaves the text unchanged stops here, so one change to complete causes one
  // hand-over.
  if (raw == rawProgress_) return;
  rawProgress_ = raw;
  const OnboardingStep step = onboardingStep(readOnboardingProgress(rawProgress_));
  // While hidden, the step is just recorded and windowShown() enters it later. With complete
  // stored, the step's work is skipped because the window is about to go.
  if (step != step_ && shown_ && !complete()) {
    enterStep(step);
  } else {
    step_ = step;
  }
  groups_.settle();
  if (shown_ && complete()) {
    log_.info("host onboarding complete \u2014 opening workspace");
    handOver(kHandOverDismissDelay);
  }
}

// A step's state starts afresh each time it is shown.
void OnboardingViewModel::enterStep(OnboardingStep step) {
  const unsigned generation = ++stepGeneration_;
  step_ = step;
  switch (step) {
    case OnboardingStep::welcome:
      didResolveSimulators_ = false;
      simulatorCount_ = 0;
      if (services_.countSimulators) {
        // The answer may arrive on any thread, so it is posted to the main one before the
        // generation or any member is read.
        services_.countSimulators([main = main_.handle(), this, generation](std::size_t count, std::exception_ptr error) {
          main.post([this, generation, count, error] {
            if (generation != stepGeneration_) return;
            if (error) log_.warning(std::string(kInventoryWarningPrefix) + inventoryErrorDescription(error));
            // A failure still counts as resolved, with zero simulators; otherwise the line would
            // go on saying that it is counting.
            simulatorCount_ = error ? 0 : count;
            didResolveSimulators_ = true;
            groups_.settle();
          });
        });
      }
      break;
    case OnboardingStep::screenRecording:
      didOpenSettingsAt_.reset();
      isOpening_ = false;
      lastErrorMessage_.clear();
      now_ = services_.now();
      // Each entry starts its own chain under a new generation, so returning to the step does not
      // leave two chains running.
      services_.timer->after(std::chrono::seconds(1), this, [this, generation] { tick(generation); });
      break;
    case OnboardingStep::ready:
      if (services_.ensurePairingCode) services_.ensurePairingCode();
      break;
  }
  groups_.settle();
}

void OnboardingViewModel::tick(unsigned generation) {
  if (generation != stepGeneration_) return;
  now_ = services_.now();
  groups_.settle();
  services_.timer->after(std::chrono::seconds(1), this, [this, generation] { tick(generation); });
}

void OnboardingViewModel::advance(OnboardingProgress target) {
  // Drops a repeated press: with welcomed already stored, a second continueWelcome() aims at
  // welcomed again, which is not ahead.
  if (!advancesTo(readOnboardingProgress(rawProgress_), target)) return;
  writeOnboardingProgress(*services_.defaults, target, log_);
}

void OnboardingViewModel::markComplete() {
  writeOnboardingProgress(*services_.defaults, OnboardingProgress::complete, log_);
}

// The main window is asked for at once and the onboarding window goes after the delay: 150 ms
// after finishing, 16 ms when progress was complete on opening.
void OnboardingViewModel::handOver(std::chrono::milliseconds dismissDelay) {
  if (services_.openWindow) services_.openWindow(kMainWindowID);
  // The timer, not this object, carries the dismissal: the window may be
  // closed (and this model's window with it) before it fires.
  services_.timer->after(dismissDelay, QCoreApplication::instance(), [dismiss = services_.dismissWindow] {
    if (dismiss) dismiss(kOnboardingWindowID);
  });
}

void OnboardingViewModel::continueWelcome() { advance(OnboardingProgress::welcomed); }

void OnboardingViewModel::pressScreenRecordingPrimary() {
  switch (screenRecordingPrimary(screenRecording())) {
    case ScreenRecordingPrimary::continueOnward: advance(OnboardingProgress::screenRecordingRequested); break;
    case ScreenRecordingPrimary::quit: quit(); break;
    case ScreenRecordingPrimary::openSettings: openSystemSettings(); break;
  }
}

void OnboardingViewModel::openSystemSettings() {
  // One request at a time. The flag is cleared by the answer, or by entering the step again if the
  // answer has become stale.
  if (isOpening_) return;
  isOpening_ = true;
  groups_.settle();
  const unsigned generation = stepGeneration_;
  services_.runInBackground([open = services_.permissions.openSystemSettings, main = main_.handle(), this, generation] {
    const bool opened = open(HostSystemSettingsPane::screenRecording);
    main.post([this, generation, opened] {
      // Logged before the generation test, so the outcome is recorded even when the step has been
      // left.
      log_.info(std::string("host onboarding open system settings opened=") + (opened ? "true" : "false"));
      if (generation != stepGeneration_) return;
      if (opened) {
        didOpenSettingsAt_ = services_.now();
        // Moves now_ up to the opening time, so the 30 s wait starts from zero. Opening Settings
        // again restarts the wait; a failed attempt leaves an earlier opening time in place.
        now_ = *didOpenSettingsAt_;
        lastErrorMessage_.clear();
      } else {
        lastErrorMessage_ = qs(kOpenSettingsFailedMessage);
      }
      isOpening_ = false;
      groups_.settle();
    });
  });
}

void OnboardingViewModel::quit() {
  if (services_.quit) services_.quit();
}

// Needs at least one paired client, whereas skipPairing() completes without one.
void OnboardingViewModel::continuePairing() {
  if (canContinuePairing()) markComplete();
}

void OnboardingViewModel::skipPairing() { markComplete(); }

// Return can arrive without a button being pressed, so the conditions that disable the buttons are
// tested here too.
void OnboardingViewModel::pressDefault() {
  if (!shown_ || complete()) return;
  switch (step_) {
    case OnboardingStep::welcome: continueWelcome(); break;
    case OnboardingStep::screenRecording:
      if (!isOpening_) pressScreenRecordingPrimary();
      break;
    case OnboardingStep::ready: continuePairing(); break;
  }
}

// Rendering only when the link changed: the same text gives the same image.
void OnboardingViewModel::refreshQRImage() {
  const auto link = pairingQRCodeURL(snapshot_);
  const QString text = link ? QString::fromStdString(*link) : QString();
  // With no link from the start, both texts are empty and the revision stays 0. A link that later
  // disappears clears the image and still raises the revision.
  if (text == qrText_) return;
  qrText_ = text;
  qrImage_ = text.isEmpty() || !services_.renderQRCode ? QImage() : services_.renderQRCode(text);
  ++qrRevision_;
}

OnboardingQRImageProvider::OnboardingQRImageProvider(OnboardingViewModel& model)
    : QQuickImageProvider(QQuickImageProvider::Image), model_(&model) {}

// The id is ignored: the revision in the address just makes QML ask again, and the model's current
// image is returned at its own size.
QImage OnboardingQRImageProvider::requestImage(const QString&, QSize* size, const QSize&) {
  // Asked on the main thread (the QML Image is not asynchronous).
  QImage image = model_.isNull() ? QImage() : model_->qrImage();
  if (size != nullptr) *size = image.size();
  return image;
}

// --- re-prompt --------------------------------------------------------------

ReengageScreenRecordingPresenter::ReengageScreenRecordingPresenter(OnboardingServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      polls_(services_, *this, [this] { evaluate(); }),
      watch_(services_.defaults, services_.watchedFiles) {
  rawProgress_ = storedOnboardingProgressText(*services_.defaults);
  connect(&watch_, &StoredSettingsWatch::changed, this, [this] {
    const std::string raw = storedOnboardingProgressText(*services_.defaults);
    if (raw == rawProgress_) return;
    rawProgress_ = raw;
    evaluate();
  });
  groups_.track();
}

// Polling starts with a fresh watch, so the sheet needs a newly verified allowed, followed by a
// loss, before it can appear.
void ReengageScreenRecordingPresenter::contentShown() { polls_.start(); }

void ReengageScreenRecordingPresenter::contentHidden() {
  polls_.stop();
  if (isPresenting_) {
    isPresenting_ = false;
    groups_.settle();
  }
}

void ReengageScreenRecordingPresenter::sceneActivated() { evaluate(); }

// With complete stored, a verified allowed followed by notAllowed shows the sheet, and a return to
// allowed hides it. Calls that change nothing return early, so polls and window activation can
// call this freely.
void ReengageScreenRecordingPresenter::evaluate() {
  const bool wanted = wantsReengageSheet(rawProgress_, polls_.watch().hasObservedAllowed(), polls_.watch().status());
  if (wanted == isPresenting_) return;
  // Hidden because onboarding is no longer complete: the owner's own doing, not logged.
  const bool complete = rawProgress_ == rawValue(OnboardingProgress::complete);
  if (complete && polls_.watch().hasObservedAllowed()) {
    log_.info(std::string("screen-recording re-engagement sheet ") + (isPresenting_ ? "true" : "false") + " -> " +
              (wanted ? "true" : "false"));
  }
  isPresenting_ = wanted;
  groups_.settle();
}

void ReengageScreenRecordingPresenter::openSettings() {
  // Captures just the client function, so the call does not depend on this object staying alive.
  // The result is not used; a changed permission is noticed by the polls.
  services_.runInBackground([open = services_.permissions.openSystemSettings] {
    open(HostSystemSettingsPane::screenRecording);
  });
}

void ReengageScreenRecordingPresenter::quit() {
  if (services_.quit) services_.quit();
}

}  // namespace tessaran
