// bonjour_probe: drives the Avahi advertiser and browser from a script, one
// command per line on standard input, one answer per line on standard
// output. Used by avahi_integration.sh against a private daemon.
//
//   publish<TAB>name<TAB>port[<TAB>key=value...]   -> "ok"
//   withdraw                                        -> "ok"
//   wait-registered<TAB>seconds                     -> "registered<TAB>name" or "timeout"
//   wait-available<TAB>seconds                      -> "available" or "unavailable"
//   browse<TAB>domain                               -> "ok" (replaces an earlier browser)
//   wait-state<TAB>seconds<TAB>state                -> "state<TAB>ready" ("waiting", "failed"),
//                                                      with "<TAB>code" for an error, or "timeout"
//   wait-found<TAB>seconds<TAB>name[<TAB>key=value...] -> "found<TAB>domain" once the browser lists
//                                                      the service with those TXT entries, or "timeout"
//   wait-gone<TAB>seconds<TAB>name                  -> "gone" or "timeout"
//   quit
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bonjour/bonjour_advertiser.h"
#include "platform/bonjour/bonjour_browser.h"
#include "platform/bonjour/dns_sd_txt_record.h"

namespace {

// Splits at tabs and keeps empty fields in the middle, so "a<TAB><TAB>b" gives three. An empty
// field after a final tab is dropped: "wait-gone<TAB>5<TAB>" gives two. An empty line gives no
// fields at all.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) result.push_back(field);
  return result;
}

// Polls the predicate on the calling thread, about every 20 ms, until it holds or the time is up.
// The predicate is tested before the deadline, so a wait of 0 seconds still looks once, and a
// change during the last sleep is still seen. It runs without a lock, so a predicate that reads
// shared data has to take one itself.
template <class Predicate>
bool waitFor(double seconds, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the browser reported last, for the waits below.
struct BrowseRecord {
  // Guards both fields below: the browser's callbacks write them while the command loop reads
  // them.
  std::mutex mutex;
  std::vector<tessaran::BonjourBrowseResult> results;
  // Empty until the browser reports its first state, which lets wait-state tell "nothing heard
  // yet" from a real state.
  std::optional<tessaran::BonjourBrowserState> state;
};

// These words are part of the script protocol: wait-state compares its argument with them and
// prints them back.
const char* stateName(tessaran::BonjourBrowserState::Kind kind) {
  switch (kind) {
    case tessaran::BonjourBrowserState::Kind::setup: return "setup";
    case tessaran::BonjourBrowserState::Kind::ready: return "ready";
    case tessaran::BonjourBrowserState::Kind::waiting: return "waiting";
    case tessaran::BonjourBrowserState::Kind::failed: return "failed";
    case tessaran::BonjourBrowserState::Kind::cancelled: return "cancelled";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type = argc > 1 ? argv[1] : "_tessaran._tcp";
  // Log lines go to standard error, which keeps standard output at one answer per command.
  auto advertiser = tessaran::makeAvahiAdvertiser([](std::string_view line) { std::cerr << line << '\n'; });
  auto browsing = tessaran::makeAvahiBrowsing();
  std::shared_ptr<tessaran::BonjourBrowser> browser;
  auto record = std::make_shared<BrowseRecord>();
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto command = fields(line);
    // A blank line is skipped without an answer, so a script must not wait for one.
    if (command.empty()) continue;
    if (command[0] == "publish" && command.size() >= 3) {
      std::map<std::string, std::string> entries;
      for (std::size_t i = 3; i < command.size(); ++i) {
        // Only the first '=' separates, so "k=a=b" gives key "k" and value "a=b". Without an '='
        // the whole field becomes the key, with an empty value. A repeated key keeps its last
        // value.
        const auto equals = command[i].find('=');
        entries[command[i].substr(0, equals)] = equals == std::string::npos ? "" : command[i].substr(equals + 1);
      }
      advertiser->publish({.name = command[1],
                           .type = type,
                           .port = static_cast<std::uint16_t>(std::stoi(command[2])),
                           .txtRecord = tessaran::DNSSDTXTRecord::encode(entries)});
      // std::endl also flushes, here and in the other answers; a script reading through a pipe
      // would otherwise wait for text still held in the buffer.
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
    } else if (command[0] == "browse" && command.size() == 2) {
      // The old browser is cancelled before its record is replaced, so only one browser is meant
      // to be running at a time.
      if (browser) browser->cancel();
      // A new record for each browser makes the waits start from an empty list and no state. The
      // callbacks hold their own pointer to it, so a late report from the cancelled browser lands
      // in the old record and cannot mix with the new results.
      record = std::make_shared<BrowseRecord>();
      browser = browsing->browse(type, command[1], {
          .results = [record](std::vector<tessaran::BonjourBrowseResult> results) {
            std::lock_guard lock(record->mutex);
            record->results = std::move(results);
          },
          .state = [record](tessaran::BonjourBrowserState state) {
            std::lock_guard lock(record->mutex);
            record->state = std::move(state);
          }});
      std::cout << "ok" << std::endl;
    } else if (command[0] == "wait-state" && command.size() == 3) {
      // Holds a copy taken under the lock, so the answer below can be printed after the lock is
      // released, even if the browser moves on meanwhile.
      std::optional<tessaran::BonjourBrowserState> seen;
      waitFor(std::stod(command[1]), [&] {
        std::lock_guard lock(record->mutex);
        seen = record->state;
        return seen && command[2] == stateName(seen->kind);
      });
      // The result of waitFor is not used, and after a timeout "seen" may hold some other state,
      // so the name is compared again. If "ready" was asked for and the last state was "waiting",
      // the answer is "timeout".
      if (seen && command[2] == stateName(seen->kind)) {
        std::cout << "state\t" << stateName(seen->kind);
        if (seen->error) std::cout << "\t" << seen->error->code;
        std::cout << std::endl;
      } else {
        std::cout << "timeout" << std::endl;
      }
    } else if (command[0] == "wait-found" && command.size() >= 3) {
      std::optional<std::string> domain;
      // Looks through the whole list on each poll under the lock. A service matches when its name
      // is equal and each requested entry is present with the same value: "v=1" needs key "v" with
      // value "1". Further TXT entries on the service do not matter. If several results match, the
      // domain of the last one is reported.
      waitFor(std::stod(command[1]), [&] {
        std::lock_guard lock(record->mutex);
        for (const auto& result : record->results) {
          if (result.name != command[2]) continue;
          bool matches = true;
          for (std::size_t i = 3; i < command.size(); ++i) {
            const auto equals = command[i].find('=');
            const auto entry = result.txt.find(command[i].substr(0, equals));
            matches = matches && entry != result.txt.end() && entry->second == command[i].substr(equals + 1);
          }
          if (matches) domain = result.domain;
        }
        return domain.has_value();
      });
      std::cout << (domain ? "found\t" + *domain : std::string("timeout")) << std::endl;
    } else if (command[0] == "wait-gone" && command.size() == 3) {
      const bool gone = waitFor(std::stod(command[1]), [&] {
        std::lock_guard lock(record->mutex);
        // True for an empty list as well, so straight after browse, before the first report, the
        // answer is "gone" at once. To observe a removal, a script has to see the service with
        // wait-found first.
        return std::none_of(record->results.begin(), record->results.end(),
                            [&](const auto& result) { return result.name == command[2]; });
      });
      std::cout << (gone ? "gone" : "timeout") << std::endl;
    } else if (command[0] == "quit") {
      break;
    } else {
      // Also the answer to a known command with the wrong number of fields: "publish<TAB>Mac" has
      // two where three are needed.
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
