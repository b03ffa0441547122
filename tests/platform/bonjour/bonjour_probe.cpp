// bonjour_probe: drives the Avahi advertiser from a script, one command per
// line on standard input, one answer per line on standard output. Used by
// avahi_integration.sh against a private daemon.
//
//   publish<TAB>name<TAB>port[<TAB>key=value...]   -> "ok"
//   withdraw                                        -> "ok"
//   wait-registered<TAB>seconds                     -> "registered<TAB>name" or "timeout"
//   wait-available<TAB>seconds                      -> "available" or "unavailable"
//   quit
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bonjour/bonjour_advertiser.h"
#include "platform/bonjour/dns_sd_txt_record.h"

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) result.push_back(field);
  return result;
}

template <class Predicate>
bool waitFor(double seconds, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type = argc > 1 ? argv[1] : "_tessaran._tcp";
  auto advertiser = tessaran::makeAvahiAdvertiser([](std::string_view line) { std::cerr << line << '\n'; });
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto command = fields(line);
    if (command.empty()) continue;
    if (command[0] == "publish" && command.size() >= 3) {
      std::map<std::string, std::string> entries;
      for (std::size_t i = 3; i < command.size(); ++i) {
        const auto equals = command[i].find('=');
        entries[command[i].substr(0, equals)] = equals == std::string::npos ? "" : command[i].substr(equals + 1);
      }
      advertiser->publish({.name = command[1],
                           .type = type,
                           .port = static_cast<std::uint16_t>(std::stoi(command[2])),
                           .txtRecord = tessaran::DNSSDTXTRecord::encode(entries)});
      std::cout << "ok" << std::endl;
    } else if (command[0] == "withdraw") {
      advertiser->withdraw();
      std::cout << "ok" << std::endl;
    } else if (command[0] == "wait-registered" && command.size() == 2) {
      const bool registered = waitFor(std::stod(command[1]), [&] { return advertiser->registeredName().has_value(); });
      if (registered) {
        std::cout << "registered\t" << *advertiser->registeredName() << std::endl;
      } else {
        std::cout << "timeout" << std::endl;
      }
    } else if (command[0] == "wait-available" && command.size() == 2) {
      const bool available = waitFor(std::stod(command[1]), [&] {
        return advertiser->availability() == tessaran::BonjourAvailability::available;
      });
      std::cout << (available ? "available" : "unavailable") << std::endl;
    } else if (command[0] == "quit") {
      break;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
