/*
 * Builds the world the HTTP server tests run in and tears it down in a fixed order. Servers get
 * settings and collaborators from the fixture, run on its pool or on separate connection loops,
 * and are kept so that the destructor can stop them. Time inside a server comes from the manual
 * clock and sleeper, while the polling helpers here wait in real time. The log sinks are shared by
 * the whole process, so each fixture starts by clearing the HTTP lines. Fakes and the event list
 * are guarded by mutexes because pool threads and the test thread both use them.
 */
#include "host_services/support/server_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "base/json/json_errors.h"
#include "host_services/host_http_json.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_request_checks.h"
#include "host_services/support/webrtc_log.h"
#include "logging/log_system.h"
#include "net/host_http_server_error.h"

namespace tessaran::testing {

namespace {

class HTTPLogSink final : public LogSink {
 public:
  void write(const LogEvent& event) override {
    // Other categories are dropped here, so counts of HTTP lines are not disturbed by what other
    // parts of the process log.
    if (event.category != "http") return;
    std::lock_guard lock(mutex_);
    messages_.push_back(event.message);
    // Pushed under the same lock as the message, so index i in one list belongs to index i in the
    // other.
    levels_.push_back(event.level);
  }
  void flush() override {}
  std::optional<LogFilter> filter() const override { return std::nullopt; }
  std::optional<LogStringSet> redactionKeys() const override { return std::nullopt; }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Messages and levels are copied by separate calls; a line logged between the two makes the
  // later copy longer.
  std::vector<LogLevel> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    levels_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<LogLevel> levels_;  // of each message
};

// The process's log sinks of these tests, set up once and together: a
// second bootstrap would drop the sinks of the first, and with them every
// line a later test waits for.
struct TestLogSinks {
  std::shared_ptr<HTTPLogSink> http = std::make_shared<HTTPLogSink>();
  std::shared_ptr<InMemorySink> streaming = std::make_shared<InMemorySink>(100000);
};

// The static's initializer runs once, on the first call, even when threads race for it. The copies
// returned share their sinks with the log system, so reading them shows what was logged.
const TestLogSinks& testLogSinks() {
  static const auto sinks = [] {
    TestLogSinks made;
    LogSystem::bootstrap(LogConfiguration{}, {made.http, made.streaming});
    return made;
  }();
  return sinks;
}

HTTPLogSink& logSink() { return *testLogSinks().http; }

struct Greeting {
  std::string route;
  void encode(json::JsonWriter& writer) const { writer.set("route", route); }
};

}  // namespace

namespace streaming {
// Goes through the same one-time setup as the HTTP sink, so it does not matter which of the two is
// asked for first.
InMemorySink& managerLog() { return *testLogSinks().streaming; }
}  // namespace streaming

std::vector<std::string> httpLogLines() {
  // Log lines are delivered asynchronously; without the flush, a line already logged could be
  // absent from the copy.
  LogSystem::flush();
  return logSink().messages();
}

std::vector<LogLevel> httpLogLevels() {
  LogSystem::flush();
  return logSink().levels();
}

// Polls every 5 ms on the real clock, so it works while the manual clock stands still. On timeout
// it returns the lines there are, so the caller must still check how many it got.
std::vector<std::string> waitForHTTPLogLines(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto lines = httpLogLines();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = httpLogLines();
  }
  return lines;
}

void clearHTTPLogLines() {
  // Flushing first delivers the pending lines so that the clear removes them; otherwise they would
  // turn up after it.
  LogSystem::flush();
  logSink().clear();
}

HostTLSIdentity makeTestIdentity() { return makeTestIdentity(EVP_EC_gen("P-256")); }

HostTLSIdentity makeTestIdentity(EVP_PKEY* key) {
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Valid from a minute ago until an hour from now by the real clock, so a small clock difference
  // does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, signed with its own key: that makes it self-signed.
  X509_set_issuer_name(certificate, name);
  // The signature covers the fields set above, so it has to come last.
  X509_sign(certificate, key, EVP_sha256());
  return HostTLSIdentity(key, certificate);
}

asio::awaitable<std::vector<SimulatorInfo>> FakeInventory::fetchSimulators() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed listings count as fetches too.
  ++fetches_;
  if (failing_) throw std::runtime_error("simctl failed");
  co_return simulators_;
}

std::size_t FakeInventory::fetches() {
  std::lock_guard lock(mutex_);
  return fetches_;
}

asio::awaitable<void> FakeInventory::shutdown(std::string udid) {
  std::lock_guard lock(mutex_);
  // A failed shutdown leaves no record, so shutdowns() lists only those that succeeded.
  if (shutdownFailing_) throw std::runtime_error("simctl shutdown failed");
  shutdowns_.push_back(std::move(udid));
  co_return;
}

void FakeInventory::setShutdownFailing(bool failing) {
  std::lock_guard lock(mutex_);
  shutdownFailing_ = failing;
}

std::vector<std::string> FakeInventory::shutdowns() {
  std::lock_guard lock(mutex_);
  return shutdowns_;
}

void FakeInventory::setSimulators(std::vector<SimulatorInfo> simulators) {
  std::lock_guard lock(mutex_);
  simulators_ = std::move(simulators);
}

void FakeInventory::setFailing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

SimulatorInfo simulator(std::string udid, std::optional<SimulatorScreenInfo> screen) {
  SimulatorInfo info;
  info.udid = std::move(udid);
  info.name = "iPhone";
  info.runtime = "iOS 26.2";
  info.screen = screen;
  return info;
}

// Members are initialized in the order the class declares them: the pool and the clock come before
// the three objects built on them here.
ServerTest::ServerTest()
    : pairing(HostPairingStore::create(pool_.get_executor(), {.clock = clock.source()})),
      registry(HostStreamRegistry::create(pool_.get_executor())),
      hub(HostSignalingHub::create(pool_.get_executor())) {
  // The sinks outlive each test, so lines of the previous one are dropped here. This also installs
  // the sinks before the fixture makes any server.
  clearHTTPLogLines();
}

struct ServerTest::ConnectionLoops {
  ConnectionLoops() {
    for (auto& loop : loops) {
      // The guard must exist before the thread starts: run() on a loop without work returns at
      // once and leaves the loop stopped.
      guards.push_back(asio::make_work_guard(loop));
      threads.emplace_back([&loop] { loop.run(); });
    }
  }
  // Once the servers have stopped: each loop ends with the last of its
  // connections.
  void finish() {
    guards.clear();
    for (auto& thread : threads) thread.join();
    // Makes a second finish() harmless: the fixture calls it explicitly and the destructor calls
    // it again, when no thread is left to join.
    threads.clear();
  }
  ~ConnectionLoops() { finish(); }

  std::array<asio::io_context, 2> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// The order matters. Stopping a server is awaited on the pool, so the pool must still run, and the
// connection loops can end only once the servers have let go of their connections. The pool is
// joined last.
ServerTest::~ServerTest() {
  for (auto& server : servers_) run(server->stop());
  if (loops_) loops_->finish();
  pool_.join();
}

std::vector<asio::any_io_executor> ServerTest::connectionLoops() {
  // Later calls return executors of the same two loops, so servers of one test share them.
  if (!loops_) loops_ = std::make_unique<ConnectionLoops>();
  std::vector<asio::any_io_executor> executors;
  for (auto& loop : loops_->loops) executors.push_back(loop.get_executor());
  return executors;
}

std::string ServerTest::pairClient(HostClientRole role) {
  auto code = run(pairing->currentPairingCode());
  if (!code) throw std::runtime_error("no pairing code");
  auto response = run(pairing->pair(PairRequest{.pairingCode = *code, .deviceName = "Test Phone"}, std::nullopt));
  // The role is changed only after pairing, through the client ID derived from the token; a
  // controller is left as pairing made it.
  if (role != HostClientRole::controller) run(pairing->setRole(role, clientID(response.deviceToken)));
  return response.deviceToken;
}

HostHTTPServer::Settings ServerTest::settings(std::string listenAddress) {
  HostHTTPServer::Settings settings;
  settings.listenAddress = std::move(listenAddress);
  settings.clock = clock.source();
  settings.sleep = sleeper.function();
  // What the kernel knows of each connection but its round trip: loopback's
  // is a few microseconds, which a loaded machine stretches, and the manual
  // clock's timings must not move with it.
  settings.peerTransport = [](int descriptor) {
    auto transport = HostHTTPServer::socketPeerTransport(descriptor);
    // Only the round trip is reset; the other values still come from the real socket, and a
    // missing result stays missing.
    if (transport) transport->roundTrip = {};
    return transport;
  };
  settings.advertiser = advertiser;
  settings.routes = testRoutes();
  settings.channelRoutes = HostRoutes::standardChannels();
  return settings;
}

HostHTTPServer::Collaborators ServerTest::collaborators(HostServerSecurity security) {
  HostHTTPServer::Collaborators result;
  result.inventory = inventory;
  result.pairing = pairing;
  result.security = std::move(security);
  result.serviceName = "Studio Mac";
  result.signalingHub = hub;
  result.streamRegistry = registry;
  // The handler captures the fixture itself, so servers must be stopped before the fixture's
  // members go; the destructor does that first.
  result.lifecycleEventHandler = [this](const HostHTTPServer::LifecycleEvent& event) {
    std::lock_guard lock(eventsMutex_);
    events_.push_back(event);
  };
  return result;
}

std::shared_ptr<HostHTTPServer> ServerTest::makeServer(HostHTTPServer::Settings settings, HostServerSecurity security) {
  auto server = HostHTTPServer::create(executor(), collaborators(std::move(security)), std::move(settings));
  // Kept so that the destructor stops the server even if the test has dropped its own pointer.
  servers_.push_back(server);
  return server;
}

std::uint16_t ServerTest::startServer(const std::shared_ptr<HostHTTPServer>& server) {
  return run(server->start(std::nullopt));
}

HostRoute ServerTest::heldRoute(std::string path) {
  // Captures the shared counter and the sleep function instead of the fixture. The coroutine reads
  // them through the closure, so the handler object must live until the request ends.
  auto handler = [started = heldRequests, sleep = sleeper.function()](const HostRouteContext&,
                                                                      HTTPRequest) -> asio::awaitable<HTTPResponse> {
    // Counted before the sleep, so a test that sees the count rise knows the request is inside the
    // handler.
    ++*started;
    co_await sleep(std::chrono::hours(1));
    co_return jsonResponse(Greeting{"held"});
  };
  return HostRoute{HTTPMethod::get, RoutePath::whole(std::move(path)), HostAccess::open, std::move(handler)};
}

bool ServerTest::waitForHeldLine() {
  return waitUntil([this] {
    const auto next = sleeper.nextWakeUp();
    // The one-second limit tells a held line from longer sleeps: with the clock at T, a wake-up at
    // T+1 s counts, while a held route's at T+3600 s does not.
    return next && *next <= clock.now() + std::chrono::seconds(1);
  });
}

// The condition runs on the calling thread, so it must do its own locking for state the server
// changes. It is checked before the deadline, so one that already holds returns true without
// sleeping.
bool ServerTest::waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<HostHTTPServer::LifecycleEvent> ServerTest::events() {
  std::lock_guard lock(eventsMutex_);
  return events_;
}

std::string ServerTest::exchange(const std::string& address, std::uint16_t port, const std::string& request,
                                 std::optional<TLSClientOptions> tls) {
  auto client = TestClient::connect(address, port, std::move(tls));
  client.send(request);
  return client.readToEnd();
}

std::vector<HostRoute> testRoutes() {
  using Route = HostRoute;
  using Path = RoutePath;
  using Check = HostAccess;
  auto greet = [](std::string name) {
    // The name is copied into the closure, since greet's own parameter is gone by the time a
    // request arrives.
    return [name](const HostRouteContext&, HTTPRequest) -> asio::awaitable<HTTPResponse> {
      co_return jsonResponse(Greeting{name});
    };
  };
  return {
      Route{HTTPMethod::get, Path::whole("/v1/protocol"), Check::open, greet("protocol")},
      Route{HTTPMethod::get, Path::whole("/v1/host"), Check::paired, greet("host")},
      Route{HTTPMethod::get, Path::around("/v1/simulators/", "/thumbnail"), Check::paired, greet("thumbnail")},
      Route{HTTPMethod::get, Path::whole("/v1/broken"), Check::open,
            [](const HostRouteContext&, HTTPRequest) -> asio::awaitable<HTTPResponse> {
              // This failure is returned as a finished response, whereas the throw route below
              // leaves the handler by exception.
              co_return errorResponse(HTTPResponse::Status::internalServerError, "pairing_unavailable");
            }},
      Route{HTTPMethod::post, Path::whole("/v1/pair"), Check::open, greet("pair")},
      // The parameter names what the handler throws: "decoding" a json::DecodingError,
      // "request" and "header" a HostHTTPServerError (invalidRequest, invalidResponseHeader),
      // "value" a thrown int (no exception class at all), anything else a std::runtime_error.
      Route{HTTPMethod::post, Path::around("/v1/simulators/", "/throw"), Check::open,
            [](const HostRouteContext&, HTTPRequest request) -> asio::awaitable<HTTPResponse> {
              // "/v1/simulators/decoding/throw" gives "decoding"; a path without a parameter gives
              // an empty kind and ends at the std::runtime_error.
              const auto kind = pathParameter(request.path, "/v1/simulators/", "/throw").value_or("");
              if (kind == "decoding") {
                throw json::DecodingError(json::DecodingError::Case::keyNotFound, {}, "no body");
              }
              if (kind == "request") throw HostHTTPServerError(HostHTTPServerError::Case::invalidRequest);
              if (kind == "header") throw HostHTTPServerError(HostHTTPServerError::Case::invalidResponseHeader);
              // An int is not caught by a handler for std::exception, only by one for int or by
              // catch (...).
              if (kind == "value") throw 42;
              throw std::runtime_error("handler failed");
              // Never reached, but it makes the lambda a coroutine. Without it the exceptions
              // would leave the plain call instead of surfacing when the awaitable is awaited.
              co_return HTTPResponse{};
            }},
      Route{HTTPMethod::delete_, Path::around("/v1/sessions/"), Check::open, greet("delete")},
  };
}

}  // namespace tessaran::testing
