// The socket clients against the real tessaran-host on loopback: a paired
// client locks a booted stand-in device, drives it over the control socket,
// and keeps driving it after the host restarts on the same port; it watches
// the device on the video socket and proves a session's signaling socket.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "client/client_connection_services.h"
#include "client/host_api_client.h"
#include "client/host_http_status_error.h"
#include "client/host_socket_clients.h"
#include "client/support/api_harness.h"
#include "client/support/websocket_peer.h"
#include "host_core/process_runner.h"
#include "support/context_thread.h"
#include "support/host_process.h"
#include "support/loopback_request_limit.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::TempFolder;
using testing::eventually;

// A file that can't be opened gives an empty string, not an error. journalCount relies on this: it
// reports 0 while a device has no journal yet, so callers can keep polling.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Owns what the tests share: private folders, a simctl bound to the same home folder as the host,
// and a context thread that runs the client coroutines. The test body blocks on that thread
// through await. Each test starts its own HostProcess as a local, so it is gone before this
// fixture is torn down.
class HostSocketsEndToEnd : public ::testing::Test {
 protected:
  ~HostSocketsEndToEnd() override {
    // Runs in the destructor body because the home folder must still exist for simctl; temp_ is
    // destroyed only afterwards. The context is stopped here too, before any member goes away.
    simctl({"shutdown", "all"});
    clientContext_.stop();
  }

  HostProcessResult simctl(std::vector<std::string> arguments) {
    return HostProcess::simctl(folders_.home, std::move(arguments));
  }

  std::string bootedDevice() {
    auto created = simctl({"create", "Socket Phone", "iPhone 16 Pro"});
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(created.status, 0) << created.stderr;
    // simctl prints the identifier with a line end. It has to go, since the text serves as a
    // command argument, a folder name and a field of each command.
    std::string udid = created.stdout;
    while (!udid.empty() && udid.back() == '\n') udid.pop_back();
    EXPECT_EQ(simctl({"boot", udid}).status, 0);
    return udid;
  }

  // The live pieces on a private folder and pools.
  SocketClientEnvironment environment() {
    // The selection hooks and the failover hooks below are both built from this one services
    // object, so choosing an endpoint and reporting its outcome work on the same records.
    auto services = ClientConnectionServices::create(clientContext_.executor(), temp_ / "client", nullptr);
    auto selectionHooks = EndpointSelectionHooks::live(services);
    HTTPTransport transport{.pool = HTTPSessionPool::create(clientContext_.executor()), .sleep = steadySleep()};
    // The candidates callback captures the hooks by value, as it is called long after this
    // function has returned.
    HostAPIEnvironment api{
        .candidates = [selectionHooks](HostRef ref, HostEndpointSelector selector) {
          return attemptCandidates(std::move(ref), std::move(selector), selectionHooks);
        },
        .warmer = EndpointPreconnectWarmer::create(clientContext_.executor(),
                                                   EndpointPreconnectWarmer::defaultWarmAction(transport)),
        .hooks = EndpointFailoverHooks::live(services),
        .transport = transport,
    };
    return SocketClientEnvironment{.api = api,
                                   .pool = WebSocketSessionPool::create(clientContext_.executor()),
                                   .executor = clientContext_.executor()};
  }

  std::size_t journalCount(const std::string& udid, const std::string& needle) {
    const std::string events = readFile(HostProcess::deviceSet(folders_.home) / udid / "events.jsonl");
    std::size_t count = 0;
    // Counts occurrences of the text, not journal lines: a line that contains the needle twice
    // adds 2. The search resumes one character on, so it always moves forward. Callers therefore
    // test for at least 1 and not for an exact number.
    for (auto at = events.find(needle); at != std::string::npos; at = events.find(needle, at + 1)) ++count;
    return count;
  }

  // Pairs with `host` as the client "H1" and stores its credentials.
  struct Paired {
    HostCredentialsStore credentials;
    HostAPIClient api;
    HostRef ref;
  };
  Paired pair(HostProcess& host, const SocketClientEnvironment& sockets) {
    const std::uint16_t port = host.port();
    auto credentials = testing::memoryCredentials({});
    auto api = HostAPIClient::live(testing::kLoopbackRequestLimit, false, credentials, sockets.api);
    const HostEndpoint endpoint{"127.0.0.1", port, HostEndpoint::Scheme::https};
    const PairRequest request{.pairingCode = host.pairingCode(), .deviceName = "Ana's phone", .model = "iPhone"};
    // No token exists yet, so this call names the endpoint directly and passes the fingerprint
    // read from the host process. The token it returns is what the later calls need.
    const PairResponse paired = clientContext_.await(api.pair(endpoint, request, host.fingerprint()));
    // Saved under the same "H1" that the HostRef carries as its id. This must happen before the
    // first call made with ref, or there is no token to find for it.
    credentials.save("H1", {.deviceToken = paired.deviceToken, .certificateFingerprint = host.fingerprint()});
    // Stored without a fingerprint, so the one in the credentials applies to this https endpoint.
    const StoredHostEndpoint own{.host = "127.0.0.1", .port = port, .scheme = HostEndpoint::Scheme::https};
    return {credentials, api,
            HostRef{.id = "H1", .displayName = "Socket Host", .host = "127.0.0.1", .port = port, .endpoints = {own}}};
  }

  TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it. Destruction runs in reverse: the
  // context thread goes first and the folder on disk last.
  HostProcess::Folders folders_{temp_ / "home", temp_ / "data", temp_ / "secrets"};
  testing::ContextThread clientContext_;
};

TEST_F(HostSocketsEndToEnd, ControlsALockedDeviceAcrossAHostRestart) {
  const std::string udid = bootedDevice();
  // An optional, so that the same variable can drop the first process and hold its successor
  // further down.
  std::optional<HostProcess> host = HostProcess::start(folders_, {"--name", "Socket Host", "--no-bonjour"});
  const std::uint16_t port = host->port();
  const auto sockets = environment();
  auto [credentials, api, ref] = pair(*host, sockets);

  auto control = HostControlClient::live(credentials, testing::kLoopbackRequestLimit, false, sockets);
  ControlLockResponse lock = clientContext_.await(api.lockSimulator(ref, udid));
  HostControlSession session = clientContext_.await(control.connect(ref, udid));

  // Captures lock by reference, so taps sent after the restart carry the new token without a new
  // lambda.
  const auto tapAt = [&](std::int64_t ts) {
    return CommandEnvelope{.ts = ts, .udid = udid, .payload = CommandPayload::tap({.x = 0.5, .y = 0.5}), .lockToken = lock.token};
  };
  const CommandAck ack = clientContext_.await(session.send(tapAt(1)));
  EXPECT_TRUE(ack.ok) << ack.error.value_or("") << " " << ack.message.value_or("");
  // The acknowledgement repeats the ts of its command, which ties the reply to this tap.
  EXPECT_EQ(ack.ts, 1);
  EXPECT_TRUE(eventually([&] { return journalCount(udid, "tap") >= 1; })) << "the tap never reached the device";

  MultiTouchPayload touches{.events = {TouchEvent{.id = 1, .x = 0.3, .y = 0.3}, TouchEvent{.id = 2, .x = 0.6, .y = 0.6}}};
  // A best-effort send returns no acknowledgement to check, so the device's journal is the only
  // evidence that the touches arrived.
  clientContext_.await(session.sendBestEffort(
      CommandEnvelope{.ts = 2, .udid = udid, .payload = CommandPayload::multiTouch(touches), .lockToken = lock.token}));
  EXPECT_TRUE(eventually([&] { return journalCount(udid, "touch") >= 1; })) << "the touches never reached the device";

  // The host goes away and comes back on the same port; the session reconnects by itself.
  EXPECT_EQ(host->stop(), 0) << host->standardError();
  host.reset();
  // Reuses the same folders, so the restarted host starts from the data the first one left. The
  // port is fixed because ref and the open session still point at it.
  host.emplace(HostProcess::start(folders_, {"--name", "Socket Host", "--no-bonjour", "--port", std::to_string(port)}));
  ASSERT_EQ(host->port(), port);
  // Locks again because the first token came from the process that has ended. Assigning to the
  // same variable is what updates tapAt.
  lock = clientContext_.await(api.lockSimulator(ref, udid));
  std::optional<CommandAck> again;
  // At most 37 tries, ts 3 to 39, each with a fresh ts. A throwing send waits 250 ms, so the
  // pauses add up to about 9 seconds at worst. An acknowledgement that is not ok is retried
  // without a pause.
  for (std::int64_t ts = 3; ts < 40 && !(again && again->ok); ++ts) {
    try {
      again = clientContext_.await(session.send(tapAt(ts)));
    } catch (const std::exception&) {
      // Sends fail until the receiver has reconnected (after its back-off).
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // Still empty if every send threw, so this has to stop the test before the dereference below.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok) << again->error.value_or("");
  clientContext_.await(session.close());
  EXPECT_EQ(host->stop(), 0) << host->standardError();
}

TEST_F(HostSocketsEndToEnd, StreamsVideoAndProvesTheSignalingSocket) {
  const std::string udid = bootedDevice();
  HostProcess host = HostProcess::start(folders_, {"--name", "Socket Host", "--no-bonjour", "--ice-local-address",
                                                   "127.0.0.1"});
  const auto sockets = environment();
  auto [credentials, api, ref] = pair(host, sockets);

  // The video socket's first frame is the device's current thumbnail. The
  // limit is generous for a loaded machine; the host sends it at once.
  auto video = HostVideoClient::live(credentials, testing::kLoopbackRequestLimit, false, sockets);
  // The coroutine uses video, ref and udid by reference. That holds because await blocks this
  // function until the coroutine has finished.
  auto connectVideo = [&]() -> asio::awaitable<std::shared_ptr<HostVideoSession>> {
    co_return std::make_shared<HostVideoSession>(co_await video.connect(ref, udid));
  };
  std::shared_ptr<HostVideoSession> feed = clientContext_.await(connectVideo());
  // Two layers of optional: the outer one comes from awaitWithin and is empty if 30 seconds pass,
  // the inner one comes from the frame stream itself. Both must be set before the bytes can be
  // read.
  std::optional<std::optional<std::vector<std::uint8_t>>> frame =
      clientContext_.awaitWithin(feed->frames.next(), std::chrono::seconds(30));
  ASSERT_TRUE(frame && *frame) << "no video frame";
  const std::vector<std::uint8_t>& jpeg = **frame;
  // Four bytes leave room for separate start and end markers, and keep size() - 2 from wrapping
  // round. A complete JPEG opens with FF D8 and closes with FF D9, so a truncated frame fails the
  // last two checks.
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  clientContext_.await(feed->close());

  // A created session's signaling socket: connect returns once the host has
  // answered its ping.
  const SessionCreateResponse created = clientContext_.await(
      api.createSession(ref, udid, SessionCreateRequest{.mode = "webrtc", .quality = "medium", .fps = 30}));
  // The host returns a path without scheme or address; connect receives it together with ref,
  // which supplies the endpoint.
  EXPECT_EQ(created.signalingUrl, "/v1/sessions/" + created.sessionId + "/signal");
  auto signaling = HostSignalingClient::live(credentials, testing::kLoopbackRequestLimit, false, sockets);
  auto connectSignaling = [&]() -> asio::awaitable<std::shared_ptr<HostSignalingSession>> {
    co_return std::make_shared<HostSignalingSession>(co_await signaling.connect(ref, created.signalingUrl));
  };
  std::shared_ptr<HostSignalingSession> channel = clientContext_.await(connectSignaling());
  clientContext_.await(channel->close());
  // A closed signaling socket ends its session on the host.
  const auto sessionGone = [&] {
    // An answer means the session still exists and 404 means it is gone. Any other HTTP status
    // returns false, so polling goes on and a passing server error is not mistaken for the end of
    // the session.
    try {
      clientContext_.await(api.fetchSessionStats(ref, created.sessionId));
      return false;
    } catch (const HostHTTPStatusError& error) {
      return error.statusCode() == 404;
    }
  };
  EXPECT_TRUE(eventually(sessionGone)) << "the session outlived its signaling socket";
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

}  // namespace
}  // namespace tessaran
