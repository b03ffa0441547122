// tessaran_session_churn: streaming sessions on a running tessaran-host, one
// after another, ended every way a session ends, with the host's descriptors,
// threads and resident memory read from /proc before and after. Used by
// scripts/bench-sessions, which starts the host with a booted stand-in device
// in a loopback-only network namespace.
//
//   tessaran_session_churn --pid 1234 --port 4280 --fingerprint HEX --code 123456 --udid UDID --sessions 200
//
// Each session: POST /v1/simulators/{udid}/sessions, the signaling socket, a
// WebRTCClient viewer (webrtcbin) that offers and waits until its "control"
// channel is open; then, in turn, DELETE /v1/sessions/{id}, the viewer
// closing its signaling socket, the viewer's bye, or the next session of the
// same client replacing it. For the host's own endings (DELETE, replaced) it
// counts whether the viewer got `bye` and saw its "control" channel close.
// Prints the figures as key=value lines: at start, "before" (after one
// warm-up session, settled), "after" (settled) and "idle" (a minute later
// with no session open).
#include <dirent.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "client/host_api_client.h"
#include "client/host_socket_clients.h"
#include "platform/async/strand_actor.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/webrtc_client.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int pid = 0;
  int port = 0;
  std::string fingerprint;
  std::string code;
  std::string udid;
  int sessions = 200;
  int idleSeconds = 60;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "tessaran_session_churn: %s\nusage: tessaran_session_churn --pid PID --port N --fingerprint HEX "
               "--code CODE --udid UDID [--sessions N] [--idle-seconds S]\n",
               problem);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--pid") {
      options.pid = std::atoi(value.c_str());
    } else if (name == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (name == "--fingerprint") {
      options.fingerprint = value;
    } else if (name == "--code") {
      options.code = value;
    } else if (name == "--udid") {
      options.udid = value;
    } else if (name == "--sessions") {
      options.sessions = std::atoi(value.c_str());
    } else if (name == "--idle-seconds") {
      options.idleSeconds = std::atoi(value.c_str());
    } else {
      usage("unknown option");
    }
  }
  if (options.pid <= 0 || options.port <= 0 || options.fingerprint.empty() || options.code.empty() ||
      options.udid.empty() || options.sessions <= 0) {
    usage("missing option");
  }
  return options;
}

// What the host process holds, from /proc.
struct Held {
  int descriptors = 0;
  int threads = 0;
  long residentKiB = 0;
};

int entriesOf(const std::string& folder) {
  int count = 0;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
  }
  return count;
}

Held held(int pid) {
  Held result;
  const std::string proc = "/proc/" + std::to_string(pid);
  result.descriptors = entriesOf(proc + "/fd");
  result.threads = entriesOf(proc + "/task");
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) result.residentKiB = std::atol(line.c_str() + 6);
  }
  return result;
}

// Once the host's thread and descriptor counts have not moved for `quiet` (at most a minute).
Held settled(int pid, std::chrono::seconds quiet = 5s) {
  const auto end = SteadyClock::now() + 60s;
  Held last = held(pid);
  auto stableSince = SteadyClock::now();
  while (SteadyClock::now() < end) {
    std::this_thread::sleep_for(200ms);
    const Held current = held(pid);
    if (current.threads != last.threads || current.descriptors != last.descriptors) {
      stableSince = SteadyClock::now();
    } else if (SteadyClock::now() - stableSince >= quiet) {
      return current;
    }
    last = current;
  }
  return held(pid);
}

template <class Ready>
bool waitUntil(Ready ready, std::chrono::seconds limit = 30s) {
  const auto deadline = SteadyClock::now() + limit;
  while (!ready()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

enum class Ending { deleted, socketClosed, viewerBye, replaced };

// One viewer on one session: its signaling socket and its webrtcbin client.
struct Viewer {
  std::shared_ptr<HostSignalingSession> channel;
  std::shared_ptr<WebRTCClient> client;
  std::atomic<bool> answered = false;
  std::atomic<bool> bye = false;
  std::atomic<bool> controlOpen = false;
  std::atomic<bool> controlClosed = false;
};

class Churn {
 public:
  explicit Churn(Options options)
      : options_(std::move(options)),
        work_(context_.get_executor()),
        thread_([this] { context_.run(); }),
        strand_(asio::make_strand(context_)) {}
  ~Churn() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    return asio::co_spawn(context_, std::move(awaitable), asio::use_future).get();
  }

  void pair() {
    sockets_ = SocketClientEnvironment::live(context_.get_executor());
    api_ = HostAPIClient::live(10s, false, credentials(), sockets_.api);
    const HostEndpoint endpoint{"127.0.0.1", options_.port, HostEndpoint::Scheme::https};
    const PairRequest request{.pairingCode = options_.code, .deviceName = "session churn", .model = "bench"};
    const PairResponse paired = await(api_.pair(endpoint, request, options_.fingerprint));
    stored_->deviceToken = paired.deviceToken;
    const StoredHostEndpoint own{.host = "127.0.0.1", .port = options_.port, .scheme = HostEndpoint::Scheme::https};
    ref_ = HostRef{.id = "H", .displayName = "host", .host = "127.0.0.1", .port = options_.port, .endpoints = {own}};
    signaling_ = HostSignalingClient::live(credentials(), 10s, false, sockets_);
  }

  // Creates a session and negotiates its viewer; nothing when it failed.
  std::shared_ptr<Viewer> open(std::string& sessionID) {
    const SessionCreateRequest body{.mode = "webrtc", .quality = "medium", .fps = 30};
    sessionID = await(api_.createSession(ref_, options_.udid, body)).sessionId;
    auto viewer = std::make_shared<Viewer>();
    auto connect = [this, sessionID]() -> asio::awaitable<std::shared_ptr<HostSignalingSession>> {
      co_return std::make_shared<HostSignalingSession>(co_await signaling_.connect(ref_, "/v1/sessions/" + sessionID + "/signal"));
    };
    viewer->channel = await(connect());
    const auto strand = strand_;
    await(runOnStrand(strand_, [viewer, strand] {
      viewer->client = WebRTCClient::create(strand, makeGstRtcPeerFactory());
      std::weak_ptr<Viewer> weak = viewer;
      viewer->client->onIceCandidate = [weak, strand](WebRTCIceCandidate candidate) {
        auto self = weak.lock();
        if (!self) return;
        auto message = SignalingMessage::ice(
            {.candidate = candidate.sdp, .sdpMLineIndex = candidate.sdpMLineIndex, .sdpMid = candidate.sdpMid});
        asio::co_spawn(strand, self->channel->send(std::move(message)), asio::detached);
      };
      viewer->client->onDataChannelStateChange = [weak](RtcDataChannelState state) {
        auto self = weak.lock();
        if (!self) return;
        if (state == RtcDataChannelState::open) self->controlOpen = true;
        if (state == RtcDataChannelState::closed) self->controlClosed = true;
      };
      viewer->client->start({.iceLocalAddresses = {"127.0.0.1"}});
    }));
    auto relay = [](std::shared_ptr<Viewer> viewer) -> asio::awaitable<void> {
      while (auto message = co_await viewer->channel->messages.next()) {
        if (const auto* answer = message->as<SignalingAnswer>()) {
          co_await viewer->client->setRemoteDescription(RtcSdpType::answer, answer->sdp);
          viewer->answered = true;
        } else if (const auto* candidate = message->as<SignalingIceCandidate>()) {
          if (candidate->sdpMLineIndex) {
            co_await viewer->client->addRemoteCandidate(candidate->candidate, *candidate->sdpMLineIndex,
                                                        candidate->sdpMid);
          }
        } else if (message->type() == SignalingMessage::Type::bye) {
          viewer->bye = true;
        }
      }
    };
    asio::co_spawn(strand_, relay(viewer), asio::detached);
    auto offer = [](std::shared_ptr<Viewer> viewer) -> asio::awaitable<void> {
      const std::string sdp = co_await viewer->client->createOffer(false);
      auto sending = viewer->channel->send(SignalingMessage::offer({.sdp = sdp}));
      co_await std::move(sending);
    };
    asio::co_spawn(strand_, offer(viewer), asio::use_future).get();
    if (!waitUntil([&] { return viewer->controlOpen.load(); })) return nullptr;
    return viewer;
  }

  void end(const std::string& sessionID) { await(api_.deleteSession(ref_, sessionID)); }

  void closeViewer(const std::shared_ptr<Viewer>& viewer) {
    await(runOnStrand(strand_, [viewer] { viewer->client->close(); }));
    await(viewer->channel->close());
  }

  // The host ended the session: did the viewer hear of it?
  void checkTold(const std::shared_ptr<Viewer>& viewer) {
    ++hostEndings;
    if (waitUntil([&] { return viewer->bye.load(); }, 10s)) ++byes;
    if (waitUntil([&] { return viewer->controlClosed.load(); }, 10s)) ++channelsClosed;
  }

  void run() {
    std::shared_ptr<Viewer> replacedViewer;
    for (int index = 0; index < options_.sessions; ++index) {
      if (index % 20 == 0) {  // progress, and where a run stopped
        const Held now = held(options_.pid);
        std::fprintf(stderr, "session %d: fds=%d threads=%d rss_kib=%ld\n", index, now.descriptors, now.threads,
                     now.residentKiB);
      }
      std::string sessionID;
      auto viewer = open(sessionID);
      if (replacedViewer) {  // this session's creation ended the previous one
        checkTold(replacedViewer);
        closeViewer(replacedViewer);
        replacedViewer.reset();
      }
      if (!viewer) {
        ++failed;
        continue;
      }
      ++connected;
      switch (static_cast<Ending>(index % 4)) {
        case Ending::deleted:
          end(sessionID);
          checkTold(viewer);
          closeViewer(viewer);
          break;
        case Ending::socketClosed:
          await(viewer->channel->close());
          await(runOnStrand(strand_, [viewer] { viewer->client->close(); }));
          break;
        case Ending::viewerBye: {
          auto sending = viewer->channel->send(SignalingMessage::bye());
          await(std::move(sending));
          closeViewer(viewer);
          break;
        }
        case Ending::replaced:
          replacedViewer = viewer;  // the next creation ends it
          break;
      }
    }
    if (replacedViewer) closeViewer(replacedViewer);  // nothing replaced the last one: its socket's close ends it
  }

  int connected = 0;
  int failed = 0;
  int hostEndings = 0;
  int byes = 0;
  int channelsClosed = 0;

 private:
  HostCredentialsStore credentials() {
    auto stored = stored_;
    const std::string fingerprint = options_.fingerprint;
    return HostCredentialsStore{
        .load = [stored, fingerprint](const std::string&) -> std::optional<HostCredentials> {
          return HostCredentials{.deviceToken = stored->deviceToken, .certificateFingerprint = fingerprint};
        },
        .save = [](const std::string&, const HostCredentials&) {},
        .remove = [](const std::string&) {},
    };
  }

  const Options options_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  const asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<HostCredentials> stored_ = std::make_shared<HostCredentials>();
  SocketClientEnvironment sockets_;
  HostAPIClient api_;
  HostSignalingClient signaling_;
  HostRef ref_;
};

void print(const char* label, const Held& figures) {
  std::printf("%s_fds=%d %s_threads=%d %s_rss_kib=%ld\n", label, figures.descriptors, label, figures.threads, label,
              figures.residentKiB);
}

}  // namespace
}  // namespace tessaran

int main(int argc, char** argv) {
  using namespace tessaran;
  const Options options = parse(argc, argv);
  const auto started = held(options.pid);
  Churn churn(options);
  churn.pair();
  // One session first: what lives as long as the host (its GStreamer
  // registry, clock thread, DTLS certificate, encoder tables) is made then.
  {
    std::string sessionID;
    if (auto viewer = churn.open(sessionID)) {
      churn.end(sessionID);
      churn.closeViewer(viewer);
    }
  }
  const Held before = settled(options.pid);
  const auto begun = SteadyClock::now();
  churn.run();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - begun).count();
  const Held after = settled(options.pid);
  // With no session open, nothing may keep growing.
  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
  const Held idle = held(options.pid);
  print("start", started);
  print("before", before);
  print("after", after);
  print("idle", idle);
  std::printf("sessions=%d connected=%d failed=%d seconds=%.1f host_endings=%d byes=%d control_closed=%d\n",
              options.sessions, churn.connected, churn.failed, seconds, churn.hostEndings, churn.byes,
              churn.channelsClosed);
  return churn.failed == 0 ? 0 : 1;
}
