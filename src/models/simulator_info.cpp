/*
 * Maps the simulator descriptor, its screen, its capabilities and the enclosing list to and from
 * JSON. Each record reads and writes its own keys, and the descriptor and the list reach the
 * nested records through typed reads and writes. The key names are spelled out separately in
 * decode and encode, so a renamed key must change in both or a record no longer reads back.
 */
#include "models/simulator_info.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

SimulatorScreenInfo SimulatorScreenInfo::decode(const json::JsonReader& r) {
  SimulatorScreenInfo screen;
  screen.widthPoints = r.get<double>("widthPoints");
  screen.heightPoints = r.get<double>("heightPoints");
  // The member defaults, such as a scale of 1, do not stand in for a missing key: all four values
  // are required.
  screen.scale = r.get<double>("scale");
  screen.orientation = r.get<SimulatorOrientation>("orientation");
  return screen;
}

void SimulatorScreenInfo::encode(json::JsonWriter& w) const {
  w.set("widthPoints", widthPoints);
  w.set("heightPoints", heightPoints);
  w.set("scale", scale);
  w.set("orientation", orientation);
}

SimulatorCapabilitiesInfo SimulatorCapabilitiesInfo::decode(const json::JsonReader& r) {
  SimulatorCapabilitiesInfo capabilities;
  capabilities.framebufferStream = r.get<bool>("framebufferStream");
  capabilities.touchInjection = r.get<bool>("touchInjection");
  // Read as text because the host's value is a word such as "best-effort", which a bool could not
  // hold.
  capabilities.multiTouch = r.get<std::string>("multiTouch");
  capabilities.hardwareButtons = r.get<bool>("hardwareButtons");
  capabilities.textInput = r.get<bool>("textInput");
  return capabilities;
}

void SimulatorCapabilitiesInfo::encode(json::JsonWriter& w) const {
  w.set("framebufferStream", framebufferStream);
  w.set("touchInjection", touchInjection);
  w.set("multiTouch", multiTouch);
  w.set("hardwareButtons", hardwareButtons);
  w.set("textInput", textInput);
}

SimulatorInfo SimulatorInfo::decode(const json::JsonReader& r) {
  SimulatorInfo info;
  info.udid = r.get<std::string>("udid");
  info.name = r.get<std::string>("name");
  info.runtime = r.get<std::string>("runtime");
  info.osVersion = r.optional<std::string>("osVersion");
  info.state = r.get<SimulatorState>("state");
  info.isAvailable = r.get<bool>("isAvailable");
  // The screen as a whole may be missing, but one that is present must be complete.
  info.screen = r.optional<SimulatorScreenInfo>("screen");
  info.thumbnailURL = r.optional<std::string>("thumbnailURL");
  info.capabilities = r.get<SimulatorCapabilitiesInfo>("capabilities");
  // These stay optional so that an unreported value remains distinct from false or zero;
  // isControlLocked() counts an absent `isLocked` as not locked.
  info.isLocked = r.optional<bool>("isLocked");
  info.isStreaming = r.optional<bool>("isStreaming");
  info.viewerCount = r.optional<std::int64_t>("viewerCount");
  info.lockOwner = r.optional<std::string>("lockOwner");
  return info;
}

void SimulatorInfo::encode(json::JsonWriter& w) const {
  w.set("udid", udid);
  w.set("name", name);
  w.set("runtime", runtime);
  w.set("osVersion", osVersion);
  w.set("state", state);
  w.set("isAvailable", isAvailable);
  w.set("screen", screen);
  w.set("thumbnailURL", thumbnailURL);
  w.set("capabilities", capabilities);
  w.set("isLocked", isLocked);
  w.set("isStreaming", isStreaming);
  w.set("viewerCount", viewerCount);
  w.set("lockOwner", lockOwner);
}

SimulatorListResponse SimulatorListResponse::decode(const json::JsonReader& r) {
  // Nothing here catches a failing entry, so one bad descriptor fails the whole list.
  return {r.get<std::vector<SimulatorInfo>>("simulators")};
}

void SimulatorListResponse::encode(json::JsonWriter& w) const { w.set("simulators", simulators); }

}  // namespace tessaran
