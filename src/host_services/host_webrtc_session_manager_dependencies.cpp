/*
 * Builds the capture sessions a stream can run on and takes the logind inhibitor that keeps the
 * host awake. The factory holds one set of executors and options and passes them to the sessions
 * it makes. Window, polling and screenshot captures are wrapped in an adapter that gives them the
 * same awaitable setters, while the framebuffer capture is returned unwrapped. The activity
 * provider asks logind over the system bus and puts the descriptor it gets into a token, whose
 * destruction ends the inhibition.
 */
#include "host_services/host_webrtc_session_manager_capture_factory.h"

#include <unistd.h>

#include <fcntl.h>

#include "base/async/strand_actor.h"
#include "host_core/host_polling_window_capture_session.h"
#include "platform/system_log/systemd_library.h"

namespace tessaran {

namespace {

// A window-based or screenshot capture with its live setters; the setters that
// the session offers only synchronously run on the capture strand.
template <class Session>
class LiveCapture final : public HostCaptureSession, public HostStreamCaptureLiveSettings {
 public:
  // The strand must be the one the session itself runs on; the factory passes the strand of the
  // same executors for both.
  LiveCapture(std::shared_ptr<Session> session, Strand strand) : session_(std::move(session)), strand_(std::move(strand)) {}

  asio::awaitable<void> start() override { return session_->start(); }
  asio::awaitable<void> stop() override { return session_->stop(); }

  asio::awaitable<void> setFps(int fps) override {
    // Only the window session has an awaitable setFps. The other two have a plain setter, which
    // must run on the capture strand, and if constexpr keeps the branch that does not fit the
    // session type from being compiled.
    if constexpr (std::is_same_v<Session, HostWindowCaptureSession>) {
      return session_->setFps(fps);
    } else {
      // The lambda holds its own reference, so the session outlives the hop even if this wrapper
      // is destroyed meanwhile.
      return runOnStrand(strand_, [session = session_, fps] { session->setFps(fps); });
    }
  }

  asio::awaitable<void> setMaxDimension(std::optional<std::int64_t> maxDimension) override {
    // The split differs from setFps: here the screenshot session is the one with the plain setter,
    // and the polling session's is awaitable.
    if constexpr (std::is_same_v<Session, HostSimctlScreenshotCaptureSession>) {
      return runOnStrand(strand_, [session = session_, maxDimension] { session->setMaxDimension(maxDimension); });
    } else {
      return session_->setMaxDimension(maxDimension);
    }
  }

 private:
  std::shared_ptr<Session> session_;
  Strand strand_;
};

class HostCaptureSessionFactory final : public HostStreamCaptureFactory {
 public:
  HostCaptureSessionFactory(HostCaptureExecutors executors, HostStreamCaptureFactoryOptions options)
      : executors_(std::move(executors)), options_(std::move(options)) {}

  bool iosurfaceFrameworksAvailable() override {
    return HostIOSurfaceCaptureSession::frameworksAvailable(options_.iosurface.preflight);
  }

  std::shared_ptr<HostCaptureSession> makeIOSurface(std::string udid, HostStreamCaptureSettings settings,
                                                    HostIOSurfaceFrameHandler onFrame) override {
    // Queue depth, aspect ratio and developerDir are not passed on. The result is not a
    // LiveCapture, so a cast to HostStreamCaptureLiveSettings must not be expected to work for it.
    return HostIOSurfaceCaptureSession::make(executors_, std::move(udid),
                                             {.fps = settings.fps, .maxDimension = settings.maxDimension},
                                             std::move(onFrame), options_.iosurface);
  }

  std::shared_ptr<HostCaptureSession> makeWindow(std::uint32_t windowID, HostStreamCaptureSettings settings,
                                                 std::shared_ptr<TelemetryEngine> telemetry,
                                                 HostFrameHandler onFrame) override {
    HostWindowCaptureSession::Configuration configuration{.fps = settings.fps,
                                                          .maxDimension = settings.maxDimension,
                                                          .queueDepth = settings.queueDepth,
                                                          .contentAspectRatio = settings.contentAspectRatio};
    auto session = HostWindowCaptureSession::make(executors_, windowID, configuration, std::move(telemetry),
                                                  std::move(onFrame), display());
    return std::make_shared<LiveCapture<HostWindowCaptureSession>>(std::move(session), executors_.strand);
  }

  std::shared_ptr<HostCaptureSession> makeWindowPolling(std::uint32_t windowID, HostStreamCaptureSettings settings,
                                                        HostFrameHandler onFrame) override {
    HostPollingWindowCaptureSession::Configuration configuration{
        .fps = settings.fps, .maxDimension = settings.maxDimension, .contentAspectRatio = settings.contentAspectRatio};
    auto session = HostPollingWindowCaptureSession::make(executors_, windowID, configuration, std::move(onFrame), display());
    return std::make_shared<LiveCapture<HostPollingWindowCaptureSession>>(std::move(session), executors_.strand);
  }

  std::shared_ptr<HostCaptureSession> makeSimctlScreenshot(std::string udid, HostStreamCaptureSettings settings,
                                                           HostFrameHandler onFrame) override {
    HostSimctlScreenshotCaptureSession::Configuration configuration{
        .fps = settings.fps, .maxDimension = settings.maxDimension, .developerDir = settings.developerDir};
    auto session = HostSimctlScreenshotCaptureSession::make(executors_, std::move(udid), std::move(configuration),
                                                            std::move(onFrame), options_.simctlScreenshot);
    return std::make_shared<LiveCapture<HostSimctlScreenshotCaptureSession>>(std::move(session), executors_.strand);
  }

 private:
  // A display given in the options wins. Otherwise the environment is read again for each window
  // or polling capture, not once when the factory is made.
  ScreenCaptureDisplay display() const { return options_.display ? *options_.display : ScreenCaptureDisplay::fromEnvironment(); }

  HostCaptureExecutors executors_;
  HostStreamCaptureFactoryOptions options_;
};

// The inhibitor's descriptor: logind keeps the inhibition while it is open.
class LogindInhibitor final : public StreamingActivityToken {
 public:
  // Takes ownership of the descriptor. A value of -1 makes a token that holds nothing and closes
  // nothing.
  explicit LogindInhibitor(int descriptor) : descriptor_(descriptor) {}
  ~LogindInhibitor() override {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  // A copy would close the same number twice, and by the second time that number could belong to
  // another open file.
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

 private:
  int descriptor_;
};

class LogindStreamingActivityProvider final : public StreamingActivityProvider {
 public:
  // The token is never null, so a caller cannot tell from the pointer whether the inhibition was
  // granted.
  std::unique_ptr<StreamingActivityToken> begin(const std::string& reason) override {
    return std::make_unique<LogindInhibitor>(inhibit(reason));
  }

 private:
  // The inhibitor's descriptor, or -1 without logind or when it refuses.
  static int inhibit(const std::string& reason) {
    const SystemdLibrary* systemd = systemdLibrary();
    if (!systemd) return -1;
    sd_bus* bus = nullptr;
    if (systemd->bus_open_system(&bus) < 0) return -1;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Stays null when the call fails; the unref below accepts null, so success and failure share
    // one cleanup path.
    sd_bus_message* reply = nullptr;
    int descriptor = -1;
    if (systemd->bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "idle:sleep", "Tessaran", reason.c_str(), "block") >= 0) {
      int received = -1;
      // The reply owns the descriptor it carries; keep a copy of our own.
      if (systemd->bus_message_read(reply, "h", &received) >= 0 && received >= 0) {
        // Picks the lowest free descriptor from 3 up, so the copy never lands on standard input,
        // output or error. Close-on-exec matters because a child process that inherited the copy
        // would keep the inhibition alive after the token is gone. If the duplication fails, the
        // result is -1.
        descriptor = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
      }
    }
    systemd->bus_error_free(&error);
    // Must come after the duplication, since releasing the reply closes the descriptor inside it.
    systemd->bus_message_unref(reply);
    // The bus connection can go now: the inhibition depends on the duplicated descriptor, not on
    // the connection that asked for it.
    systemd->bus_flush_close_unref(bus);
    return descriptor;
  }
};

}  // namespace

std::shared_ptr<HostStreamCaptureFactory> makeHostStreamCaptureFactory(HostCaptureExecutors executors,
                                                                       HostStreamCaptureFactoryOptions options) {
  return std::make_shared<HostCaptureSessionFactory>(std::move(executors), std::move(options));
}

// With default options the display is not set, so window captures take theirs from the
// environment.
std::shared_ptr<HostStreamCaptureFactory> makeHostStreamCaptureFactory(HostCaptureExecutors executors) {
  return makeHostStreamCaptureFactory(std::move(executors), HostStreamCaptureFactoryOptions{});
}

std::shared_ptr<StreamingActivityProvider> makeLogindStreamingActivityProvider() {
  return std::make_shared<LogindStreamingActivityProvider>();
}

}  // namespace tessaran
