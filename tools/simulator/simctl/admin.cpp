// push, openurl, location, status_bar, privacy, install, uninstall, launch,
// terminate and listapps: each refuses a shut-down device, changes the
// device's record and tells the running device.
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "simctl/simctl.h"

namespace tessaran::simctl {
namespace {

// The common head of a message to the device; callers add the fields that belong to its type.
json::Json request(std::string type) {
  json::Json object = json::Json::object();
  object["type"] = std::move(type);
  object["source"] = "simctl";
  return object;
}

// Reads up to one byte more than the limit, so a caller can tell a file that is too long from one
// that just fits, without loading all of it. A shorter file is trimmed to what was read. The code
// after the check counts on simError not returning.
std::string readFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) simError("Unable to read file at path " + path, 2);
  std::string contents(limit + 1, '\0');
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(in.gcount()));
  return contents;
}

// The bundle identifier in an application's Info.plist (XML form).
std::optional<std::string> bundleIdentifierOf(const std::string& appPath) {
  // An unreadable file and one without the key both give nullopt, and install() reports them
  // alike. A binary property list has no such text and ends the same way.
  std::ifstream in(std::filesystem::path(appPath) / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Takes the first place where the key is directly followed by a string, with white space allowed
  // around both. The value itself may hold neither white space nor a "<".
  static const std::regex key(R"(<key>\s*CFBundleIdentifier\s*</key>\s*<string>\s*([^<\s]+)\s*</string>)");
  std::smatch match;
  // The match keeps iterators into this string, so it needs a name and must outlive the use of
  // match.
  std::string contents = text.str();
  if (!std::regex_search(contents, match, key)) return std::nullopt;
  return match[1].str();
}

// Accepts groups of letters, digits and hyphens joined by single dots: "com.example.app" and "app"
// pass, ".app" and "com..app" do not. Length is tested first, so the pattern runs on at most 255
// characters. Since no space can pass, privacy() can use one as a separator in its keys.
bool isBundleIdentifier(const std::string& text) {
  static const std::regex pattern(R"([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*)");
  return !text.empty() && text.size() <= 255 && std::regex_match(text, pattern);
}

void requireBundleIdentifier(const std::string& text) {
  if (!isBundleIdentifier(text)) usage("Invalid bundle identifier: \"" + text + "\"");
}

// Apps every device has; they cannot be uninstalled.
const std::map<std::string, std::string>& systemApps() {
  // Built at the first call and shared afterwards. The display name also forms the path that
  // listapps() prints.
  static const std::map<std::string, std::string> apps = {
      {"com.apple.Preferences", "Settings"}, {"com.apple.mobilesafari", "Safari"}, {"com.apple.MobileSMS", "Messages"},
      {"com.apple.Maps", "Maps"},            {"com.apple.mobileslideshow", "Photos"}};
  return apps;
}

}  // namespace

// Checks the payload fully before anything is sent, and leaves the device's record unchanged,
// since a notification is not a lasting setting.
int push(const Context& context, Arguments arguments) {
  // push <device> [<bundle id>] <json file or ->
  if (arguments.size() < 2 || arguments.size() > 3) usage("Usage: simctl push <device> [<bundle identifier>] (<json file> | -)");
  auto device = resolveBootedDevice(context, arguments[0], "send push notification");
  const std::string& path = arguments.back();
  if (path == "-") usage("simctl push: reading the payload from standard input is not supported by the stand-in");
  std::string contents = readFile(path, 4096);
  // readFile() returns 4097 bytes for any longer file, which is enough to trip this test; exactly
  // 4096 bytes pass.
  if (contents.size() > 4096) simError("Push notification payload exceeds 4096 bytes", 22);
  json::Json payload;
  try {
    payload = json::parse(contents);
  } catch (const std::exception&) {
    simError("Invalid push notification payload: the file is not JSON", 22);
  }
  // An array, a number or a string is valid JSON too, but a payload has to be an object.
  if (!payload.is_object()) simError("Invalid push notification payload: expected a dictionary", 22);
  std::string bundle;
  if (arguments.size() == 3) {
    // An identifier on the command line wins over the one inside the payload.
    bundle = arguments[1];
  } else if (auto target = payload.find("Simulator Target Bundle"); target != payload.end() && target->is_string()) {
    bundle = target->get<std::string>();
  } else {
    usage("simctl push: no bundle identifier given and none in \"Simulator Target Bundle\"");
  }
  // Runs after the choice, so an identifier taken from the file meets the same rules as a typed
  // one.
  requireBundleIdentifier(bundle);
  auto message = request("push");
  message["bundleID"] = bundle;
  // Forwarded whole, so a "Simulator Target Bundle" entry goes along with it.
  message["payload"] = payload;
  deliverToDevice(context, device, message);
  context.out << "Notification sent to '" << bundle << "'\n";
  return 0;
}

int openurl(const Context& context, Arguments arguments) {
  if (arguments.size() != 2) usage("Usage: simctl openurl <device> <URL>");
  auto device = resolveBootedDevice(context, arguments[0], "open URL");
  // Asks for a scheme that begins with a letter, a colon and at least one character after it.
  // "myapp:x" passes; "https:" and "example.com" do not. Whether an app handles the scheme is not
  // tested.
  static const std::regex scheme(R"([A-Za-z][A-Za-z0-9+.-]*:.+)");
  if (!std::regex_match(arguments[1], scheme)) simError("The URL \"" + arguments[1] + "\" is not valid", 1);
  auto message = request("openURL");
  message["url"] = arguments[1];
  deliverToDevice(context, device, message);
  return 0;
}

// Sends the change to the running device first and records it afterwards, so a delivery that ends
// in an error leaves the record as it was.
int location(const Context& context, Arguments arguments) {
  if (arguments.size() < 2) usage("Usage: simctl location <device> (set <latitude>,<longitude> | clear)");
  auto device = resolveBootedDevice(context, arguments[0], "set location");
  if (arguments[1] == "clear") {
    if (arguments.size() != 2) usage("Usage: simctl location <device> clear");
    deliverToDevice(context, device, request("clearLocation"));
    updateDevice(context, device.udid, [](sim::DeviceRecord& record) { record.settings.location.reset(); });
    return 0;
  }
  // Catches unknown actions as well as "set" with too few or too many arguments.
  if (arguments[1] != "set" || arguments.size() != 3) usage("Usage: simctl location <device> (set <latitude>,<longitude> | clear)");
  // Splits at the first comma: "37.3,-122.0" gives latitude 37.3 and longitude -122.0. Coordinates
  // written with a space after the comma and no quotes arrive as two arguments and were refused
  // above.
  auto comma = arguments[2].find(',');
  if (comma == std::string::npos) usage("Invalid location: \"" + arguments[2] + "\" (latitude,longitude)");
  double latitude = parseNumber(arguments[2].substr(0, comma), "latitude");
  double longitude = parseNumber(arguments[2].substr(comma + 1), "longitude");
  // The limits themselves are allowed, so the poles and the 180th meridian are valid.
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) {
    usage("Invalid location: \"" + arguments[2] + "\" is outside the globe");
  }
  auto message = request("location");
  message["latitude"] = latitude;
  message["longitude"] = longitude;
  deliverToDevice(context, device, message);
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) { record.settings.location = sim::DeviceLocation{latitude, longitude}; });
  return 0;
}

int statusBar(const Context& context, Arguments arguments) {
  if (arguments.size() < 2) usage("Usage: simctl status_bar <device> (list | clear | override <flags>)");
  auto device = resolveBootedDevice(context, arguments[0], "change the status bar");
  const auto& action = arguments[1];
  // Answers from the device's record alone; nothing is sent or changed.
  if (action == "list") {
    for (const auto& [flag, value] : device.settings.statusBar) context.out << flag << ": " << value << "\n";
    return 0;
  }
  if (action == "clear") {
    if (arguments.size() != 2) usage("Usage: simctl status_bar <device> clear");
    deliverToDevice(context, device, request("clearStatusBar"));
    updateDevice(context, device.udid, [](sim::DeviceRecord& record) { record.settings.statusBar.clear(); });
    return 0;
  }
  if (action != "override") usage("Unknown status_bar action: \"" + action + "\" (list, clear, override)");
  // Lowest and highest value for each numeric flag, both allowed.
  static const std::map<std::string, std::pair<int, int>> ranged = {
      {"--batteryLevel", {0, 100}}, {"--cellularBars", {0, 4}}, {"--wifiBars", {0, 3}}};
  static const std::vector<std::string> networks = {"hide", "wifi", "3g", "4g", "lte", "lte-a", "lte+", "5g", "5g+", "5g-uwb", "5g-uc"};
  // Flags whose value is text. Of these, --dataNetwork must also name one of the networks above.
  static const std::vector<std::string> texts = {"--time", "--operatorName", "--dataNetwork", "--wifiMode", "--cellularMode", "--batteryState"};
  std::map<std::string, std::string> overrides;
  // Flags and values come in pairs after "override": for "--time 9:41 --wifiBars 3" the flags are
  // at 2 and 4. The whole list is checked before anything is sent, so one bad flag rejects the
  // command without applying the others.
  for (std::size_t index = 2; index < arguments.size(); index += 2) {
    const auto& flag = arguments[index];
    if (index + 1 >= arguments.size()) usage("simctl status_bar: missing value for " + flag);
    const auto& value = arguments[index + 1];
    if (auto range = ranged.find(flag); range != ranged.end()) {
      // Skips the two dashes, so parseInteger gets the bare name of the flag.
      auto number = parseInteger(value, flag.c_str() + 2);
      if (number < range->second.first || number > range->second.second) usage("Invalid value for " + flag + ": " + value);
    } else if (std::find(texts.begin(), texts.end(), flag) == texts.end()) {
      usage("Unknown status_bar flag: \"" + flag + "\"");
    } else if (flag == "--dataNetwork" && std::find(networks.begin(), networks.end(), value) == networks.end()) {
      usage("Invalid value for --dataNetwork: \"" + value + "\"");
    }
    // Keys lose their dashes, which gives the names HomeScreen looks up, such as "time" and
    // "batteryLevel". A flag given twice keeps its last value.
    overrides[flag.substr(2)] = value;
  }
  if (overrides.empty()) usage("simctl status_bar override: no flags given");
  auto message = request("statusBar");
  message["overrides"] = overrides;
  deliverToDevice(context, device, message);
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) {
    // Merges into the recorded overrides: setting the time and later the battery level leaves both
    // in place. Dropping them takes the clear action.
    for (const auto& [flag, value] : overrides) record.settings.statusBar[flag] = value;
  });
  return 0;
}

// Records decisions in one map from service and app to "grant" or "revoke"; a reset removes
// entries, so having no entry means undecided.
int privacy(const Context& context, Arguments arguments) {
  static const std::vector<std::string> services = {
      "all", "calendar", "contacts-limited", "contacts", "location", "location-always", "photos-add", "photos",
      "media-library", "microphone", "motion", "reminders", "siri"};
  if (arguments.size() < 3 || arguments.size() > 4) usage("Usage: simctl privacy <device> grant|revoke|reset <service> [<bundle identifier>]");
  auto device = resolveBootedDevice(context, arguments[0], "change privacy settings");
  const auto& action = arguments[1];
  const auto& service = arguments[2];
  if (action != "grant" && action != "revoke" && action != "reset") usage("Invalid privacy action: \"" + action + "\"");
  if (std::find(services.begin(), services.end(), service) == services.end()) usage("Invalid privacy service: \"" + service + "\"");
  // Stays empty just for a reset without an app, since grant and revoke are refused below when no
  // identifier is given.
  std::optional<std::string> bundle;
  if (arguments.size() == 4) {
    requireBundleIdentifier(arguments[3]);
    bundle = arguments[3];
  } else if (action != "reset") {
    usage("simctl privacy " + action + ": a bundle identifier is required");
  }
  auto message = request("privacy");
  message["action"] = action;
  message["service"] = service;
  if (bundle) message["bundleID"] = *bundle;
  deliverToDevice(context, device, message);
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) {
    // A grant of photos to com.example.app is kept under "photos com.example.app".
    std::string key = bundle ? service + " " + *bundle : service;
    if (action == "reset") {
      std::erase_if(record.settings.privacy, [&](const auto& entry) {
        // For a single service with an app, just that pair's entry goes. Without an app, the
        // service's entries for all apps go: "photos" removes what starts with "photos ", and the
        // space keeps "photos-add com.example.app" from matching.
        return service == "all" || entry.first == key || (!bundle && entry.first.rfind(service + " ", 0) == 0);
      });
    } else {
      // Overwrites an earlier decision for the same pair, so a revoke replaces a grant.
      record.settings.privacy[key] = action;
    }
  });
  return 0;
}

int install(const Context& context, Arguments arguments) {
  if (arguments.size() != 2) usage("Usage: simctl install <device> <path>");
  auto device = resolveBootedDevice(context, arguments[0], "install applications");
  const auto& path = arguments[1];
  std::error_code error;
  // An application bundle is a directory. The error_code overload reports a missing or unreadable
  // path as false instead of throwing, so it ends in the same message.
  if (path.empty() || !std::filesystem::is_directory(path, error)) simError("Failed to install the app: no application bundle at \"" + path + "\"", 2);
  auto bundle = bundleIdentifierOf(path);
  // A missing identifier and a malformed one share this error. The null test has to come first,
  // since the second one dereferences bundle.
  if (!bundle || !isBundleIdentifier(*bundle)) simError("Failed to install the app: missing bundle ID in " + path + "/Info.plist", 22);
  auto message = request("app");
  message["action"] = "install";
  message["bundleID"] = *bundle;
  deliverToDevice(context, device, message);
  // Keeps the path as given, without copying the bundle. Installing the same identifier again
  // replaces the path.
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) { record.settings.apps[*bundle] = path; });
  return 0;
}

int uninstall(const Context& context, Arguments arguments) {
  if (arguments.size() != 2) usage("Usage: simctl uninstall <device> <app bundle identifier>");
  auto device = resolveBootedDevice(context, arguments[0], "uninstall applications");
  const auto& bundle = arguments[1];
  requireBundleIdentifier(bundle);
  // Tested before the installed list: system apps are kept in a separate table, so the next check
  // could call one not installed, which would mislead.
  if (systemApps().contains(bundle)) simError("Failed to uninstall " + bundle + ": a system app cannot be uninstalled", 1);
  if (!device.settings.apps.contains(bundle)) simError("Failed to uninstall " + bundle + ": the app is not installed", 1);
  auto message = request("app");
  message["action"] = "uninstall";
  message["bundleID"] = bundle;
  deliverToDevice(context, device, message);
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) {
    // Both entries go together; otherwise terminate() would still find the removed app running.
    record.settings.apps.erase(bundle);
    record.settings.runningApps.erase(bundle);
  });
  return 0;
}

// Updates the record before telling the device, the reverse of the other commands, because the
// process number is worked out inside the update.
int launch(const Context& context, Arguments arguments) {
  if (arguments.size() < 2) usage("Usage: simctl launch <device> <app bundle identifier> [<argv 1> ...]");
  auto device = resolveBootedDevice(context, arguments[0], "launch applications");
  const auto& bundle = arguments[1];
  requireBundleIdentifier(bundle);
  if (!device.settings.apps.contains(bundle) && !systemApps().contains(bundle)) {
    simError("The request to open \"" + bundle + "\" failed: the application is not installed", 4);
  }
  // Filled in by the callback through a reference, so updateDevice must have run it before the
  // output line below.
  std::int64_t pid = 0;
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) {
    auto& running = record.settings.runningApps;
    // An app that is already running keeps its number, so a second launch prints the same one.
    if (!running.contains(bundle)) {
      std::int64_t next = 41000;
      // Picks one above the highest number in use: with 41000 and 41003 running the next is 41004,
      // and with none it is 41000. These are entries in the record, not processes of the host.
      for (const auto& [name, existing] : running) next = std::max(next, existing + 1);
      running[bundle] = next;
    }
    pid = running[bundle];
  });
  auto message = request("app");
  message["action"] = "launch";
  message["bundleID"] = bundle;
  deliverToDevice(context, device, message);
  context.out << bundle << ": " << pid << "\n";
  return 0;
}

int terminate(const Context& context, Arguments arguments) {
  if (arguments.size() != 2) usage("Usage: simctl terminate <device> <app bundle identifier>");
  auto device = resolveBootedDevice(context, arguments[0], "terminate applications");
  const auto& bundle = arguments[1];
  requireBundleIdentifier(bundle);
  // Looks at running apps alone, so a system app that was launched can be terminated, and an
  // installed app that is not running gets this error.
  if (!device.settings.runningApps.contains(bundle)) simError("The request to terminate \"" + bundle + "\" failed: found nothing to terminate", 3);
  auto message = request("app");
  message["action"] = "terminate";
  message["bundleID"] = bundle;
  deliverToDevice(context, device, message);
  updateDevice(context, device.udid, [&](sim::DeviceRecord& record) { record.settings.runningApps.erase(bundle); });
  return 0;
}

// A text quoted for the property-list text form.
std::string quoted(const std::string& text) {
  // Puts a backslash before quotes and backslashes, so they cannot end the string early, and turns
  // a line break into a space, so a value stays on one line. The text a"b becomes "a\"b".
  std::string result = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c == '\n' ? ' ' : c;
  }
  return result + "\"";
}

int listapps(const Context& context, Arguments arguments) {
  if (arguments.size() != 1) usage("Usage: simctl listapps <device>");
  auto device = resolveBootedDevice(context, arguments[0], "list applications");
  // The property-list text form the real tool prints.
  context.out << "{\n";
  // Writes one app's block; the system and the installed apps share it, so their entries have the
  // same fields in the same order.
  auto entry = [&](const std::string& bundle, const std::string& name, const std::string& type, const std::string& path) {
    context.out << "    " << quoted(bundle) << " =     {\n"
                << "        ApplicationType = " << type << ";\n"
                << "        CFBundleDisplayName = " << quoted(name) << ";\n"
                << "        CFBundleIdentifier = " << quoted(bundle) << ";\n"
                << "        Path = " << quoted(path) << ";\n"
                << "    };\n";
  };
  // The path is made up from the display name, as "/Applications/Maps.app" for Maps, since the
  // table holds no paths.
  for (const auto& [bundle, name] : systemApps()) entry(bundle, name, "System", "/Applications/" + name + ".app");
  for (const auto& [bundle, path] : device.settings.apps) {
    // The record has no display name for installed apps, so the bundle's file name without its
    // extension stands for it: "/tmp/Demo.app" is listed as Demo.
    entry(bundle, std::filesystem::path(path).stem().string(), "User", path);
  }
  context.out << "}\n";
  return 0;
}

}  // namespace tessaran::simctl
