// first_line.h: the first line a helper daemon prints on a pipe (the display
// number of Xvfb -displayfd, the address of dbus-daemon --print-address).
//
//   auto address = readFirstLine(process.standardOutput(), std::chrono::seconds(10));
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace tessaran::testing {

// The line without its line feed; nothing when none arrives within `limit` of
// silence or the pipe ends first.
inline std::optional<std::string> readFirstLine(int descriptor, std::chrono::milliseconds limit) {
  std::string text;
  pollfd waiting{.fd = descriptor, .events = POLLIN, .revents = 0};
  while (text.find('\n') == std::string::npos && ::poll(&waiting, 1, static_cast<int>(limit.count())) > 0) {
    char chunk[256];
    ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count <= 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  if (text.find('\n') == std::string::npos) return std::nullopt;
  return text.substr(0, text.find('\n'));
}

}  // namespace tessaran::testing
