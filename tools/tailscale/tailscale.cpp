// The stand-in Tailscale tool. Everything it knows lies in the folder named
// by TESSARAN_FAKE_TAILSCALE_DIR:
//   status.json      printed by "status --json" (bytes as they are)
//   exit-status      when present, every command ends with this status ...
//   stderr           ... after writing this to standard error
//   delay            seconds to wait before answering (to test time-outs)
//   serve.json       the serve configuration that "serve --bg --https N URL",
//                    "serve --https N off" and "serve reset" change and
//                    "serve status --json" prints ("{}" when nothing is served)
//   tailscale-invocations.jsonl   one JSON array of the arguments per run
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Answers a few command lines from files in one folder, which main() stores here before any helper
// runs. Each run is journaled first, then may be delayed or made to fail, and only after that is
// the command matched. The serve commands load the whole configuration, change it in memory and
// write it back. No lock spans that cycle, so commands that change it are meant to run one after
// another.
std::string folder;

// A file that can't be opened reads as empty text; callers that must tell it from an empty file
// pass exists.
std::string fileText(const std::string& name, bool* exists = nullptr) {
  std::ifstream stream(folder + "/" + name, std::ios::binary);
  if (exists) *exists = static_cast<bool>(stream);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

void writeFile(const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  const std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream before the rename, so the complete text is on file when
    // the new name takes effect and a reader sees either the old or the new content.
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

void journal(const std::vector<std::string>& arguments) {
  // dump() escapes line breaks inside arguments, so a run stays on one line. It goes out in a
  // single append, which places it at the end of the file even when runs overlap.
  const std::string line = json(arguments).dump() + "\n";
  const std::string path = folder + "/tailscale-invocations.jsonl";
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  [[maybe_unused]] auto written = ::write(descriptor, line.data(), line.size());
  ::close(descriptor);
}

json serveState() {
  bool exists = false;
  std::string text = fileText("serve.json", &exists);
  if (!exists) return json::object();
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // counts as nothing served.
  json state = json::parse(text, nullptr, false);
  return state.is_object() ? state : json::object();
}

// Containers emptied by turning off the last port would otherwise remain: {"TCP":{},"Web":{}} is
// written as {}. The contains() test is needed because operator[] on a const object must not be
// given a missing key.
void saveServeState(const json& state) {
  bool empty = true;
  for (const char* key : {"TCP", "Web"}) {
    if (state.contains(key) && !state[key].empty()) empty = false;
  }
  writeFile("serve.json", empty ? std::string("{}") : state.dump());
}

// Falls back to the fixed name when status.json is missing, malformed or has no such text.
// Trailing dots are cut because the name is joined with ":" and the port to form a Web key.
std::string dnsName() {
  json status = json::parse(fileText("status.json"), nullptr, false);
  std::string name = "fake-host.example.ts.net";
  if (status.is_object() && status.contains("Self") && status["Self"].is_object() &&
      status["Self"].contains("DNSName") && status["Self"]["DNSName"].is_string()) {
    name = status["Self"]["DNSName"].get<std::string>();
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

int usage() {
  std::cerr << "fake tailscale: unsupported command\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* configured = std::getenv("TESSARAN_FAKE_TAILSCALE_DIR");
  if (configured == nullptr || configured[0] == '\0') {
    std::cerr << "fake tailscale: TESSARAN_FAKE_TAILSCALE_DIR is not set\n";
    return 2;
  }
  folder = configured;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Journaled ahead of the delay and the forced failure, so a run that is killed while waiting
  // still leaves its line.
  journal(arguments);

  bool delayed = false;
  const std::string delay = fileText("delay", &delayed);
  if (delayed) std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(delay.c_str())));
  bool failing = false;
  const std::string exitStatus = fileText("exit-status", &failing);
  // A file holding 0, or text that doesn't start with a number, has no effect and the command goes
  // on.
  if (failing && std::atoi(exitStatus.c_str()) != 0) {
    std::cerr << fileText("stderr");
    return std::atoi(exitStatus.c_str());
  }

  if (arguments == std::vector<std::string>{"status", "--json"}) {
    std::cout << fileText("status.json");
    return 0;
  }
  if (arguments.empty() || arguments[0] != "serve") return usage();
  if (arguments == std::vector<std::string>{"serve", "status", "--json"}) {
    std::cout << serveState().dump() << "\n";
    return 0;
  }
  if (arguments == std::vector<std::string>{"serve", "reset"}) {
    writeFile("serve.json", "{}");
    return 0;
  }
  if (arguments.size() == 5 && arguments[1] == "--bg" && arguments[2] == "--https") {
    const std::string& port = arguments[3];
    json state = serveState();
    // For port 443 this adds "443": {"HTTPS": true} under TCP, and the next line adds "<name>:443"
    // under Web with the URL as proxy for "/". Serving the same port again replaces both entries.
    state["TCP"][port] = {{"HTTPS", true}};
    state["Web"][dnsName() + ":" + port] = {{"Handlers", {{"/", {{"Proxy", arguments[4]}}}}}};
    saveServeState(state);
    return 0;
  }
  if (arguments.size() == 4 && arguments[1] == "--https" && arguments[3] == "off") {
    const std::string& port = arguments[2];
    json state = serveState();
    if (state.contains("TCP") && state["TCP"].is_object()) state["TCP"].erase(port);
    if (state.contains("Web") && state["Web"].is_object()) {
      for (auto entry = state["Web"].begin(); entry != state["Web"].end();) {
        const std::string& key = entry.key();
        // Compares the port with its colon, so 443 removes "host:443" but leaves "host:8443". The
        // host part is ignored, so entries made under another name go as well.
        if (key.size() > port.size() && key.ends_with(":" + port)) {
          // erase() returns the following entry; advancing the erased iterator instead would be
          // invalid.
          entry = state["Web"].erase(entry);
        } else {
          ++entry;
        }
      }
    }
    saveServeState(state);
    return 0;
  }
  return usage();
}
