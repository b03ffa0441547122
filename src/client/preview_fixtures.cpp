/*
 * Provides fixed sample values for previews, from tokens and hosts up to whole responses. Larger
 * values are built from the smaller accessors, so ids, names and tokens agree between them: a
 * session response carries the udid of the first simulator. Apart from the command
 * acknowledgement, which is made anew on each call, values are built on first use and then shared
 * by const reference. Accessors call one another while their statics are being built, so these
 * calls must never form a cycle: re-entering a static's own initialisation is undefined behaviour.
 */
#include "client/preview_fixtures.h"

#include <chrono>

namespace tessaran {
namespace {

// Function-local statics: built once, safe against concurrent first use.
SimulatorInfo simulatorFor(const SimulatorTargetSummary& target, std::string osVersion,
                           std::optional<SimulatorScreenInfo> screen) {
  // Copies what the target already knows and adds the rest. isAvailable is true even for a target
  // that is shut down, and each simulator gets the same capabilities. The initialisers must stay
  // in the order in which SimulatorInfo declares its members, or this does not compile.
  return SimulatorInfo{.udid = target.udid,
                       .name = target.name,
                       .runtime = target.runtime,
                       .osVersion = std::move(osVersion),
                       .state = target.state,
                       .isAvailable = true,
                       .screen = std::move(screen),
                       .thumbnailURL = std::nullopt,
                       .capabilities = PreviewFixtures::defaultCapabilities()};
}

}  // namespace

const std::string& PreviewFixtures::deviceToken() {
  static const std::string value = "preview-device-token";
  return value;
}

const std::string& PreviewFixtures::sessionID() {
  static const std::string value = "preview-session-id";
  return value;
}

const std::string& PreviewFixtures::lockToken() {
  static const std::string value = "preview-lock-token";
  return value;
}

const std::string& PreviewFixtures::fingerprint() {
  static const std::string value = "sha256/AAAAAAAA";
  return value;
}

const HostRef& PreviewFixtures::hostA() {
  static const HostRef value{.id = "preview-host-a", .displayName = "MacBook Pro \u2013 Office", .host = "macbook-pro.local", .port = 4280};
  return value;
}

const HostRef& PreviewFixtures::hostB() {
  static const HostRef value{.id = "preview-host-b", .displayName = "Mac mini \u2013 Studio", .host = "mac-mini.local", .port = 4280};
  return value;
}

const std::vector<HostRef>& PreviewFixtures::hosts() {
  // The list holds copies, so its elements equal hostA() and hostB() in content but have other
  // addresses.
  static const std::vector<HostRef> value{hostA(), hostB()};
  return value;
}

const SimulatorTargetSummary& PreviewFixtures::iPhoneTarget() {
  static const SimulatorTargetSummary value{.udid = "11111111-1111-1111-1111-111111111111",
                                            .name = "iPhone 17 Pro",
                                            .runtime = "iOS 26.2",
                                            .state = SimulatorState::booted,
                                            .streamable = true,
                                            .orientation = SimulatorOrientation::portrait};
  return value;
}

const SimulatorTargetSummary& PreviewFixtures::iPadTarget() {
  static const SimulatorTargetSummary value{.udid = "22222222-2222-2222-2222-222222222222",
                                            .name = "iPad Pro 13-inch (M4)",
                                            .runtime = "iOS 26.2",
                                            .state = SimulatorState::booted,
                                            .streamable = true,
                                            .orientation = SimulatorOrientation::landscapeLeft};
  return value;
}

const SimulatorTargetSummary& PreviewFixtures::iPhoneSETarget() {
  // The one target that is shut down and not streamable, so lists can show that state. orientation
  // is left out and takes the default of SimulatorTargetSummary.
  static const SimulatorTargetSummary value{.udid = "33333333-3333-3333-3333-333333333333",
                                            .name = "iPhone SE (3rd generation)",
                                            .runtime = "iOS 26.0",
                                            .state = SimulatorState::shutdown,
                                            .streamable = false};
  return value;
}

const std::vector<SimulatorTargetSummary>& PreviewFixtures::targets() {
  // simulators() repeats this order by hand; keep the two in step when adding a target.
  static const std::vector<SimulatorTargetSummary> value{iPhoneTarget(), iPadTarget(), iPhoneSETarget()};
  return value;
}

const SimulatorCapabilitiesInfo& PreviewFixtures::defaultCapabilities() {
  static const SimulatorCapabilitiesInfo value{.framebufferStream = true,
                                               .touchInjection = true,
                                               .multiTouch = "10",
                                               .hardwareButtons = true,
                                               .textInput = true};
  return value;
}

const SimulatorScreenInfo& PreviewFixtures::defaultScreen() {
  // In pixels this is 393 x 3 = 1179 by 852 x 3 = 2556.
  static const SimulatorScreenInfo value{
      .widthPoints = 393, .heightPoints = 852, .scale = 3, .orientation = SimulatorOrientation::portrait};
  return value;
}

// front() needs a list that is not empty, and the iPhone must stay first: the session fixtures
// take their udid from iPhoneTarget(), so reordering the list would make them describe another
// simulator.
const SimulatorInfo& PreviewFixtures::simulator() { return simulators().front(); }

const std::vector<SimulatorInfo>& PreviewFixtures::simulators() {
  // The lambda lets the entries be adjusted before the list becomes const; it runs once, on the
  // first call.
  static const std::vector<SimulatorInfo> value = [] {
    auto iPhone = simulatorFor(iPhoneTarget(), "26.2", defaultScreen());
    // Only the iPhone sets these three fields; the other two simulators keep the defaults of
    // SimulatorInfo.
    iPhone.isLocked = false;
    iPhone.isStreaming = false;
    iPhone.viewerCount = 0;
    // The size is given upright, 1032 wide by 1376 high, although the orientation is
    // landscapeLeft. Code that lays out this screen has to take the orientation into account as
    // well as the two lengths.
    auto iPad = simulatorFor(iPadTarget(), "26.2",
                             SimulatorScreenInfo{.widthPoints = 1032,
                                                 .heightPoints = 1376,
                                                 .scale = 2,
                                                 .orientation = SimulatorOrientation::landscapeLeft});
    // No screen is given, which covers the case of a simulator whose size is not known.
    auto iPhoneSE = simulatorFor(iPhoneSETarget(), "26.0", std::nullopt);
    return std::vector<SimulatorInfo>{iPhone, iPad, iPhoneSE};
  }();
  return value;
}

const HostInfoV1& PreviewFixtures::hostInfo() {
  // Identity comes from hostA(), so this information matches the first entry of hosts().
  static const HostInfoV1 value{.hostId = hostA().id,
                                .name = hostA().displayName,
                                .appVersion = "1.0.15",
                                .os = {.name = "macOS", .version = "26.0"},
                                .xcode = {.path = "/Applications/Xcode.app", .version = "26.0"},
                                .features = {.webrtc = true, .websocketVideo = true, .touchInjection = true}};
  return value;
}

const HostCredentials& PreviewFixtures::credentials() {
  // Token and fingerprint come from the same accessors as in pairResponse(), so the credentials
  // look like the result of that pairing.
  static const HostCredentials value{
      .deviceToken = deviceToken(), .certificateFingerprint = fingerprint(), .scheme = HostEndpoint::Scheme::https};
  return value;
}

const PairResponse& PreviewFixtures::pairResponse() {
  // The lifetime of 86400 seconds is 24 hours. Both protocol versions are 1, so a client that
  // speaks version 1 meets the minimum.
  static const PairResponse value{.deviceToken = deviceToken(),
                                  .serverCertificateFingerprint = fingerprint(),
                                  .expiresInSeconds = 86400,
                                  .protocolVersion = 1,
                                  .minimumSupportedProtocolVersion = 1};
  return value;
}

const SessionCreateResponse& PreviewFixtures::sessionCreateResponse() {
  // signalingUrl becomes "/v1/signaling/preview-session-id", a path without scheme or host.
  // Building it from sessionID() keeps it in line with the sessionId field.
  static const SessionCreateResponse value{.sessionId = sessionID(),
                                           .udid = iPhoneTarget().udid,
                                           .mode = "webrtc",
                                           .signalingUrl = "/v1/signaling/" + sessionID()};
  return value;
}

const SessionUpdateResponse& PreviewFixtures::sessionUpdateResponse() {
  // The bitrate here is in bits per second: 6400000 equals the 6400 kilobits per second that
  // sessionStats() reports.
  static const SessionUpdateResponse value{
      .sessionId = sessionID(), .appliedFps = 60, .appliedMaxDimension = 1170, .appliedMaxBitrateBps = 6400000};
  return value;
}

const SessionStatsResponse& PreviewFixtures::sessionStats() {
  // The timestamp is a constant, so the statistics are the same on every run; a view that shows
  // their age against the current time will still change.
  static const SessionStatsResponse value{
      .sessionId = sessionID(),
      .udid = iPhoneTarget().udid,
      .timestamp = Date(std::chrono::seconds(1'700'000'000)),
      .capture = {.fps = 59.8,
                  .targetFps = 60,
                  .estimatedBitrateKbps = 6400,
                  .droppedFrames = 0,
                  .width = 1170,
                  .height = 2532,
                  .captureMode = "WebRTC"},
      .connection = {.peerConnectionState = "connected",
                     .dataChannelState = "open",
                     .roundTripTimeMs = 32.0,
                     .packetLossPercent = 0.1,
                     .jitterMs = 2.1},
  };
  return value;
}

const ControlLockResponse& PreviewFixtures::lockResponse() {
  // 60000 milliseconds is one minute. The value is a duration, not a point in time, so the shared
  // object does not go stale.
  static const ControlLockResponse value{.token = lockToken(), .expiresInMs = 60000};
  return value;
}

// Returned by value because ts is read from the clock at each call; a shared static would repeat
// the time of its first use.
CommandAck PreviewFixtures::commandAck() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the part below a millisecond: 1.2345 s gives 1234. Two calls within the same
  // millisecond can therefore carry equal ts values, and a clock set back can make a later one
  // smaller.
  return CommandAck{.ts = std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                    .ok = true,
                    .error = std::nullopt,
                    .message = "ok"};
}

const std::vector<DiscoveredHost>& PreviewFixtures::discoveredHosts() {
  static const std::vector<DiscoveredHost> value = [] {
    std::vector<DiscoveredHost> hosts;
    // The qualified name is needed: inside the lambda a plain hosts means the local vector, which
    // is still empty.
    for (const auto& host : PreviewFixtures::hosts()) {
      // These arguments go by position, and several neighbours are strings, so a swapped pair
      // would still compile. The display name is passed twice, first and sixth, and the six
      // optional values after it stay empty.
      hosts.emplace_back(host.displayName, "_tessaran._tcp.", "local.", host.host, host.port, host.displayName,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
    }
    return hosts;
  }();
  return value;
}

const std::vector<std::uint8_t>& PreviewFixtures::thumbnailData() {
  // Callers share this one buffer and must copy it before changing bytes.
  static const std::vector<std::uint8_t> value{0xFF, 0xD8, 0xFF, 0xD9};
  return value;
}

}  // namespace tessaran
