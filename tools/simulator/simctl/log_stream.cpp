// spawn <device> log stream --style compact [--predicate <predicate>]
//
// Follows the device's system.log from its end, one compact line at a time,
// until the device stops or this process is terminated. Predicates take the
// simple form the host and people use: clauses `key OP "value"` joined by AND
// or OR (AND binds tighter), with the keys process, subsystem, category,
// messageType and eventMessage (composedMessage is the same), and the
// operators ==, !=, CONTAINS, BEGINSWITH, ENDSWITH, each optionally [c].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "simctl/simctl.h"

namespace tessaran::simctl {
namespace {

// Turns a growing log file into a filtered stream on the command's output. spawn() reads the
// options, has the predicate parsed into OR groups of AND clauses, then polls the file by byte
// offset and cuts new bytes into lines. Each finished line goes through accepted(), which splits
// it into fields and tests the clauses on them. The predicate is parsed before any output, so a
// malformed one ends the command ahead of the header.
struct LogLine {
  std::string type, process, subsystem, category, message;
};

// Yields nothing for a line of another shape. The process part runs up to the first bracket, so it
// may contain blanks; subsystem, category and message may be empty.
std::optional<LogLine> parseLine(const std::string& line) {
  // "2026-01-01 12:00:00.000 Df SpringBoard[12:34] [com.apple.SpringBoard:input] message"
  static const std::regex shape(R"(^\S+ \S+ (\S+) ([^\[]+)\[\d+:\d+\] \[([^:\]]*):([^\]]*)\] ?(.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, shape)) return std::nullopt;
  return LogLine{match[1], match[2], match[3], match[4], match[5]};
}

struct Clause {
  std::string key, op, value;
  bool caseInsensitive = false;

  bool matches(const LogLine& line) const {
    std::string field = key == "process" ? line.process
                        : key == "subsystem" ? line.subsystem
                        : key == "category" ? line.category
                        : key == "messageType" ? line.type
                                               : line.message;
    std::string wanted = value;
    if (caseInsensitive) {
      auto lower = [](std::string& text) { std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); }); };
      lower(field);
      lower(wanted);
    }
    if (op == "==") return field == wanted;
    if (op == "!=") return field != wanted;
    if (op == "CONTAINS") return field.find(wanted) != std::string::npos;
    if (op == "BEGINSWITH") return field.rfind(wanted, 0) == 0;
    // ENDSWITH is what remains. The size test comes first because the unsigned subtraction would
    // wrap for a value longer than the field. With field "input" and value "put" the comparison
    // starts at 5 - 3 = 2.
    return field.size() >= wanted.size() && field.compare(field.size() - wanted.size(), wanted.size(), wanted) == 0;
  }
};

// Disjunction of conjunctions.
using Predicate = std::vector<std::vector<Clause>>;

// Eats the text from the left, a clause and then a joiner per round. `process == "A" AND category
// == "b" OR messageType == "Df"` gives two groups, of two clauses and one. A joiner must be
// followed by another clause, so no group stays empty; an empty one would accept any line that
// parses.
Predicate parsePredicate(const std::string& text) {
  static const std::regex clause(
      R"re(^\s*(process|subsystem|category|messageType|eventMessage|composedMessage)\s*(==|!=|CONTAINS|BEGINSWITH|ENDSWITH)(\[c\]|\[cd\])?\s*("([^"\\]*)"|'([^'\\]*)')\s*)re",
      std::regex::icase);
  static const std::regex joiner(R"(^(AND|OR|&&|\|\|)\s*)", std::regex::icase);
  Predicate predicate(1);
  std::string rest = text;
  for (;;) {
    std::smatch match;
    if (!std::regex_search(rest, match, clause)) usage("log: Invalid predicate: " + text);
    std::string op = match[2];
    // The pattern ignores case but matches() compares exact spellings, so `contains` becomes
    // CONTAINS here.
    std::transform(op.begin(), op.end(), op.begin(), [](unsigned char c) { return std::toupper(c); });
    predicate.back().push_back({match[1], op, match[5].matched ? match[5].str() : match[6].str(), match[3].matched});
    // The match points into rest, so the clause has to be copied out before rest is replaced.
    rest = match.suffix();
    if (rest.empty()) break;
    if (!std::regex_search(rest, match, joiner)) usage("log: Invalid predicate: " + text);
    std::string word = match[1];
    if (word == "OR" || word == "or" || word == "||") predicate.emplace_back();
    rest = match.suffix();
  }
  return predicate;
}

bool accepted(const Predicate& predicate, const std::string& line) {
  // Without a predicate a line passes whatever its shape; with one, a line that parseLine() can't
  // split is dropped, even for !=.
  if (predicate.empty()) return true;
  auto parsed = parseLine(line);
  if (!parsed) return false;
  return std::any_of(predicate.begin(), predicate.end(), [&](const auto& all) {
    return std::all_of(all.begin(), all.end(), [&](const Clause& clause) { return clause.matches(*parsed); });
  });
}

}  // namespace

int spawn(const Context& context, Arguments arguments) {
  if (arguments.size() < 2) usage("Usage: simctl spawn <device> <path to executable> [<argv 1> ...]");
  auto device = resolveBootedDevice(context, arguments[0], "spawn a process");
  auto rest = std::vector<std::string>(arguments.begin() + 1, arguments.end());
  if (rest.size() < 2 || rest[0] != "log" || rest[1] != "stream") usage("simctl spawn: the stand-in runs only `log stream`");
  Predicate predicate;
  std::string predicateText;
  for (std::size_t index = 2; index < rest.size(); ++index) {
    if (rest[index] == "--style" && index + 1 < rest.size()) {
      if (rest[++index] != "compact") usage("log: the stand-in streams only --style compact");
    } else if (rest[index] == "--predicate" && index + 1 < rest.size()) {
      predicateText = rest[++index];
      predicate = parsePredicate(predicateText);
    } else if (rest[index] == "--level" && index + 1 < rest.size()) {
      ++index;
    } else {
      usage("log stream: unknown option \"" + rest[index] + "\"");
    }
  }
  if (!predicateText.empty()) context.out << "Filtering the log data using \"" << predicateText << "\"\n";
  context.out << "Timestamp               Ty Process[PID:TID]\n" << std::flush;

  auto path = context.set.file(device.udid, sim::DeviceFiles::kSystemLog);
  std::ifstream log(path, std::ios::binary);
  log.seekg(0, std::ios::end);
  // Starting at the current size skips what is already logged. If the file can't be opened yet,
  // the offset is 0 and it is shown from its beginning once it appears.
  std::streamoff offset = log ? static_cast<std::streamoff>(log.tellg()) : 0;
  std::string partial;
  int idleRounds = 0;
  for (;;) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : 0;
    if (size < offset) offset = 0;  // the log was replaced
    if (size > offset) {
      file.seekg(offset);
      std::string chunk(static_cast<std::size_t>(size - offset), '\0');
      file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // A read may return less than asked; the offset then advances by the bytes received and the
      // next round fetches the rest.
      chunk.resize(static_cast<std::size_t>(file.gcount()));
      offset += static_cast<std::streamoff>(chunk.size());
      partial += chunk;
      std::size_t start = 0;
      // Prints complete lines and keeps the unfinished tail for the next round: "a\nb\nc" prints a
      // and b, start ends at 4, and "c" stays in partial.
      for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = partial.substr(start, end - start);
        if (accepted(predicate, line)) context.out << line << "\n";
      }
      partial.erase(0, start);
      context.out << std::flush;
      if (!context.out) return 0;  // the reader has gone
    }
    // The stream ends with the device.
    if (++idleRounds % 10 == 0 && !context.set.isBooted(device.udid)) return 0;
    // With 50 ms per round, the check above on every tenth round asks about the device roughly
    // twice a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tessaran::simctl
