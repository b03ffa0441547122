// End to end on a live server over loopback TLS, with the real pairing store,
// stream registry, signaling hub, control locks and HID queue, and a booted
// stand-in device: the owner revokes a device, two signaling sockets share a
// session, and simulator logs stream to subscribers with their own filters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <fstream>

#include "base/json/json_reader.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/pairing_records.h"
#include "host_services/fb_simulator_hid_command_queue.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "host_services/support/recording_sessions.h"
#include "host_services/support/server_fixture.h"
#include "host_services/support/socket_client.h"
#include "models/pairing_messages.h"
#include "simulator/standin_fixture.h"
#include "simulator_bridge/simulator_framework.h"
#include "support/log_subscription_reader.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::closeCode;
using testing::LogSubscriptionReader;
using testing::SocketClient;

// The stand-in toolchain's private device set, used beside the server fixture.
struct Devices : testing::StandInToolchain {
  // GoogleTest leaves TestBody pure virtual, so this empty override is what lets the toolchain
  // fixture be held as a plain member. SetUp and TearDown are then called by hand.
  void TestBody() override {}
  using StandInToolchain::boot;
  using StandInToolchain::create;
  using StandInToolchain::developerDir;
  using StandInToolchain::deviceSet_;
  using StandInToolchain::set;
  using StandInToolchain::SetUp;
  using StandInToolchain::TearDown;
  using StandInToolchain::toolRoot;
};

// Each test gets a freshly booted device and a running server wired to it. Tests drive the server
// as a client would, over HTTPS and WebSockets, and check the results through the acks, the
// recording sessions and the log readers.
class OwnerOperationsEndToEnd : public testing::ServerTest {
 protected:
  // The order matters: the device must exist before its udid can enter the inventory, and the
  // collaborators, settings and builders must be complete before they are moved into the server.
  // The port is known only once the server has started.
  void SetUp() override {
    devices.SetUp();
    udid = devices.create("Phone");
    devices.boot(udid);
    inventory->setSimulators({testing::simulator(udid)});

    auto parts = collaborators(HostServerSecurity::tls(testing::makeTestIdentity()));
    parts.controlLocks = locks;
    auto routed = settings();
    routed.routes = HostRoutes::standardRoutes();
    routed.logStreamer = {
        .toolRoot = ToolRoot(Devices::toolRoot().string()),
        .developerDir = Devices::developerDir().string(),
        .launch =
            [set = devices.deviceSet_.string()](const ChildProcessOptions& given) {
              // The options arrive const, so a copy is edited. The device set is added only when
              // the caller supplies an environment, and it points the child at this fixture's
              // private devices.
              auto options = given;
              if (options.environment) {
                (*options.environment)["TESSARAN_SIM_DEVICE_SET"] = set;
                options.environment->erase("DISPLAY");
              }
              return ChildProcess::spawn(options);
            },
    };
    // Both builders capture the fixture, so it has to outlive the server's use of them.
    HostHTTPServer::Builders builders{
        .makeHIDQueue =
            [this]() -> std::shared_ptr<HostCommandQueue> {
          // The directory is captured by value, so the preflight can run later without the
          // fixture. The loader reports failure as false plus a text, which is turned into an
          // exception here.
          HIDFrameworksPreflight preflight = [dir = Devices::developerDir().string()] {
            std::string error;
            if (!sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(dir, &error)) {
              throw std::runtime_error(error);
            }
          };
          // The queue gets two executors: the fixture's own and the separate two-thread pool. It
          // opens its sessions on the same private device set as the log children.
          return FBSimulatorHIDCommandQueue::create(
              executor(), blocking.get_executor(), ContinuousClock::now, FBSimulatorHIDCommandQueue::kDragInterval,
              FBSimulatorHIDCommandQueue::kRawTouchMoveInterval, FBSimulatorHIDCommandQueue::kKeyCoalesceWindow,
              frameworkSessionOpener(preflight, devices.deviceSet_.string()));
        },
        .makeSessionManager =
            [this](auto, auto, auto, auto, std::shared_ptr<SimulatorLogStreamer> logs) {
              // The server hands its log streamer to this builder. Keeping it on the recording
              // sessions is how the log test reaches it, and returning the shared object lets
              // tests inspect what the server did with its sessions.
              sessions->logStreamer = std::move(logs);
              return sessions;
            },
    };
    server = HostHTTPServer::create(executor(), std::move(parts), std::move(routed), std::move(builders));
    port = startServer(server);
  }

  void TearDown() override {
    // The server stops first, while the devices it works on still exist. The log test has already
    // stopped it by then, so stop must accept a second call.
    run(server->stop());
    devices.TearDown();
  }

  // Returns the whole response as text; callers split it with statusLineOf and bodyOf.
  std::string request(const std::string& method, const std::string& path, const std::string& token) {
    return exchange("127.0.0.1", port, testing::plainRequest(method, path, token), testing::TLSClientOptions{});
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The
  // response is printed on a mismatch.
  std::string lockToken(const std::string& token) {
    auto response = request("POST", "/v1/simulators/" + udid + "/lock", token);
    EXPECT_EQ(testing::statusLineOf(response), "HTTP/1.1 200 OK") << response;
    return json::decodeText<ControlLockResponse>(testing::bodyOf(response)).token;
  }
  // payloadJSON is a run of members without outer braces, and nothing is escaped. With ts 1 and a
  // tap, the result reads {"v":1,"ts":1,"udid":"...","t":"tap","payload":{...},"lockToken":"..."}.
  std::string envelope(const std::string& payloadJSON, const std::string& lock, std::int64_t ts) const {
    return R"({"v":1,"ts":)" + std::to_string(ts) + R"(,"udid":")" + udid + R"(",)" + payloadJSON +
           R"(,"lockToken":")" + lock + R"("})";
  }
  // Acks are compared as exact text, so member order counts. The echoed ts ties an ack to its
  // command.
  static std::string ok(std::int64_t ts) {
    return R"({"ts":)" + std::to_string(ts) + R"(,"ok":true,"message":"Command completed."})";
  }

  // The lines are joined first and written as one block, each with its own newline. The stream
  // closes on return, which flushes the block before the caller goes on.
  void appendToSystemLog(const std::vector<std::string>& lines) const {
    std::ofstream log(devices.set().file(udid, sim::DeviceFiles::kSystemLog), std::ios::app | std::ios::binary);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    log << text;
  }
  // The timestamp is constant, so equal messages give equal lines and tests can compare whole
  // lines.
  static std::string logLine(const std::string& message) {
    return "2026-01-01 12:00:00.000 Df SpringBoard[12:34] [com.apple.SpringBoard:test] " + message;
  }
  // The device's log is followed from where it stood when the stream opened
  // it: marker lines go in until every reader has one.
  void awaitFollowing(const std::vector<const LogSubscriptionReader*>& readers) const {
    // A reader whose stream has ended also counts as done, so a dead stream does not use up all
    // the rounds. Once one reader misses its 200 ms, the rest are not waited for in that round.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // The text holds both "tap" and "key", so it passes either subscriber's filter.
      appendToSystemLog({logLine("marker tap key")});
      bool all = true;
      for (const auto* reader : readers) {
        all = all && reader->waitUntil([](const auto& lines, bool ended) {
          return ended || std::any_of(lines.begin(), lines.end(),
                                      [](const auto& line) { return line.find("marker") != std::string::npos; });
        }, 200ms);
      }
      if (all) return;
    }
    FAIL() << "the log stream never started";
  }
  // The lines after the last marker.
  static std::vector<std::string> afterMarkers(const LogSubscriptionReader& reader) {
    // Several markers may have gone in, so the result restarts at each: marker, marker, tap, tap
    // gives the two taps. Markers are written before any command, so no device line from a command
    // is dropped.
    auto lines = reader.all();
    std::vector<std::string> after;
    for (auto& line : lines) {
      if (line.find("marker") != std::string::npos) {
        after.clear();
      } else {
        after.push_back(std::move(line));
      }
    }
    return after;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the server before the thread
  // pool and the devices it was built on.
  Devices devices;
  asio::thread_pool blocking{2};
  std::string udid;
  std::shared_ptr<HostControlLockManager> locks = HostControlLockManager::create(executor(), clock.source(), 30s);
  std::shared_ptr<testing::RecordingSessions> sessions = std::make_shared<testing::RecordingSessions>();
  std::shared_ptr<HostHTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(OwnerOperationsEndToEnd, RevokingAClientClosesItsSocketAndFreesItsLock) {
  const std::string a = pairClient();
  const std::string b = pairClient();
  // A must hold the lock before the revocation, or the later checks that it is free would prove
  // nothing.
  const std::string aLock = lockToken(a);
  SocketClient socket(port, "/v1/simulators/" + udid + "/command", a);
  ASSERT_EQ(socket.status, "HTTP/1.1 101 Switching Protocols");
  // The acknowledged tap shows that the socket and the lock both work before A is revoked.
  socket.send(WebSocketOpcode::text, envelope(R"("t":"tap","payload":{"x":0.5,"y":0.5})", aLock, 1));
  EXPECT_EQ(socket.ack(), ok(1));

  // A holds no stream: its lock goes all the same, and its socket closes at once.
  run(server->revokeClient(clientID(a)));
  // 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(socket.closePayload(), closeCode(1008));
  EXPECT_TRUE(socket.ended());

  const auto list = request("GET", "/v1/simulators", b);
  EXPECT_EQ(testing::statusLineOf(list), "HTTP/1.1 200 OK");
  EXPECT_THAT(testing::bodyOf(list), ::testing::HasSubstr(R"("isLocked":false)"));
  // The revoked token is refused during the HTTP handshake, so the answer is a 401 and no upgrade
  // takes place.
  SocketClient again(port, "/v1/simulators/" + udid + "/command", a);
  EXPECT_EQ(again.status, "HTTP/1.1 401 Unauthorized");
  // B may take the lock now.
  EXPECT_FALSE(lockToken(b).empty());
}

TEST_F(OwnerOperationsEndToEnd, TwoSignalingSocketsShareTheirSessionsEnd) {
  const std::string b = pairClient();
  // The stream is registered directly under B's client id, without a request to start one; the
  // signaling path needs only its id.
  const auto session = run(registry->registerStream(udid, "webrtc", clientID(b))).id;
  const std::string path = "/v1/sessions/" + session + "/signal";
  SocketClient first(port, path, b);
  SocketClient second(port, path, b);
  ASSERT_EQ(second.status, "HTTP/1.1 101 Switching Protocols");
  // Both sockets must be attached before the first closes, or the second could miss the bye.
  ASSERT_TRUE(waitUntil([&] { return sessions->attachedCount() == 2; }));

  first.send(WebSocketOpcode::close, "");
  // The client closed without a code, so the reply carries none either. The second socket is
  // closed by the host and gets 1000, a normal closure.
  EXPECT_EQ(first.closePayload(), std::vector<std::uint8_t>{});
  EXPECT_TRUE(first.ended());
  // The host's bye reaches the socket still open, which closes after it.
  EXPECT_EQ(second.ack(), R"({"type":"bye"})");
  EXPECT_EQ(second.closePayload(), closeCode(1000));
  EXPECT_TRUE(second.ended());
  EXPECT_TRUE(waitUntil([&] { return run(server->openChannels()).empty(); }));
  // Two sockets were attached, yet the session is closed exactly once.
  EXPECT_EQ(sessions->closed(), std::vector<std::string>{session});
}

TEST_F(OwnerOperationsEndToEnd, EachLogSubscriberSeesItsOwnFilterInOrder) {
  auto logs = sessions->logStreamer;
  ASSERT_TRUE(logs);
  // Confirms that the streamer captured during setup is the one the server itself uses.
  ASSERT_EQ(logs, server->logStreamer());
  LogSubscriptionReader taps(run(logs->subscribe(udid, R"(eventMessage CONTAINS "tap")")).lines);
  LogSubscriptionReader keys(run(logs->subscribe(udid, R"(eventMessage CONTAINS "key")")).lines);
  taps.start(executor());
  keys.start(executor());
  awaitFollowing({&taps, &keys});

  // Taps and keys through the HID queue: the device logs each.
  const std::string b = pairClient();
  const std::string lock = lockToken(b);
  // Each ack is awaited before the next command goes out, and the timestamps 1 to 4 tell them
  // apart.
  SocketClient socket(port, "/v1/simulators/" + udid + "/command", b);
  socket.send(WebSocketOpcode::text, envelope(R"("t":"tap","payload":{"x":0.25,"y":0.5})", lock, 1));
  EXPECT_EQ(socket.ack(), ok(1));
  socket.send(WebSocketOpcode::text, envelope(R"("t":"key","payload":{"keyCode":4,"modifiers":0})", lock, 2));
  EXPECT_EQ(socket.ack(), ok(2));
  socket.send(WebSocketOpcode::text, envelope(R"("t":"tap","payload":{"x":0.75,"y":0.5})", lock, 3));
  EXPECT_EQ(socket.ack(), ok(3));
  socket.send(WebSocketOpcode::text, envelope(R"("t":"key","payload":{"keyCode":5,"modifiers":0})", lock, 4));
  EXPECT_EQ(socket.ack(), ok(4));
  // "tap at" matches the device's own lines but not the markers, which read "tap key".
  ASSERT_TRUE(taps.waitUntil([](const auto& lines, bool) {
    return std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.find("tap at") != std::string::npos; }) == 2;
  }));
  // Key 5 is sent last, so once it shows up key 4 should already be there.
  ASSERT_TRUE(keys.waitUntil([](const auto& lines, bool) {
    return std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line.ends_with("key 5"); });
  }));
  const auto tapLines = afterMarkers(taps);
  const auto keyLines = afterMarkers(keys);
  ASSERT_EQ(tapLines.size(), 2u);
  // x is a fraction of the screen width: 0.25 gives 30 and 0.75 gives 90, which fits a width of
  // 120. The decimals are left open.
  EXPECT_THAT(tapLines[0], ::testing::HasSubstr("tap at (30."));
  EXPECT_THAT(tapLines[1], ::testing::HasSubstr("tap at (90."));
  ASSERT_EQ(keyLines.size(), 2u);
  EXPECT_THAT(keyLines[0], ::testing::EndsWith("key 4"));
  EXPECT_THAT(keyLines[1], ::testing::EndsWith("key 5"));

  // 10,000 numbered lines, appended in many writes, reach both in order.
  std::vector<std::string> numbered;
  // The wording again passes both filters, so each reader should receive the full set.
  for (int index = 0; index < 10000; ++index) numbered.push_back(logLine("numbered tap key " + std::to_string(index)));
  // This makes 40 writes of 250 lines. The step must divide the count evenly, or the last slice
  // would run past the end.
  for (std::size_t start = 0; start < numbered.size(); start += 250) {
    appendToSystemLog({numbered.begin() + static_cast<std::ptrdiff_t>(start),
                       numbered.begin() + static_cast<std::ptrdiff_t>(start + 250)});
  }
  for (const auto* reader : {&taps, &keys}) {
    // Waiting for the last line is enough when order holds; the full comparison below then catches
    // any lost, repeated or swapped line.
    ASSERT_TRUE(reader->waitForLine(numbered.back()));
    std::vector<std::string> received;
    for (const auto& line : reader->all()) {
      if (line.find("numbered") != std::string::npos) received.push_back(line);
    }
    EXPECT_EQ(received, numbered);
  }

  // The server's stop ends the log streams: no log child outlives it.
  run(server->stop());
  EXPECT_TRUE(taps.waitForEnd());
  EXPECT_TRUE(keys.waitForEnd());
  // The local shared pointer keeps the streamer alive, so it can still be asked after the stop.
  EXPECT_FALSE(run(logs->isStreaming(udid)));
}

}  // namespace
}  // namespace tessaran
