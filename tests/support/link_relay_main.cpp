// tessaran-link-relay: the emulated link of UdpLinkRelay for peers that are
// not C++ tests (two browsers in scripts/bench-link). It takes the link's
// name (a, b, d, e or step, each also with "_reordering") and speaks lines on stdin and stdout:
//   in  "host <candidate line>"    out "host <rewritten line>" or "host -"
//   in  "viewer <candidate line>"  out "viewer <rewritten line>" or "viewer -"
//   in  "sent"                     out "sent <ms since the link came up> <bits>" per 100 ms, then "end"
//   in  "counts"                   out "counts <passed> <lost> <overflowed> <mean seconds queued>"
// and ends at the end of its input.
#include <iostream>
#include <map>
#include <string>

#include "support/udp_link_relay.h"

int main(int argc, char** argv) {
  using namespace tessaran::testing;
  if (argc != 2 || !LinkProfile::named(argv[1])) {
    std::cerr << "usage: tessaran-link-relay a|b|d|e|step[_reordering]\n";
    return 2;
  }
  UdpLinkRelay relay(*LinkProfile::named(argv[1]));
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "host" || verb == "viewer") {
      const auto shown = verb == "host" ? relay.hostCandidate(rest) : relay.viewerCandidate(rest);
      std::cout << verb << ' ' << shown.value_or("-") << std::endl;
    } else if (verb == "sent") {
      std::map<long long, long long> bins;
      for (const auto& packet : relay.sent()) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(packet.at - relay.started()).count();
        bins[since / 100 * 100] += static_cast<long long>(packet.bytes) * 8;
      }
      for (const auto& [at, bits] : bins) std::cout << "sent " << at << ' ' << bits << '\n';
      std::cout << "end" << std::endl;
    } else if (verb == "counts") {
      const auto counts = relay.counts();
      const double queued = counts.passed > 0 ? std::chrono::duration<double>(counts.queued).count() /
                                                    static_cast<double>(counts.passed)
                                              : 0;
      std::cout << "counts " << counts.passed << ' ' << counts.lost << ' ' << counts.overflowed << ' ' << queued
                << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
