// A user's first session with tessaran-host, end to end: the real program,
// its own TLS identity and pairing store, HTTPS on loopback, in a temporary
// home with the secrets kept in files there.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_app/host_info_builders.h"
#include "host_core/process_runner.h"
#include "host_services/host_identity.h"
#include "models/pairing_messages.h"
#include "models/simulator_info.h"
#include "pinned_https_client.h"
#include "platform/imaging/jpeg_codec.h"
#include "support/build_paths.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::HTTPReply;
using testing::PinnedHTTPSClient;
using testing::TempFolder;

constexpr const char* kHostName = "E2E Host";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// The messages of host-startup.log, without their time stamps.
std::vector<std::string> startupLogMessages(const std::filesystem::path& dataDirectory) {
  std::vector<std::string> messages;
  std::istringstream lines(readFile(dataDirectory / "host-startup.log"));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 21 && line[10] == 'T' && line[19] == 'Z' && line[20] == ' ') << line;
    messages.push_back(line.size() > 21 ? line.substr(21) : line);
  }
  return messages;
}

class HostAppEndToEnd : public ::testing::Test {
 protected:
  HostProcess startHost() { return HostProcess::start(folders, {"--name", kHostName, "--no-bonjour"}); }

  PinnedHTTPSClient client(const HostProcess& host) { return {"127.0.0.1", host.port(), host.fingerprint()}; }

  std::string pairBody(const std::string& code) {
    return R"({"deviceName":"Ana's phone","model":"iPhone","pairingCode":")" + code + R"("})";
  }

  // The description the host must give: its id from its identity file, the
  // name it was given, the Xcode it resolved, this build's version and this
  // machine's system.
  std::string expectedHostBody() {
    auto identity = json::decodeText<HostIdentity>(readFile(folders.dataDirectory / "host-identity.json"));
    const std::string developerDir = (testing::standInToolRoot() / "Applications/Xcode.app/Contents/Developer").string();
    return json::encodeText(makeHostInfo(identity.hostID, kHostName, developerDir, "16.2"), {.escapeSlashes = true});
  }

  // The stand-in simctl on the host's device set, as the owner would run it.
  HostProcessResult simctl(std::vector<std::string> arguments) {
    return HostProcess::simctl(folders.home, std::move(arguments));
  }

  std::string createDevice(const std::string& name, const std::string& type) {
    auto result = simctl({"create", name, type});
    EXPECT_EQ(result.status, 0) << result.stderr;
    while (!result.stdout.empty() && result.stdout.back() == '\n') result.stdout.pop_back();
    return result.stdout;
  }

  void TearDown() override { simctl({"shutdown", "all"}); }

  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
};

TEST_F(HostAppEndToEnd, PairsANewDeviceAndKeepsItAcrossARestart) {
  HostProcess host = startHost();
  ASSERT_EQ(host.fingerprint().size(), 64u);
  ASSERT_EQ(host.pairingCode().size(), 6u);
  EXPECT_EQ(host.connectLink(), "https://127.0.0.1:" + std::to_string(host.port()) + "/pair?code=" +
                                    host.pairingCode() + "&name=E2E%20Host&fp=" + host.fingerprint());

  // The start-up log tells how the start went, step by step.
  const std::string developerDir = (testing::standInToolRoot() / "Applications/Xcode.app/Contents/Developer").string();
  auto messages = startupLogMessages(folders.dataDirectory);
  ASSERT_EQ(messages.size(), 7u) << readFile(folders.dataDirectory / "host-startup.log");
  EXPECT_EQ(messages[0], "starting host runtime");
  EXPECT_EQ(messages[1], "fetched initial network info");
  EXPECT_TRUE(messages[2].starts_with("loaded host identity ")) << messages[2];
  EXPECT_EQ(messages[3], "xcode discovery attempted 1 candidate(s):");
  EXPECT_EQ(messages[4], "  - " + developerDir + ": ok (version 16.2)");
  EXPECT_EQ(messages[5], "using xcode 16.2 at " + developerDir + "; loaded FBSimulatorControl");
  EXPECT_EQ(messages[6], "host runtime started on port " + std::to_string(host.port()) + " using HTTPS");

  // Anyone may ask which protocol the host speaks.
  HTTPReply protocol = client(host).exchange("GET", "/v1/protocol");
  EXPECT_EQ(protocol.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(protocol.header("Content-Type"), "application/json");
  EXPECT_EQ(protocol.body,
            R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket","transport.tls13"],)"
            R"("minimumSupportedVersion":1,"protocolVersion":1})");

  // The code the owner reads on the console pairs the device.
  HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
  auto pairResponse = json::decodeText<PairResponse>(paired.body);
  const std::string token = pairResponse.deviceToken;
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(paired.body, R"({"deviceToken":")" + token +
                             R"(","expiresInSeconds":2592000,"minimumSupportedProtocolVersion":1,"protocolVersion":1,)"
                             R"("serverCertificateFingerprint":")" +
                             host.fingerprint() + R"("})");

  // The code is used up; the console shows the next one.
  HTTPReply again = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  EXPECT_EQ(again.statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(again.body, R"({"error":"unauthorized"})");
  auto newCode = host.waitForLine([](const std::string& line) {
    return line.find("Pairing code:") != std::string::npos && line.find("(new)") != std::string::npos;
  });
  ASSERT_TRUE(newCode) << host.standardOutput();
  EXPECT_EQ(newCode->find(host.pairingCode()), std::string::npos);

  HTTPReply hostInfo = client(host).exchange("GET", "/v1/host", token);
  EXPECT_EQ(hostInfo.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(hostInfo.body, expectedHostBody());

  HTTPReply wrongToken = client(host).exchange("GET", "/v1/host", std::string("not-the-token"));
  EXPECT_EQ(wrongToken.statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(wrongToken.body, R"({"error":"unauthorized"})");

  // The host's device set is empty: an empty list, not a failure.
  HTTPReply simulators = client(host).exchange("GET", "/v1/simulators", token);
  EXPECT_EQ(simulators.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(simulators.body, R"({"simulators":[]})");

  // A client that pins another certificate never gets an answer.
  PinnedHTTPSClient impostor("127.0.0.1", host.port(), std::string(64, '0'));
  EXPECT_THROW(impostor.exchange("GET", "/v1/protocol"), std::exception);

  // SIGHUP restarts the server: a new start-up log, the same identity, and
  // the device stays paired.
  std::filesystem::remove(folders.dataDirectory / "host-startup.log");
  const std::string firstFingerprint = host.fingerprint();
  const std::string firstCode = host.pairingCode();
  host.signal(SIGHUP);
  host.awaitStartup();
  EXPECT_EQ(host.fingerprint(), firstFingerprint);
  messages = startupLogMessages(folders.dataDirectory);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "starting host runtime");
  EXPECT_EQ(messages.back(), "host runtime started on port " + std::to_string(host.port()) + " using HTTPS");
  EXPECT_EQ(client(host).exchange("GET", "/v1/host", token).statusLine, "HTTP/1.1 200 OK");

  EXPECT_EQ(host.stop(), 0) << host.standardError();
  EXPECT_NE(host.standardOutput().find("Tessaran host stopped."), std::string::npos);
  // Codes and tokens go to the console's pairing lines only, never to errors.
  EXPECT_EQ(host.standardError().find(token), std::string::npos);
  EXPECT_EQ(host.standardError().find(firstCode), std::string::npos);

  // After a restart the device's token still works against the same certificate.
  HostProcess restarted = startHost();
  EXPECT_EQ(restarted.fingerprint(), firstFingerprint);
  HTTPReply afterRestart = client(restarted).exchange("GET", "/v1/host", token);
  EXPECT_EQ(afterRestart.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(afterRestart.body, expectedHostBody());
  EXPECT_EQ(client(restarted).exchange("GET", "/v1/host", std::string("not-the-token")).statusLine,
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(restarted.stop(), 0) << restarted.standardError();
}

// A restart on SIGHUP, like the stop on SIGTERM, tells every open WebSocket
// that the host is going away (close frame 1001) before its socket ends.
TEST_F(HostAppEndToEnd, RestartAndStopSayGoingAwayToOpenWebSockets) {
  const auto phone = createDevice("Phone", "Tessaran Test Phone");
  HostProcess host = startHost();
  HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
  const std::string token = json::decodeText<PairResponse>(paired.body).deviceToken;
  const std::string path = "/v1/simulators/" + phone + "/command";
  const std::string goingAway("\x88\x02\x03\xE9", 4);

  testing::PinnedWebSocket beforeRestart("127.0.0.1", host.port(), host.fingerprint(), path, token);
  host.signal(SIGHUP);
  EXPECT_EQ(beforeRestart.readToEnd(), goingAway);
  host.awaitStartup();

  testing::PinnedWebSocket beforeStop("127.0.0.1", host.port(), host.fingerprint(), path, token);
  host.signal(SIGTERM);
  EXPECT_EQ(beforeStop.readToEnd(), goingAway);
  // The host is on its way out: a second SIGTERM could find it past its
  // signal handling and end it by the signal.
  EXPECT_EQ(host.waitForExit(std::chrono::seconds(120)).value_or(-1), 0) << host.standardError();
}

TEST_F(HostAppEndToEnd, ListsTheSimulatorsOfItsDeviceSet) {
  const auto bravo = createDevice("Bravo", "iPhone 16 Pro");
  const auto charlie = createDevice("Charlie", "Tessaran Test Phone");
  const auto alpha = createDevice("Alpha", "com.tessaran.SimDeviceType.Test-Phone");
  ASSERT_EQ(simctl({"boot", bravo}).status, 0);
  ASSERT_EQ(simctl({"boot", charlie}).status, 0);

  HostProcess host = startHost();
  HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
  const std::string token = json::decodeText<PairResponse>(paired.body).deviceToken;

  auto list = [&] {
    HTTPReply reply = client(host).exchange("GET", "/v1/simulators", token);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body;
    return json::decodeText<SimulatorListResponse>(reply.body).simulators;
  };
  auto simulators = list();
  ASSERT_EQ(simulators.size(), 3u);
  EXPECT_EQ(simulators[0].udid, bravo);
  EXPECT_EQ(simulators[1].udid, charlie);
  EXPECT_EQ(simulators[2].udid, alpha);
  EXPECT_EQ(simulators[0].name, "Bravo");
  EXPECT_EQ(simulators[0].screen, (SimulatorScreenInfo{393.0, 852.0, 3.0, SimulatorOrientation::portrait}));
  EXPECT_EQ(simulators[1].screen, (SimulatorScreenInfo{120.0, 240.0, 2.0, SimulatorOrientation::portrait}));
  for (const auto& simulator : simulators) {
    EXPECT_EQ(simulator.runtime, "iOS 18.2") << simulator.name;
    EXPECT_EQ(simulator.capabilities.framebufferStream, simulator.udid != alpha) << simulator.name;
  }
  EXPECT_EQ(simulators[2].state, SimulatorState::shutdown);

  // Shut down behind the host's back: the next list says so.
  ASSERT_EQ(simctl({"shutdown", charlie}).status, 0);
  simulators = list();
  ASSERT_EQ(simulators.size(), 3u);
  EXPECT_EQ(simulators[0].name, "Bravo");
  EXPECT_EQ(simulators[1].name, "Alpha");
  EXPECT_EQ(simulators[2].name, "Charlie");
  EXPECT_EQ(simulators[2].state, SimulatorState::shutdown);
  EXPECT_FALSE(simulators[2].capabilities.framebufferStream);
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

// Two paired users share two booted devices: one controls a device at a
// time, and only the holder of its lock drives it or shuts it down.
TEST_F(HostAppEndToEnd, TwoUsersTakeTurnsControllingADevice) {
  const auto phone = createDevice("Phone", "Tessaran Test Phone");
  const auto other = createDevice("Other", "Tessaran Test Phone");
  ASSERT_EQ(simctl({"boot", phone}).status, 0);
  ASSERT_EQ(simctl({"boot", other}).status, 0);

  HostProcess host = startHost();
  auto pairUser = [&](const std::string& code) {
    HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(code));
    EXPECT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
    return json::decodeText<PairResponse>(paired.body).deviceToken;
  };
  const std::string a = pairUser(host.pairingCode());
  auto nextCode = host.waitForLine([](const std::string& line) {
    return line.find("Pairing code:") != std::string::npos && line.find("(new)") != std::string::npos;
  });
  ASSERT_TRUE(nextCode) << host.standardOutput();
  const std::string b = pairUser(testing::labelledValue(*nextCode, "Pairing code").value().substr(0, 6));

  const std::string base = "/v1/simulators/" + phone;
  HTTPReply locked = client(host).exchange("POST", base + "/lock", a);
  ASSERT_EQ(locked.statusLine, "HTTP/1.1 200 OK") << locked.body;
  const auto grant = json::decodeText<ControlLockResponse>(locked.body);
  EXPECT_EQ(grant.token.size(), 32u);
  EXPECT_EQ(grant.expiresInMs, 30000);

  for (const std::string route : {"/lock", "/shutdown"}) {
    HTTPReply refused = client(host).exchange("POST", base + route, b);
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 409 Conflict") << route;
    EXPECT_EQ(refused.body, R"({"error":"locked"})") << route;
  }

  auto command = [&](const std::string& payload, std::int64_t ts) {
    const std::string body = R"({"v":1,"ts":)" + std::to_string(ts) + R"(,"udid":")" + phone + R"(",)" + payload +
                             R"(,"lockToken":")" + grant.token + R"("})";
    return client(host).exchange("POST", base + "/command", a, body);
  };
  HTTPReply tapped = command(R"("t":"tap","payload":{"x":0.5,"y":0.25})", 1);
  EXPECT_EQ(tapped.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(tapped.body, R"({"message":"Command completed.","ok":true,"ts":1})");
  const auto deviceFolder = HostProcess::deviceSet(folders.home) / phone;
  const std::string events = readFile(deviceFolder / "events.jsonl");
  EXPECT_NE(events.find("60"), std::string::npos) << events;

  HTTPReply opened = command(R"("t":"openURL","payload":{"url":"https://example.com/a"})", 2);
  EXPECT_EQ(opened.body, R"({"message":"Opened https:\/\/example.com\/a.","ok":true,"ts":2})");
  const auto journal = HostProcess::deviceSet(folders.home) / "simctl-invocations.jsonl";
  EXPECT_NE(readFile(journal).find("openurl"), std::string::npos);

  // A bundle id that simctl would read as its option runs nothing.
  HTTPReply console = command(R"("t":"appLifecycle","payload":{"action":"launch","bundleID":"--console"})", 3);
  EXPECT_EQ(console.body, R"({"error":"simctl_error: invalid simctl invocation","ok":false,"ts":3})");
  EXPECT_EQ(readFile(journal).find("--console"), std::string::npos);

  EXPECT_EQ(client(host).exchange("POST", base + "/unlock", a).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(client(host).exchange("POST", base + "/lock", b).statusLine, "HTTP/1.1 200 OK");
  HTTPReply shutdown = client(host).exchange("POST", base + "/shutdown", b);
  EXPECT_EQ(shutdown.statusLine, "HTTP/1.1 200 OK") << shutdown.body;
  EXPECT_EQ(shutdown.body, "");
  HTTPReply list = client(host).exchange("GET", "/v1/simulators", b);
  for (const auto& simulator : json::decodeText<SimulatorListResponse>(list.body).simulators) {
    EXPECT_EQ(simulator.state == SimulatorState::shutdown, simulator.udid == phone) << simulator.name;
    EXPECT_EQ(simulator.isLocked, std::optional<bool>(false)) << simulator.name;
  }
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

// Without simulator tooling the server cannot start; the host stays up,
// says why, and stops cleanly.
TEST_F(HostAppEndToEnd, StaysUpWithoutSimulatorToolingAndSaysWhy) {
  HostProcess host = HostProcess::launch(
      folders, {"--no-bonjour"}, {.environment = {{"TESSARAN_TOOL_ROOT", (temp / "empty-root").string()}}});
  auto failed = host.waitForLine([](const std::string& line) { return line.starts_with("Server: failed "); },
                                 std::chrono::seconds(60));
  ASSERT_TRUE(failed) << host.standardOutput() << host.standardError();
  EXPECT_TRUE(failed->starts_with("Server: failed Xcode not found at ")) << *failed;
  auto messages = startupLogMessages(folders.dataDirectory);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "starting host runtime");
  EXPECT_TRUE(messages.back().starts_with("host startup failed before listener creation: Xcode not found at "))
      << messages.back();
  auto health = host.waitForLine([](const std::string& line) { return line.find("Host Startup") != std::string::npos; });
  EXPECT_TRUE(health) << host.standardOutput();
  EXPECT_EQ(host.stop(), 0) << host.standardError();
  EXPECT_NE(host.standardOutput().find("Tessaran host stopped."), std::string::npos);
}

// The host's device set with one good device and one whose record cannot
// be read: the list holds the good one (and says 200), and the host stops
// with status 0.
class HostAppWithAnUnreadableDevice : public HostAppEndToEnd {
 protected:
  void expectOnlyTheGoodDeviceListed(const HostProcess& host, const std::string& good) {
    HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
    ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
    const std::string token = json::decodeText<PairResponse>(paired.body).deviceToken;
    // The bound only guards against a listing that never ends.
    PinnedHTTPSClient patient("127.0.0.1", host.port(), host.fingerprint(), std::chrono::seconds(120));
    for (int round = 0; round < 2; ++round) {
      HTTPReply reply = patient.exchange("GET", "/v1/simulators", token);
      ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body;
      auto simulators = json::decodeText<SimulatorListResponse>(reply.body).simulators;
      ASSERT_EQ(simulators.size(), 1u) << reply.body;
      EXPECT_EQ(simulators[0].udid, good);
    }
  }

  void expectAStop(HostProcess& host) {
    host.signal(SIGTERM);
    // The bound only guards against a host that never ends.
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(120)), std::optional<int>(0)) << host.standardError();
    EXPECT_NE(host.standardOutput().find("Tessaran host stopped."), std::string::npos) << host.standardOutput();
  }
};

// A FIFO in place of a record is never opened for a blocking read.
TEST_F(HostAppWithAnUnreadableDevice, AFIFORecordIsSkipped) {
  const auto good = createDevice("Phone", "Tessaran Test Phone");
  const auto broken = createDevice("Broken", "Tessaran Test Phone");
  const auto record = HostProcess::deviceSet(folders.home) / broken / "device.json";
  ASSERT_TRUE(std::filesystem::remove(record));
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);

  HostProcess host = startHost();
  expectOnlyTheGoodDeviceListed(host, good);
  expectAStop(host);
  std::filesystem::remove(record);  // for the tear-down's simctl
}

// A record whose open() never returns, as on a hung network file system, for
// the host and every simctl it runs: its read is given up on, the listing
// goes on without it, and the stop is not held by it.
TEST_F(HostAppWithAnUnreadableDevice, ARecordWhoseReadHangsIsSkipped) {
  const auto good = createDevice("Phone", "Tessaran Test Phone");
  const auto stalled = createDevice("Stalled", "Tessaran Test Phone");
  std::string sanitizerOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // The hung file system comes before the sanitizer's runtime in the process.
  sanitizerOptions += std::string(sanitizerOptions.empty() ? "" : ":") + "verify_asan_link_order=0";
  HostProcess host = HostProcess::start(folders, {"--name", kHostName, "--no-bonjour"},
                                        {.environment = {{"LD_PRELOAD", TESSARAN_STALLED_OPEN_LIBRARY},
                                                         {"TESSARAN_TEST_STALLED_OPEN", stalled + "/device.json"},
                                                         {"ASAN_OPTIONS", sanitizerOptions}}});
  expectOnlyTheGoodDeviceListed(host, good);
  expectAStop(host);
}

}  // namespace
}  // namespace tessaran

namespace tessaran {
namespace {

std::optional<PixelDimensions> imageSize(const HTTPReply& reply) {
  std::vector<std::uint8_t> bytes(reply.body.begin(), reply.body.end());
  return jpegDimensions(bytes);
}

// A paired user looks at a booted device's thumbnail, touches the device,
// turns it, and shuts it down; the thumbnail follows each time.
TEST_F(HostAppEndToEnd, ServesACurrentThumbnailOfEachBootedDevice) {
  const auto phone = createDevice("Thumbnail Phone", "iPhone 16 Pro");
  ASSERT_EQ(simctl({"boot", phone}).status, 0);
  HostProcess host = startHost();
  HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
  const std::string token = json::decodeText<PairResponse>(paired.body).deviceToken;
  const std::string path = "/v1/simulators/" + phone + "/thumbnail";

  // The refresh loop runs every 2 s; the bound here is generous for a loaded machine.
  auto waitFor = [&](const std::function<bool(const HTTPReply&)>& done) -> std::optional<HTTPReply> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      HTTPReply reply = client(host).exchange("GET", path, token);
      if (done(reply)) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  };

  // A request with nothing cached captures the device at once, unless the
  // refresh gate declines it (a refresh is already under way): then it is a
  // 404 until that refresh has stored the picture.
  auto cached = waitFor([](const HTTPReply& reply) { return reply.statusLine == "HTTP/1.1 200 OK"; });
  ASSERT_TRUE(cached) << "no thumbnail was ever served; the host wrote:\n" << host.standardError();
  const HTTPReply first = *cached;
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(imageSize(first), (PixelDimensions{498, 1080}));

  ASSERT_EQ(simctl({"io", phone, "tap", "100", "200"}).status, 0);
  auto touched = waitFor([&](const HTTPReply& reply) {
    return reply.statusLine == "HTTP/1.1 200 OK" && reply.body != first.body;
  });
  ASSERT_TRUE(touched) << "the thumbnail never changed after the tap";
  EXPECT_EQ(imageSize(*touched), (PixelDimensions{498, 1080}));

  ASSERT_EQ(simctl({"ui", phone, "rotate", "landscapeLeft"}).status, 0);
  auto turned = waitFor([](const HTTPReply& reply) { return imageSize(reply) == PixelDimensions{1080, 498}; });
  EXPECT_TRUE(turned) << "the thumbnail never turned";

  HTTPReply unknown = client(host).exchange("GET", "/v1/simulators/0F4C2D3E-5B6A-4789-9ABC-DEF012345678/thumbnail", token);
  EXPECT_EQ(unknown.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(unknown.body, R"({"error":"not_found"})");

  ASSERT_EQ(simctl({"shutdown", phone}).status, 0);
  auto gone = waitFor([](const HTTPReply& reply) { return reply.statusLine == "HTTP/1.1 404 Not Found"; });
  ASSERT_TRUE(gone) << "the thumbnail outlived the device";
  EXPECT_EQ(gone->body, R"({"error":"not_found"})");
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

}  // namespace
}  // namespace tessaran
