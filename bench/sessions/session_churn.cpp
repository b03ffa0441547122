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

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/async/strand_actor.h"
#include "bench_command_line.h"
#include "client/host_api_client.h"
#include "client/host_socket_clients.h"
#include "paired_client.h"
#include "support/loopback_viewer.h"
#include "webrtc/webrtc_client.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  bench::HostFlags host;
  std::string udid;
  int sessions = 200;
  int idleSeconds = 60;
};

const bench::Usage kUsage{"tessaran_session_churn",
                          "--pid PID --port N --fingerprint HEX --code CODE --udid UDID [--sessions N] "
                          "[--idle-seconds S]"};

Options parse(int argc, char** argv) {
  Options options;
  bench::FlagReaders readers{
      {"--udid", [&](const std::string& value) { options.udid = value; }},
      {"--sessions", [&](const std::string& value) { options.sessions = std::atoi(value.c_str()); }},
      {"--idle-seconds", [&](const std::string& value) { options.idleSeconds = std::atoi(value.c_str()); }},
  };
  options.host.addReaders(readers);
  bench::readFlags(argc, argv, kUsage, readers);
  if (!options.host.complete() ||
      options.udid.empty() || options.sessions <= 0) {
    kUsage.fail("missing option");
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

enum class Ending { deleted, socketClosed, viewerBye, replaced };

// One viewer on one session, and what became of its "control" channel.
struct Viewer {
  std::shared_ptr<testing::LoopbackViewer> signaled;
  std::atomic<bool> controlOpen = false;
  std::atomic<bool> controlClosed = false;
};

class Churn {
 public:
  explicit Churn(Options options) : options_(std::move(options)) {}

  void pair() {
    client_.pair({.port = options_.host.port, .fingerprint = options_.host.fingerprint, .code = options_.host.code,
                  .deviceName = "session churn"});
  }

  // Creates a session and negotiates its viewer; nothing when it failed.
  std::shared_ptr<Viewer> open(std::string& sessionID) {
    const SessionCreateRequest body{.mode = "webrtc", .quality = "medium", .fps = 30};
    sessionID = client_.await(client_.api.createSession(client_.ref, options_.udid, body)).sessionId;
    auto viewer = std::make_shared<Viewer>();
    std::weak_ptr<Viewer> weak = viewer;
    auto watchControl = [weak](WebRTCClient& client) {
      client.onDataChannelStateChange = [weak](RtcDataChannelState state) {
        auto self = weak.lock();
        if (!self) return;
        if (state == RtcDataChannelState::open) self->controlOpen = true;
        if (state == RtcDataChannelState::closed) self->controlClosed = true;
      };
    };
    viewer->signaled =
        client_.await(testing::startViewer(client_.signaling, client_.ref, sessionID, client_.strand, watchControl));
    if (!testing::waitUntil([&] { return viewer->controlOpen.load(); }, 30s)) return nullptr;
    return viewer;
  }

  void end(const std::string& sessionID) { client_.await(client_.api.deleteSession(client_.ref, sessionID)); }

  void closeViewer(const std::shared_ptr<Viewer>& viewer) {
    auto client = viewer->signaled->client;
    client_.await(runOnStrand(client_.strand, [client] { client->close(); }));
    client_.await(viewer->signaled->channel->close());
  }

  // The host ended the session: did the viewer hear of it?
  void checkTold(const std::shared_ptr<Viewer>& viewer) {
    ++hostEndings;
    if (testing::waitUntil([&] { return viewer->signaled->bye.load(); }, 10s)) ++byes;
    if (testing::waitUntil([&] { return viewer->controlClosed.load(); }, 10s)) ++channelsClosed;
  }

  void run() {
    std::shared_ptr<Viewer> replacedViewer;
    for (int index = 0; index < options_.sessions; ++index) {
      if (index % 20 == 0) {  // progress, and where a run stopped
        const Held now = held(options_.host.pid);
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
        case Ending::socketClosed: {
          client_.await(viewer->signaled->channel->close());
          auto client = viewer->signaled->client;
          client_.await(runOnStrand(client_.strand, [client] { client->close(); }));
          break;
        }
        case Ending::viewerBye: {
          auto sending = viewer->signaled->channel->send(SignalingMessage::bye());
          client_.await(std::move(sending));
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
  const Options options_;
  bench::PairedClient client_;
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
  const auto started = held(options.host.pid);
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
  const Held before = settled(options.host.pid);
  const auto begun = SteadyClock::now();
  churn.run();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - begun).count();
  const Held after = settled(options.host.pid);
  // With no session open, nothing may keep growing.
  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
  const Held idle = held(options.host.pid);
  print("start", started);
  print("before", before);
  print("after", after);
  print("idle", idle);
  std::printf("sessions=%d connected=%d failed=%d seconds=%.1f host_endings=%d byes=%d control_closed=%d\n",
              options.sessions, churn.connected, churn.failed, seconds, churn.hostEndings, churn.byes,
              churn.channelsClosed);
  return churn.failed == 0 ? 0 : 1;
}
