/*
 * Plays one booted device from a single poll loop: it sets up the files, framebuffer, optional
 * window and socket, then reacts to signals, timer ticks, window taps and client lines until it is
 * told to stop. Window taps and client requests, apart from subscribing, go through apply(), which
 * changes the screen model, redraws, journals and logs. A redraw passes the canvas to the
 * framebuffer and the window and tells subscribers. Malformed requests throw, and serveClient()
 * turns that into an error reply. Clients are removed only in the loop and at teardown, because
 * the loop addresses them by index.
 */
#include "device/device_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "device/device_window.h"
#include "models/simctl_device_list.h"

namespace tessaran::device {
namespace {

constexpr std::size_t kMaxClients = 32;
constexpr long kTickNanoseconds = 100'000'000;
constexpr long kMotionTickNanoseconds = 33'333'333;  // 30 frames a second
constexpr std::chrono::seconds kHeartbeatInterval{2};
// A device that runs for weeks must not fill the disk: the log starts over
// past this size (log stream followers notice and read from the start).
constexpr std::streamoff kMaxSystemLog = 8 * 1024 * 1024;

// The clock is read once so that seconds and milliseconds belong to the same instant. The
// remainder of the epoch milliseconds is padded to three digits: 1700000000007 ends in ".007".
std::string logTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char result[48];
  std::snprintf(result, sizeof result, "%s.%03lld", text, static_cast<long long>(millis));
  return result;
}

// Throws when the key is absent, not a number or not finite. serveClient() sends the exception's
// text back, so it names the key.
double number(const json::Json& request, const char* key) {
  auto found = request.find(key);
  if (found == request.end() || !found->is_number()) throw sim::HidError(std::string("missing number \"") + key + "\"");
  double value = found->get<double>();
  if (!std::isfinite(value)) throw sim::HidError(std::string("\"") + key + "\" is not finite");
  return value;
}

std::string text(const json::Json& request, const char* key) {
  auto found = request.find(key);
  if (found == request.end() || !found->is_string()) throw sim::HidError(std::string("missing text \"") + key + "\"");
  return found->get<std::string>();
}

// The character a HID keyboard usage types, if any.
std::string characterForKey(std::int64_t usage) {
  // Usages 4 to 29 are a to z, so 11 gives 'a' + 7, an h. Digits start at 1: 30 gives 1, 38 gives
  // 9, and 0 follows at 39. Other usages give an empty string, which apply() still accepts as a
  // key press.
  if (usage >= 4 && usage <= 29) return std::string(1, static_cast<char>('a' + (usage - 4)));
  if (usage >= 30 && usage <= 38) return std::string(1, static_cast<char>('1' + (usage - 30)));
  if (usage == 39) return "0";
  if (usage == 44) return " ";
  return "";
}

}  // namespace

// screen_ is built from record_, not from the parameter, which has been moved from by then. This
// relies on record_ being declared before screen_ in the class.
DeviceProcess::DeviceProcess(std::filesystem::path folder, sim::DeviceRecord record)
    : folder_(std::move(folder)),
      record_(std::move(record)),
      screen_(record_.name, SimctlRuntime::displayName(record_.runtimeIdentifier), static_cast<int>(record_.screen.widthPixels),
              static_cast<int>(record_.screen.heightPixels), record_.screen.scale) {
  screen_.setOrientation(record_.settings.orientation);
  screen_.setAppearance(record_.settings.appearance);
  screen_.setStatusBar(record_.settings.statusBar);
}

DeviceProcess::~DeviceProcess() { tearDown(); }

// The order matters to other processes: the first frame is published and the socket listens before
// the pid file appears, so whoever waits for that file finds both. A failure throws out of run()
// and leaves the cleanup to the destructor.
void DeviceProcess::setUp() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // The signals must be blocked to arrive through the signalfd; unblocked, SIGTERM would end the
  // process before tearDown() could remove the files.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC);

  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  setTickPeriod(kTickNanoseconds);

  events_.open(folder_ / sim::DeviceFiles::kEvents, std::ios::app | std::ios::binary);
  systemLog_.open(folder_ / sim::DeviceFiles::kSystemLog, std::ios::app | std::ios::binary);

  std::uint32_t width = record_.screen.widthPixels, height = record_.screen.heightPixels;
  framebuffer_ = std::make_unique<sim::SharedFramebufferWriter>(
      sim::SharedFramebufferWriter::create(folder_ / sim::DeviceFiles::kFramebuffer, width, height));

  // The window is optional: without DISPLAY, or when opening fails, window_ stays null and the
  // device runs with framebuffer and socket alone.
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    window_ = DeviceWindow::open(folder_, record_.name + " - " + SimctlRuntime::displayName(record_.runtimeIdentifier));
    if (!window_) std::cerr << "tessaran-sim-device: no window on display " << display << "\n";
  }
  redraw(true);

  auto socketPath = folder_ / sim::DeviceFiles::kHidSocket;
  // A socket file left by an earlier run would make bind() fail with the address in use.
  std::filesystem::remove(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Must come before strcpy: sun_path holds the terminating zero too, so a path as long as the
  // array is already refused.
  if (socketPath.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::strcpy(address.sun_path, socketPath.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error(std::string("cannot listen on ") + socketPath.string() + ": " + std::strerror(errno));
  }
  log("lifecycle", "device booted: " + record_.name);
  // Ready: readers may take the device as booted from now on.
  sim::writeFileAtomically(folder_ / sim::DeviceFiles::kPid, std::to_string(::getpid()) + "\n");
}

// Runs both from run() and from the destructor, so the loop's own descriptors become -1 once
// closed and a second call finds nothing left to close. The pid file goes first, so that readers
// stop taking the device as booted before the socket vanishes. The error_code overloads keep a
// failed removal from throwing out of the destructor.
void DeviceProcess::tearDown() {
  std::error_code error;
  if (listener_ >= 0) {
    std::filesystem::remove(folder_ / sim::DeviceFiles::kPid, error);
    std::filesystem::remove(folder_ / sim::DeviceFiles::kHidSocket, error);
    ::close(listener_);
    listener_ = -1;
  }
  std::filesystem::remove(folder_ / sim::DeviceFiles::kWindow, error);
  for (auto& client : clients_) ::close(client->fd);
  clients_.clear();
  window_.reset();
  if (timer_ >= 0) ::close(std::exchange(timer_, -1));
  if (signals_ >= 0) ::close(std::exchange(signals_, -1));
}

int DeviceProcess::run() {
  setUp();
  for (;;) {
    // Rebuilt on each pass because clients come and go. The places are fixed: signals 0, timer 1,
    // listener 2, the window 3 if there is one, then clients_ in order. With a window firstClient
    // is 4, so fds[6] belongs to clients_[2].
    std::vector<pollfd> fds = {{signals_, POLLIN, 0}, {timer_, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (window_) fds.push_back({window_->descriptor(), POLLIN, 0});
    const std::size_t firstClient = fds.size();
    for (const auto& client : clients_) fds.push_back({client->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents) {
      log("lifecycle", "device shutting down");
      tearDown();
      return 0;
    }
    if (fds[1].revents) {
      std::uint64_t expirations = 0;
      // The read is what clears the timer's readiness; without it poll would return at once again.
      // A late wake covering several expirations counts as one tick.
      if (::read(timer_, &expirations, sizeof expirations) < 0) expirations = 0;
      // Only a clock that shows another time is new content; a frozen one
      // (a status bar override) leaves the screen, and its captures, still.
      if (screen_.motion()) {
        screen_.advance();
        redraw();
      } else if (screen_.clockFace(std::chrono::system_clock::now()) != lastDrawnClock_) {
        redraw();
      }
      // At 100 ms this is 2 s / 0.1 s = 20 ticks; in motion 2,000,000,000 / 33,333,333 rounds down
      // to 60. Both come to a heartbeat about every two seconds.
      if (++ticks_ % (kHeartbeatInterval / std::chrono::nanoseconds(tickNanoseconds_)) == 0) {
        // A device whose folder was deleted (a removed set, a test's
        // temporary folder) has nobody left to shut it down.
        if (!std::filesystem::exists(folder_ / sim::DeviceFiles::kRecord)) {
          tearDown();
          return 0;
        }
        log("heartbeat", "heartbeat " + std::to_string(++heartbeat_), "backboardd");
      }
    }
    if (window_ && fds[3].revents) {
      for (const auto& tap : window_->handleEvents(screen_.widthPoints(), screen_.heightPoints())) {
        // A click takes the same way as a client's tap, so it is drawn, journaled and logged
        // alike; the source keeps journal() from marking it "hid".
        apply(json::Json{{"type", "tap"}, {"x", tap.first}, {"y", tap.second}, {"source", "window"}});
      }
    }
    // Serve clients before accepting, so indices stay valid.
    std::vector<int> dropped;
    for (std::size_t index = firstClient; index < fds.size(); ++index) {
      // A hang-up or error sets revents too, though only POLLIN was asked for; the read in
      // serveClient() then finds it and the client is dropped.
      if (fds[index].revents == 0) continue;
      auto& client = *clients_[index - firstClient];
      if (!serveClient(client)) dropped.push_back(client.fd);
    }
    for (int fd : dropped) {
      ::close(fd);
      std::erase_if(clients_, [&](const auto& client) { return client->fd == fd; });
    }
    if (fds[2].revents) acceptClient();
  }
}

void DeviceProcess::acceptClient() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // One too many is accepted and closed, since leaving it in the queue would keep the listener
    // readable and the loop spinning.
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    // A client that stops reading its answers must not stall the device for long.
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    clients_.push_back(std::move(client));
  }
}

// One read per wake; input beyond 65,536 bytes leaves the descriptor readable for the next pass. A
// bad request costs only an error reply, while end of input, a read error or an overlong line
// drops the client.
bool DeviceProcess::serveClient(Client& client) {
  char chunk[65536];
  ssize_t count = ::read(client.fd, chunk, sizeof chunk);
  if (count < 0 && errno == EINTR) return true;
  if (count <= 0) return false;
  std::vector<std::string> lines;
  try {
    lines = client.buffer.append(std::string_view(chunk, static_cast<std::size_t>(count)));
  } catch (const sim::HidError&) {
    return false;  // an overlong line: the client is not speaking this protocol
  }
  for (const auto& line : lines) {
    json::Json reply = json::Json::object();
    try {
      auto request = json::parse(line);
      if (!request.is_object()) throw sim::HidError("a request is a JSON object");
      // Copied before the request is applied so that an error reply carries the id as well;
      // apply() returns a fresh object, hence the second copy below.
      if (auto id = request.find("id"); id != request.end()) reply["id"] = *id;
      if (request.value("type", std::string()) == "subscribe") {
        client.subscribed = true;
        reply["ok"] = true;
      } else {
        reply = apply(request);
        if (auto id = request.find("id"); id != request.end()) reply["id"] = *id;
      }
    } catch (const std::exception& error) {
      reply["ok"] = false;
      reply["error"] = error.what();
    }
    sendLine(client, reply);
  }
  return true;
}

// Each branch checks its fields, changes the screen where the type calls for it and sets the
// message; the shared end then shows, draws, journals and logs it. A throw skips that end, so a
// refused request leaves no journal entry.
json::Json DeviceProcess::apply(const json::Json& request) {
  const std::string type = request.value("type", std::string());
  json::Json reply = {{"ok", true}};
  std::string message;
  bool surfaceChanged = false;
  if (type == "hello") {
    reply["widthPixels"] = screen_.width();
    reply["heightPixels"] = screen_.height();
    reply["scale"] = screen_.scale();
    reply["swipeDelta"] = sim::kDefaultSwipeDelta;
    reply["orientation"] = std::string(rawValue(screen_.orientation()));
    reply["generation"] = framebuffer_->generation();
    reply["name"] = record_.name;
    // A greeting only asks, so it returns before the redraw and leaves no trace in journal or log.
    return reply;
  } else if (type == "tap") {
    double x = number(request, "x"), y = number(request, "y");
    screen_.markTouch(x, y);
    message = "tap at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  } else if (type == "swipe") {
    double x0 = number(request, "xStart"), y0 = number(request, "yStart");
    double x1 = number(request, "xEnd"), y1 = number(request, "yEnd");
    // Called for its check alone: a swipe without a finite duration is refused before the screen
    // is marked.
    number(request, "duration");
    screen_.markSwipe(x0, y0, x1, y1);
    message = request.value("gesture", std::string("swipe")) + " from (" + std::to_string(x0) + ", " + std::to_string(y0) +
              ") to (" + std::to_string(x1) + ", " + std::to_string(y1) + ")";
  } else if (type == "touch") {
    auto events = request.find("events");
    if (events == request.end() || !events->is_array() || events->empty()) throw sim::HidError("missing touch events");
    for (const auto& event : *events) {
      double x = number(event, "x"), y = number(event, "y");
      auto phase = text(event, "phase");
      if (phase != "down" && phase != "up") throw sim::HidError("a touch phase is down or up");
      if (phase == "down") screen_.markTouch(x, y);
    }
    message = "touch sequence of " + std::to_string(events->size()) + " steps";
  } else if (type == "key") {
    auto keyCode = static_cast<std::int64_t>(number(request, "keyCode"));
    if (keyCode == 42) {
      screen_.backspace();
    } else {
      screen_.type(characterForKey(keyCode));
    }
    message = "key " + std::to_string(keyCode);
  } else if (type == "text") {
    auto typed = text(request, "text");
    screen_.type(typed);
    message = "typed " + std::to_string(typed.size()) + " bytes";
  } else if (type == "button") {
    auto button = request.find("button");
    // The button may come as a number, 2 for home and 3 for lock, or as its name. Another number
    // gives an empty name and ends as unknown.
    std::string name = button != request.end() && button->is_number() ? (button->get<int>() == 2 ? "home" : button->get<int>() == 3 ? "lock" : "")
                                                                      : request.value("button", std::string());
    if (name == "home") {
      screen_.pressHome();
    } else if (name == "lock") {
      screen_.toggleLock();
    } else {
      throw sim::HidError("unknown button");
    }
    message = "button " + name;
  } else if (type == "shake") {
    message = "shake";
  } else if (type == "motion") {
    auto on = request.find("on");
    if (on == request.end() || !on->is_boolean()) throw sim::HidError("missing flag \"on\"");
    screen_.setMotion(on->get<bool>());
    setTickPeriod(screen_.motion() ? kMotionTickNanoseconds : kTickNanoseconds);
    message = screen_.motion() ? "motion on" : "motion off";
  } else if (type == "rotate") {
    auto orientation = fromRaw<SimulatorOrientation>(text(request, "orientation"));
    if (!orientation) throw sim::HidError("unknown orientation");
    // Only a change of width counts as a new surface. If a turn takes the width from 1170 to 2532,
    // the surface notice goes out; a turn that keeps the width sends damage alone.
    int oldWidth = screen_.width();
    screen_.setOrientation(*orientation);
    surfaceChanged = screen_.width() != oldWidth;
    message = "rotated to " + text(request, "orientation");
  } else if (type == "appearance") {
    auto style = text(request, "style");
    if (style != "light" && style != "dark") throw sim::HidError("appearance is light or dark");
    screen_.setAppearance(style);
    message = "appearance " + style;
  } else if (type == "contentSize") {
    message = "content size " + text(request, "category");
  } else if (type == "openURL") {
    screen_.showBanner(text(request, "url"));
    message = "opened " + text(request, "url");
  } else if (type == "push") {
    screen_.showBanner("NOTIFICATION: " + text(request, "bundleID"));
    message = "push to " + text(request, "bundleID");
  } else if (type == "location") {
    message = "location " + std::to_string(number(request, "latitude")) + "," + std::to_string(number(request, "longitude"));
  } else if (type == "clearLocation") {
    message = "location cleared";
  } else if (type == "statusBar") {
    auto overrides = request.find("overrides");
    if (overrides == request.end() || !overrides->is_object()) throw sim::HidError("missing overrides");
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : overrides->items()) {
      if (value.is_string()) values[key] = value.get<std::string>();
    }
    screen_.setStatusBar(values);
    message = "status bar overridden";
  } else if (type == "clearStatusBar") {
    screen_.setStatusBar({});
    message = "status bar cleared";
  } else if (type == "privacy") {
    message = "privacy " + text(request, "action") + " " + text(request, "service");
  } else if (type == "app") {
    message = text(request, "action") + " " + text(request, "bundleID");
  } else {
    throw sim::HidError("unknown request type \"" + type + "\"");
  }
  screen_.showAction(message);
  // Notices go out inside this call, so a subscriber that sent the request reads them before its
  // reply.
  redraw(surfaceChanged);
  journal(request);
  log("input", message);
  return reply;
}

void DeviceProcess::setTickPeriod(long nanoseconds) {
  tickNanoseconds_ = nanoseconds;
  ticks_ = 0;
  // Both the first expiry and the interval are set, as a zero first value would disarm the timer.
  // The period must stay under 1,000,000,000, the limit of the nanoseconds field.
  itimerspec period{{0, nanoseconds}, {0, nanoseconds}};
  ::timerfd_settime(timer_, 0, &period, nullptr);
}

// lastDrawnClock_ comes from the same instant that is drawn, so run() compares against what is on
// the screen. The surface notice precedes the damage notice, which covers the whole frame and so
// already uses the new size.
void DeviceProcess::redraw(bool surfaceChanged) {
  auto now = std::chrono::system_clock::now();
  lastDrawnClock_ = screen_.clockFace(now);
  screen_.draw(canvas_, now);
  auto width = static_cast<std::uint32_t>(canvas_.width()), height = static_cast<std::uint32_t>(canvas_.height());
  auto seed = framebuffer_->publish(canvas_.pixels(), width, height);
  if (window_) window_->show(canvas_, screen_.widthPoints(), screen_.heightPoints());
  if (surfaceChanged) {
    notifySubscribers({{"notice", "surface"}, {"generation", framebuffer_->generation()}, {"widthPixels", width}, {"heightPixels", height}});
  }
  notifySubscribers({{"notice", "damage"}, {"seed", seed}, {"x", 0}, {"y", 0}, {"width", width}, {"height", height}});
}

void DeviceProcess::journal(const json::Json& request) {
  // The id only pairs a reply with its request, so it is left out. The orientation is read after
  // the request was applied: a rotation is recorded with the one it led to. The sequence counts
  // from 1 in each process.
  json::Json event = request;
  event.erase("id");
  if (!event.contains("source")) event["source"] = "hid";
  event["seq"] = ++eventSequence_;
  event["time"] = json::encode(std::chrono::system_clock::now());
  event["orientation"] = std::string(rawValue(screen_.orientation()));
  events_ << json::serialize(event) << "\n";
  events_.flush();
}

void DeviceProcess::log(const std::string& category, const std::string& message, const char* process) {
  auto thread = static_cast<long>(::syscall(SYS_gettid));
  std::string subsystem = std::string(process) == "SpringBoard" ? "com.apple.SpringBoard" : "com.apple.backboard";
  std::string line = logTimestamp() + " Df " + process + "[" + std::to_string(::getpid()) + ":" + std::to_string(thread) +
                     "] [" + subsystem + ":" + category + "] " + message;
  // Messages can hold client text such as a URL; a line break in it would split one entry into
  // two.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (systemLog_.tellp() > kMaxSystemLog) {
    systemLog_.close();
    systemLog_.open(folder_ / sim::DeviceFiles::kSystemLog, std::ios::trunc | std::ios::binary);
  }
  systemLog_ << line << "\n";
  systemLog_.flush();
}

void DeviceProcess::sendLine(Client& client, const json::Json& message) {
  std::string line = json::serialize(message) + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t count = ::send(client.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // the client has gone; the next read drops it
    sent += static_cast<std::size_t>(count);
  }
}

void DeviceProcess::notifySubscribers(const json::Json& notice) {
  for (auto& client : clients_) {
    if (!client->subscribed) continue;
    // A subscriber that stops reading must not stall the device: notices it
    // cannot take now are dropped (the next damage notice supersedes them).
    std::string line = json::serialize(notice) + "\n";
    // After the shutdown the client stays in clients_, since the run loop may be walking it by
    // index; a later read meets the end of input and serveClient() has it dropped.
    ssize_t count = ::send(client->fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Half a line would corrupt the stream: such a subscriber is dropped.
    if (count > 0 && static_cast<std::size_t>(count) < line.size()) ::shutdown(client->fd, SHUT_RDWR);
  }
}

}  // namespace tessaran::device
