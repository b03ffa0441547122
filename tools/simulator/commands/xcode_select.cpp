// The stand-in xcode-select: `-p` prints the configured developer directory
// (R/etc/tessaran-sim/xcode-select, or $TESSARAN_XCODE_SELECT_PATH).
#include <iostream>
#include <string>

#include "commands/tool_root_files.h"

int main(int argc, char** argv) {
  std::string option = argc > 1 ? argv[1] : "";
  if (argc == 2 && (option == "-v" || option == "--version")) {
    std::cout << "xcode-select version 2409 (Tessaran stand-in).\n";
    return 0;
  }
  // A call without arguments leaves option empty and fails on argc here, as does -p followed by
  // anything more.
  if (argc != 2 || (option != "-p" && option != "--print-path")) {
    std::cerr << "Usage: xcode-select -p | --print-path | -v | --version\n"
                 "(the stand-in cannot switch the developer directory)\n";
    return 64;
  }
  auto path = tessaran::standin::setting("TESSARAN_XCODE_SELECT_PATH", "xcode-select");
  // A missing setting and a blank one both end as an empty string and so in exit code 2. Trimming
  // also takes off the file's closing newline, so the path is printed with just the one added
  // below.
  std::string selected = path ? tessaran::standin::trimmed(*path) : std::string();
  if (selected.empty()) {
    std::cerr << "xcode-select: error: unable to get active developer directory. Use `sudo xcode-select --switch "
                 "path/to/Xcode.app` to set one (or see `man xcode-select`)\n";
    return 2;
  }
  std::cout << selected << "\n";
  return 0;
}
