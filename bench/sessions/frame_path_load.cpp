// tessaran_frame_path_load: streams of a running tessaran-host watched by
// webrtcbin viewers, with the host's CPU time read from /proc over a steady
// stretch. Used by scripts/bench-frame-path, which starts the host with
// booted stand-in devices in a loopback-only network namespace and sets a
// bare gst-launch-1.0 pipeline beside it.
//
//   tessaran_frame_path_load --pid 1234 --port 4280 --fingerprint HEX --code 123456 --udid A [--udid B]
//                            [--quality medium] [--fps 30] [--warmup 3] [--seconds 10]
//
// One session per --udid, each with its own viewer. Once every viewer decodes,
// it waits --warmup seconds and then measures --seconds: the host's user and
// system CPU seconds, and per viewer the frames decoded and their size.
// The host boosts a capture for 15 s after a session starts (every frame is
// sent, changed or not), so warm-up and measure stay within those 15 s.
// Prints one line of key=value figures:
//   streams=2 seconds=10.0 host_cpu_s=3.41 decoded_fps=30.0 width=332 height=720
// (decoded_fps is the viewers' mean, the size the first viewer's).
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<std::string> udids;
  std::string quality = "medium";
  int fps = 30;
  double warmupSeconds = 3;
  double seconds = 10;
};

const bench::Usage kUsage{"tessaran_frame_path_load",
                          "--pid PID --port N --fingerprint HEX --code CODE --udid UDID [--udid UDID...] "
                          "[--quality NAME] [--fps N] [--warmup S] [--seconds S]"};

Options parse(int argc, char** argv) {
  Options options;
  bench::FlagReaders readers{
      {"--udid", [&](const std::string& value) { options.udids.push_back(value); }},
      {"--quality", [&](const std::string& value) { options.quality = value; }},
      {"--fps", [&](const std::string& value) { options.fps = std::atoi(value.c_str()); }},
      {"--warmup", [&](const std::string& value) { options.warmupSeconds = std::atof(value.c_str()); }},
      {"--seconds", [&](const std::string& value) { options.seconds = std::atof(value.c_str()); }},
  };
  options.host.addReaders(readers);
  bench::readFlags(argc, argv, kUsage, readers);
  if (!options.host.complete() ||
      options.udids.empty() || options.fps <= 0 || options.seconds <= 0) {
    kUsage.fail("missing option");
  }
  return options;
}

// The process's user and system CPU time so far, from /proc/<pid>/stat.
double cpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted after its ')'.
  const auto closing = stat.rfind(')');
  if (closing == std::string::npos) return 0;
  std::istringstream fields(stat.substr(closing + 2));
  std::string field;
  long user = 0;
  long system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::atol(field.c_str());
    if (index == 15) {
      system = std::atol(field.c_str());
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the decoded frames and keeps the last size.
struct DecodedFrames final : RtcVideoRenderer {
  void renderFrame(const RtcVideoFrame& frame) override {
    if (!frame.buffer) return;
    width = frame.buffer->width();
    height = frame.buffer->height();
    count.fetch_add(1);
  }
  std::atomic<std::int64_t> count = 0;
  std::atomic<int> width = 0;
  std::atomic<int> height = 0;
};

struct Stream {
  std::string sessionID;
  std::shared_ptr<testing::LoopbackViewer> viewer;
  std::shared_ptr<DecodedFrames> frames = std::make_shared<DecodedFrames>();
};

class Load {
 public:
  explicit Load(Options options) : options_(std::move(options)) {}
  // The viewers go while the client's context is stopped but still there.
  ~Load() { client_.context.stop(); }

  void pair() {
    client_.pair({.port = options_.host.port, .fingerprint = options_.host.fingerprint, .code = options_.host.code,
                  .deviceName = "frame path load"});
  }

  // A session per simulator, each decoding; false when one never did.
  bool open() {
    for (const auto& udid : options_.udids) {
      Stream stream;
      const SessionCreateRequest body{.mode = "webrtc", .quality = options_.quality, .fps = options_.fps};
      stream.sessionID = client_.await(client_.api.createSession(client_.ref, udid, body)).sessionId;
      auto renderer = stream.frames;
      auto watch = [renderer](WebRTCClient& client) { client.addRenderer(renderer); };
      stream.viewer =
          client_.await(testing::startViewer(client_.signaling, client_.ref, stream.sessionID, client_.strand, watch));
      streams_.push_back(std::move(stream));
    }
    for (const auto& stream : streams_) {
      if (!testing::waitUntil([&] { return stream.frames->count.load() > 0; }, 60s)) return false;
    }
    return true;
  }

  void measure() {
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.warmupSeconds));
    std::vector<std::int64_t> decodedBefore;
    for (const auto& stream : streams_) decodedBefore.push_back(stream.frames->count.load());
    const double cpuBefore = cpuSeconds(options_.host.pid);
    const auto begun = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.seconds));
    const double cpu = cpuSeconds(options_.host.pid) - cpuBefore;
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - begun).count();
    double fps = 0;
    for (std::size_t index = 0; index < streams_.size(); ++index) {
      fps += static_cast<double>(streams_[index].frames->count.load() - decodedBefore[index]) / seconds;
    }
    fps /= static_cast<double>(streams_.size());
    std::printf("streams=%zu seconds=%.1f host_cpu_s=%.3f decoded_fps=%.1f width=%d height=%d\n", streams_.size(),
                seconds, cpu, fps, streams_.front().frames->width.load(), streams_.front().frames->height.load());
    std::fflush(stdout);
  }

  void close() {
    for (const auto& stream : streams_) {
      client_.await(client_.api.deleteSession(client_.ref, stream.sessionID));
      auto client = stream.viewer->client;
      client_.await(runOnStrand(client_.strand, [client] { client->close(); }));
      client_.await(stream.viewer->channel->close());
    }
  }

 private:
  const Options options_;
  bench::PairedClient client_;
  std::vector<Stream> streams_;
};

}  // namespace
}  // namespace tessaran

int main(int argc, char** argv) {
  using namespace tessaran;
  Load load(parse(argc, argv));
  load.pair();
  if (!load.open()) {
    std::fprintf(stderr, "tessaran_frame_path_load: a viewer decoded nothing within a minute\n");
    return 1;
  }
  load.measure();
  load.close();
  return 0;
}
