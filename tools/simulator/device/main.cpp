// tessaran-sim-device --device-folder <set>/<UDID>
//
// One process per booted device, started by `simctl boot` in a session of its
// own. It writes its pid file only once it is ready, and removes it on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/simulator/device_set.h"

int main(int argc, char** argv) {
  using namespace tessaran;
  std::filesystem::path folder;
  for (int index = 1; index + 1 < argc; ++index) {
    if (std::string(argv[index]) == "--device-folder") folder = argv[index + 1];
  }
  if (folder.empty()) {
    std::cerr << "usage: tessaran-sim-device --device-folder <folder>\n";
    return 64;
  }
  auto record = sim::DeviceRecord::read(folder / sim::DeviceFiles::kRecord);
  if (!record) {
    std::cerr << "tessaran-sim-device: no device record in " << folder << "\n";
    return 66;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  sim::writeFileAtomically(folder / sim::DeviceFiles::kPid, std::to_string(::getpid()) + "\n");
  int received = 0;
  sigwait(&signals, &received);
  std::error_code error;
  std::filesystem::remove(folder / sim::DeviceFiles::kPid, error);
  return 0;
}
