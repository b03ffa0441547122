/*
 * Reads and writes the short simulator summary as one flat JSON object, with the same key names
 * repeated in decode and encode, which must stay in step.
 */
#include "models/simulator_target_summary.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

SimulatorTargetSummary SimulatorTargetSummary::decode(const json::JsonReader& r) {
  SimulatorTargetSummary summary;
  summary.udid = r.get<std::string>("udid");
  summary.name = r.get<std::string>("name");
  summary.runtime = r.get<std::string>("runtime");
  summary.state = r.get<SimulatorState>("state");
  summary.streamable = r.get<bool>("streamable");
  // From here on a key may be missing. Summaries made from the simctl list leave these four unset,
  // so requiring any of them would reject such a summary.
  summary.orientation = r.optional<SimulatorOrientation>("orientation");
  summary.windowID = r.optional<std::uint32_t>("windowID");
  summary.thumbnailURL = r.optional<std::string>("thumbnailURL");
  summary.streamStatus = r.optional<StreamStatus>("streamStatus");
  return summary;
}

void SimulatorTargetSummary::encode(json::JsonWriter& w) const {
  w.set("udid", udid);
  w.set("name", name);
  w.set("runtime", runtime);
  w.set("state", state);
  w.set("streamable", streamable);
  w.set("orientation", orientation);
  w.set("windowID", windowID);
  w.set("thumbnailURL", thumbnailURL);
  w.set("streamStatus", streamStatus);
}

}  // namespace tessaran
