// bench_command_line.h: the `--flag value` command lines of the benchmark tools
// that scripts drive (tessaran_https_load, tessaran_session_churn).
//
//   const tessaran::bench::Usage usage{"tessaran_https_load", "[--port N] [--clients N]"};
//   tessaran::bench::readFlags(argc, argv, usage, {{"--port", [&](const std::string& v) { port = std::atoi(v.c_str()); }}});
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace tessaran::bench {

struct Usage {
  const char* program;
  const char* synopsis;  // what follows the program's name on the usage line

  // The problem and the usage line on stderr; exits with status 2.
  [[noreturn]] void fail(const char* problem) const {
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program, problem, program, synopsis);
    std::exit(2);
  }
};

using FlagReaders = std::map<std::string, std::function<void(const std::string&)>>;

// Hands each flag's value to its reader, in order; an unknown flag or a last
// flag without its value fails with the usage line.
inline void readFlags(int argc, char** argv, const Usage& usage, const FlagReaders& readers) {
  for (int i = 1; i < argc; i += 2) {
    const auto reader = readers.find(argv[i]);
    if (reader == readers.end()) usage.fail("unknown flag");
    if (i + 1 >= argc) usage.fail("a flag needs a value");
    reader->second(argv[i + 1]);
  }
}

}  // namespace tessaran::bench
