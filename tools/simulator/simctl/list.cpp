// simctl list [devices|runtimes|devicetypes|pairs] [-j|--json] [booted|available|<search term>]
#include <iostream>
#include <set>

#include "base/json/json_writer.h"
#include "models/simctl_device_list.h"
#include "simctl/simctl.h"

namespace tessaran::simctl {
namespace {

// Decides which devices are listed; runtimes, device types and pairs ignore it. An empty term
// matches all devices, "booted" and "available" are reserved words, and other text is a
// case-sensitive substring of the name or udid.
struct Filter {
  std::string term;
  bool matches(const Context& context, const sim::DeviceRecord& device) const {
    if (term.empty()) return true;
    if (term == "booted") return context.set.isBooted(device.udid);
    if (term == "available") return device.isAvailable;
    return device.name.find(term) != std::string::npos || device.udid.find(term) != std::string::npos;
  }
};

json::Json deviceJson(const Context& context, const sim::DeviceRecord& device) {
  json::JsonWriter writer;
  auto folder = context.set.folder(device.udid).string();
  writer.set("udid", device.udid);
  writer.set("name", device.name);
  // Asked of the set rather than read from the state field of the stored record.
  writer.set("state", context.set.state(device.udid));
  writer.set("isAvailable", device.isAvailable);
  writer.set("availabilityError", device.availabilityError);
  writer.set("deviceTypeIdentifier", device.deviceTypeIdentifier);
  writer.set("dataPath", folder + "/data");
  writer.set("dataPathSize", 0);
  writer.set("logPath", folder);
  return writer.take();
}

json::Json devicesJson(const Context& context, const Filter& filter) {
  json::Json devices = json::Json::object();
  // Installed runtimes appear even without devices, as with the real tool.
  for (const auto& runtime : sim::installedRuntimes()) devices[runtime] = json::Json::array();
  for (const auto& device : context.set.devices()) {
    if (!filter.matches(context, device)) continue;
    // A device may name a runtime that is not installed; indexing then creates a null entry, which
    // is turned into an array like the others.
    auto& group = devices[device.runtimeIdentifier];
    if (group.is_null()) group = json::Json::array();
    group.push_back(deviceJson(context, device));
  }
  return devices;
}

json::Json runtimesJson() {
  json::Json runtimes = json::Json::array();
  for (const auto& identifier : sim::installedRuntimes()) {
    auto name = SimctlRuntime::displayName(identifier);
    // The platform is the display name up to its first space, so a name such as "iOS 17.0" gives
    // "iOS"; without a space the whole name is used.
    auto platform = name.substr(0, name.find(' '));
    json::JsonWriter writer;
    writer.set("identifier", identifier);
    writer.set("name", SimctlRuntime::displayName(identifier));
    writer.set("platform", platform);
    // An identifier that yields no version falls back to an empty string.
    writer.set("version", SimctlRuntime::version(identifier).value_or(""));
    writer.set("isAvailable", true);
    runtimes.push_back(writer.take());
  }
  return runtimes;
}

json::Json deviceTypesJson() {
  json::Json types = json::Json::array();
  for (const auto& type : sim::knownDeviceTypes()) {
    json::JsonWriter writer;
    writer.set("identifier", type.identifier);
    writer.set("name", type.name);
    // The two families are told apart by the name's prefix: whatever does not start with iPad
    // counts as iPhone.
    writer.set("productFamily", type.name.rfind("iPad", 0) == 0 ? "iPad" : "iPhone");
    types.push_back(writer.take());
  }
  return types;
}

void printDevicesText(const Context& context, const Filter& filter) {
  context.out << "== Devices ==\n";
  // Merges the installed runtimes with those the devices name, so a device whose runtime is not
  // installed still gets a section. The set drops duplicates and sorts by identifier. Both calls
  // must refer to the same container for the iterator pair to be valid.
  std::set<std::string> runtimes(sim::installedRuntimes().begin(), sim::installedRuntimes().end());
  auto devices = context.set.devices();
  for (const auto& device : devices) runtimes.insert(device.runtimeIdentifier);
  for (const auto& runtime : runtimes) {
    // Printed before the filter is applied, so a runtime with no matching device still shows its
    // heading.
    context.out << "-- " << SimctlRuntime::displayName(runtime) << " --\n";
    for (const auto& device : devices) {
      if (device.runtimeIdentifier != runtime || !filter.matches(context, device)) continue;
      context.out << "    " << device.name << " (" << device.udid << ") (" << context.set.state(device.udid) << ") \n";
    }
  }
}

}  // namespace

// Tells arguments apart by content more than by position, then writes the chosen section, or all
// four when no kind is given. A search term without a kind therefore still prints the other
// sections in full.
int list(const Context& context, Arguments arguments) {
  bool asJson = false;
  std::string kind;
  Filter filter;
  for (const auto& argument : arguments) {
    if (argument == "-j" || argument == "--json") {
      asJson = true;
    } else if (argument == "-v") {
      // Accepted without effect, so it does not end up as the search term.
      continue;
    } else if (kind.empty() && (argument == "devices" || argument == "runtimes" || argument == "devicetypes" || argument == "pairs")) {
      // Only the first kind word is taken as one: in "devices pairs", the second word falls
      // through and becomes the search term.
      kind = argument;
    } else if (filter.term.empty()) {
      filter.term = argument;
    } else {
      usage("simctl list: unexpected argument \"" + argument + "\"");
    }
  }

  if (asJson) {
    json::Json document = json::Json::object();
    if (kind.empty() || kind == "devicetypes") document["devicetypes"] = deviceTypesJson();
    if (kind.empty() || kind == "runtimes") document["runtimes"] = runtimesJson();
    if (kind.empty() || kind == "devices") document["devices"] = devicesJson(context, filter);
    // Pairs are reported as an empty object, matching the text form, which prints the heading
    // alone.
    if (kind.empty() || kind == "pairs") document["pairs"] = json::Json::object();
    context.out << json::serialize(document, {.indent = 2}) << "\n";
    return 0;
  }
  if (kind.empty() || kind == "devicetypes") {
    context.out << "== Device Types ==\n";
    for (const auto& type : sim::knownDeviceTypes()) context.out << type.name << " (" << type.identifier << ")\n";
  }
  if (kind.empty() || kind == "runtimes") {
    context.out << "== Runtimes ==\n";
    for (const auto& runtime : sim::installedRuntimes()) context.out << SimctlRuntime::displayName(runtime) << " - " << runtime << "\n";
  }
  if (kind.empty() || kind == "devices") printDevicesText(context, filter);
  if (kind.empty() || kind == "pairs") context.out << "== Device Pairs ==\n";
  return 0;
}

}  // namespace tessaran::simctl
