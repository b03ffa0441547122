// tessaran-sim-device --device-folder <set>/<UDID>
//
// One process per booted device, started by `simctl boot` in a session of its
// own with its output in device.log. It writes its pid file only once it is
// ready, and removes its socket and pid file on SIGTERM.
#include <filesystem>
#include <iostream>
#include <string>

#include "device/device_process.h"
#include "simulator_bridge/device_set.h"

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
  if (!record || record->screen.widthPixels == 0 || record->screen.heightPixels == 0) {
    std::cerr << "tessaran-sim-device: no usable device record in " << folder << "\n";
    return 66;
  }
  try {
    device::DeviceProcess process(folder, *record);
    return process.run();
  } catch (const std::exception& error) {
    std::cerr << "tessaran-sim-device: " << error.what() << "\n";
    return 70;
  }
}
