// hid_protocol.h: the device process's input socket.
//
// Each booted device listens on the Unix socket "hid.sock" in its folder. A
// client writes one JSON object per line, each with an "id" and a "type"; the
// device answers each with one line {"id": same, "ok": true, ...} or
// {"id": same, "ok": false, "error": text} once the input has been applied
// (drawn, journaled in events.jsonl and logged). Coordinates are in points.
//
// Requests: hello (answers widthPixels, heightPixels, scale, swipeDelta,
// orientation, generation); tap {x, y, duration?}; swipe {xStart, yStart,
// xEnd, yEnd, delta?, duration, gesture?}; key {keyCode, modifiers?};
// text {text}; button {button: "home"|"lock"|2|3}; touch {events: [{phase:
// "down"|"up", x, y}]}; shake; rotate {orientation}; appearance {style};
// contentSize {category}; openURL {url}; push {bundleID, payload};
// location {latitude, longitude}; clearLocation; statusBar {overrides};
// clearStatusBar; privacy {...}; app {action, bundleID}; subscribe.
// Every request may say its "source" ("hid" when absent) for the journal.
//
// After subscribe the connection also receives notices, lines without "id":
// {"notice": "damage", "seed", "x", "y", "width", "height"} (pixels) and
// {"notice": "surface", "generation", "widthPixels", "heightPixels"}.
//
// The decoding of what the device writes is pure (decodeHidLine and its
// kin): no socket, no thread, so it can be tested and fuzzed line by line.
// Anything not of the protocol's shape is a HidError, never another exception.
//
// HidConnection is the client side; blocking, one owner (thread) at a time.
//   HidConnection hid = HidConnection::connect(folder / DeviceFiles::kHidSocket);
//   auto screen = hid.request({{"type", "hello"}});
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_fwd.h"

namespace tessaran::sim {

// The distance in points between the intermediate points of a swipe.
inline constexpr double kDefaultSwipeDelta = 10.0;
// The longest line either side accepts.
inline constexpr std::size_t kMaxHidLine = 256 * 1024;

struct HidError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One line from the device as a JSON object; HidError when it is not one.
json::Json decodeHidLine(std::string_view line);
// The reply's id, or nothing for a notice (a line without "id"). HidError
// when "id" is not an integer.
std::optional<std::int64_t> hidReplyID(const json::Json& line);
// Passes a reply that says "ok": true. HidError for "ok": false (with the
// device's "error" text when it gives one) and for a reply whose "ok" is
// missing or not a boolean.
void checkHidReply(const json::Json& reply);

// {"notice": "damage", ...}: the changed area in pixels.
struct HidDamageNotice {
  std::uint64_t seed = 0;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const HidDamageNotice&) const = default;
};
// {"notice": "surface", ...}: the surface was replaced.
struct HidSurfaceNotice {
  std::uint64_t generation = 0;
  std::uint64_t widthPixels = 0, heightPixels = 0;
  bool operator==(const HidSurfaceNotice&) const = default;
};
using HidNotice = std::variant<HidDamageNotice, HidSurfaceNotice>;
// A notice line; nothing for a notice kind this side does not know. Fields
// that are absent read as 0; a field of the wrong type, or a "notice" that is
// not a text, is a HidError.
std::optional<HidNotice> decodeHidNotice(const json::Json& line);

// Splits a byte stream into lines; a line longer than the limit is an error.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t maxLine = kMaxHidLine) : maxLine_(maxLine) {}
  // The complete lines the bytes finish; throws HidError on an overlong line.
  std::vector<std::string> append(std::string_view bytes);

 private:
  std::size_t maxLine_;
  std::string pending_;
};

class HidConnection {
 public:
  // Fails with HidError when nothing listens there.
  static HidConnection connect(const std::filesystem::path& socket);
  HidConnection(HidConnection&& other) noexcept;
  HidConnection& operator=(HidConnection&& other) noexcept;
  HidConnection(const HidConnection&) = delete;
  ~HidConnection();

  // Sends the request with a new id and waits for its answer (notices that
  // arrive meanwhile are kept for nextNotice). Fails with HidError when the
  // device answers ok false, closes, or does not answer in time.
  json::Json request(json::Json message, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next notice, waiting at most `timeout`; nothing when none came or the
  // connection closed (closed() tells which).
  std::optional<json::Json> nextNotice(std::chrono::milliseconds timeout);
  bool closed() const noexcept { return fd_ < 0; }
  // Unblocks a reader waiting in another thread: the connection reads as closed.
  void shutdown() noexcept;

 private:
  explicit HidConnection(int fd) : fd_(fd) {}
  // Reads until one line is complete or the deadline passes.
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::int64_t nextId_ = 1;
  LineBuffer buffer_;
  std::vector<std::string> lines_;
  std::vector<std::string> notices_;  // notice lines not yet taken
};

}  // namespace tessaran::sim
