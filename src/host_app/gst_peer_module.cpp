#include "host_app/gst_peer_module.h"

#include <gmodule.h>

#include <mutex>
#include <system_error>

#include "base/dynamic_library/dynamic_library.h"
#include "host_app/truncated_message.h"
#include "logging/log.h"

namespace tessaran {
namespace {

const Log& moduleLog() {
  static const Log log("webrtc-gst-module");
  return log;
}

// What a stream gets when the peer layer could not be loaded: a factory that
// makes no peer, so the session fails where it fails for any peer that cannot
// be made.
class NoVideoSource final : public RtcVideoSource {
 public:
  void adaptOutputFormat(std::int32_t, std::int32_t, std::int32_t) override {}
  void captureFrame(const RtcVideoFrame&) override {}
  bool isSending() const override { return false; }
  std::int64_t framesDropped() const override { return 0; }
};

class NoPeerFactory final : public RtcPeerFactory {
 public:
  std::vector<RtcVideoCodecInfo> defaultEncoderCodecs() const override { return {}; }
  std::vector<RtcCodecCapability> senderVideoCapabilities() const override { return {}; }
  std::vector<RtcCodecCapability> receiverVideoCapabilities() const override { return {}; }
  std::optional<RtcIceServer> makeIceServer(const RtcIceServer&) const override { return std::nullopt; }
  std::shared_ptr<RtcVideoSource> videoSource() override { return std::make_shared<NoVideoSource>(); }
  std::shared_ptr<RtcVideoTrack> videoTrack(std::shared_ptr<RtcVideoSource>, std::string) override { return nullptr; }
  std::shared_ptr<RtcPeer> createPeer(const RtcPeerConfiguration&, const RtcMediaConstraints&, RtcPeer::Events,
                                      asio::any_io_executor) override {
    return nullptr;
  }
};

// GModule, opened with the peer layer rather than at exec: GLib, GModule and
// PCRE2 are mapped then by a start that needs them (the module's GStreamer
// needs them all), not by every start before its port opens.
struct GModuleLibrary {
  decltype(&::g_module_open) open = nullptr;
  decltype(&::g_module_symbol) symbol = nullptr;
  decltype(&::g_module_make_resident) make_resident = nullptr;
  decltype(&::g_module_error) error = nullptr;
};

const GModuleLibrary* gmoduleLibrary() {
  return openedOnce<GModuleLibrary>("libgmodule-2.0.so.0", [](const DynamicLibrary& library, GModuleLibrary& gmodule) {
    return library.resolve("g_module_open", gmodule.open) && library.resolve("g_module_symbol", gmodule.symbol) &&
           library.resolve("g_module_make_resident", gmodule.make_resident) &&
           library.resolve("g_module_error", gmodule.error);
  });
}

}  // namespace

std::filesystem::path gstRtcPeerModulePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without the program's own path the name alone would go through the
  // loader's search path: a path that cannot exist instead.
  if (error) return std::filesystem::path("/nonexistent") / kGstRtcPeerModuleFile;
  return program.parent_path() / kGstRtcPeerModuleFile;
}

struct GstRtcPeerModule::State {
  std::filesystem::path path;
  std::once_flag once;
  // Set once, by the one call of open(); read after the once flag.
  GstRtcPeerModuleEntry entry = nullptr;

  void open() {
    // Through GModule rather than dlopen, so that GModule's lock is taken
    // before the loader's, in the order every other GModule user takes them:
    // libsoup, which the module pulls in, calls g_module_open from its
    // constructor, which runs under the loader's lock. Loaded with dlopen, the
    // desktop app hung at start whenever GIO loaded its settings backend (a
    // g_module_open waiting for the loader's lock) at that moment.
    // Opening libgmodule itself holds the loader's lock without ever wanting
    // GModule's (GLib's constructors open no module), so no order is reversed.
    // Never closed: GStreamer's types and threads live until the process ends.
    const GModuleLibrary* gmodule = gmoduleLibrary();
    const char* failure = nullptr;
    if (!gmodule) {
      failure = "libgmodule-2.0.so.0 cannot be opened";
    } else if (GModule* module = gmodule->open(path.c_str(), G_MODULE_BIND_LOCAL); !module) {
      failure = gmodule->error();
    } else if (gpointer found = nullptr; gmodule->symbol(module, kGstRtcPeerModuleEntry, &found) && found) {
      gmodule->make_resident(module);
      entry = reinterpret_cast<GstRtcPeerModuleEntry>(found);
    } else {
      failure = gmodule->error();
    }
    if (entry) {
      moduleLog().info("loaded the WebRTC peer layer", LogMetadata{{"path", path.string()}});
      return;
    }
    moduleLog().error("cannot load the WebRTC peer layer; streams cannot start",
                      LogMetadata{{"path", path.string()}, {"detail", truncatedMessage(failure ? failure : "")}});
  }

  void openOnce() {
    std::call_once(once, [this] { open(); });
  }
};

GstRtcPeerModule::GstRtcPeerModule(std::filesystem::path path) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
}

void GstRtcPeerModule::preload() const { state_->openOnce(); }

RtcPeerFactoryMaker GstRtcPeerModule::peerFactory(GstRtcPeerOptions options) const {
  return [state = state_, options](std::shared_ptr<IVideoEncoderFactory> encoders) -> std::shared_ptr<RtcPeerFactory> {
    state->openOnce();
    if (!state->entry) return std::make_shared<NoPeerFactory>();
    RtcPeerFactoryMaker made;
    state->entry(options, made);
    return made(std::move(encoders));
  };
}

}  // namespace tessaran
