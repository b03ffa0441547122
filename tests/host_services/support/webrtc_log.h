// webrtc_log.h: what the streaming code logged under "webrtc", for tests
// that assert on its lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_system.h"
#include "logging/memory_sink.h"

namespace tessaran::testing::streaming {

// Every event the streaming code's loggers write while the tests run; set
// up with the server tests' sink (server_fixture.cpp), never after it.
InMemorySink& managerLog();

inline std::vector<std::string> webrtcLines() {
  LogSystem::flush();
  std::vector<std::string> lines;
  for (const auto& event : managerLog().events()) {
    if (event.category == "webrtc") lines.push_back(event.message);
  }
  return lines;
}

inline std::vector<std::string> linesStartingWith(std::string_view prefix) {
  std::vector<std::string> found;
  for (auto& line : webrtcLines())
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}


}  // namespace tessaran::testing::streaming
