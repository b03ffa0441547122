/*
 * Decides what the settings panes show and which edits they accept, in free functions that keep no
 * state of their own. They turn a status, a stored text or a form's values into a caption, a flag
 * or a new value. The window-state functions also touch the disk: reading and writing both start
 * from readStateObject(), so a damaged file counts as empty and the next write replaces it.
 */
#include "host_app/ui/settings_rules.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_app/truncated_message.h"
#include "platform/files/private_files.h"

namespace tessaran {

std::string_view settingsSectionTitle(SettingsSection section) {
  switch (section) {
    case SettingsSection::general:
      return "General";
    case SettingsSection::permissions:
      return "Permissions";
    case SettingsSection::network:
      return "Network";
    case SettingsSection::developer:
      return "Developer";
  }
  // Reached only by a value outside the enum; the switch has no default label, so a compiler can
  // still warn when a new section is left out.
  return "General";
}

std::string_view settingsSectionSymbol(SettingsSection section) {
  switch (section) {
    case SettingsSection::general:
      return "gear";
    case SettingsSection::permissions:
      return "lock.shield";
    case SettingsSection::network:
      return "network";
    case SettingsSection::developer:
      return "hammer";
  }
  return "gear";
}

SettingsSection settingsSectionFromStored(std::string_view stored) {
  // Current raw values are tried first. "permissions" ends here, while the older "iceServers"
  // names no case and goes on to the next line.
  if (auto section = fromRaw<SettingsSection>(stored)) return *section;
  if (stored == "iceServers") return SettingsSection::network;
  return SettingsSection::general;  // "startup", "appearance" and every unknown text
}

std::vector<SettingsSection> visibleSettingsSections(BuildEnvironment channel) {
  std::vector<SettingsSection> sections;
  for (const auto& entry : RawEnumTable<SettingsSection>::entries) {
    // Tab indexes count this filtered list: on appStore it holds general 0, permissions 1 and
    // network 2, elsewhere developer follows as 3.
    if (entry.value == SettingsSection::developer && channel == BuildEnvironment::appStore) continue;
    sections.push_back(entry.value);
  }
  return sections;
}

std::filesystem::path settingsWindowStatePath() {
  std::filesystem::path base;
  // Only an absolute path counts. An empty or relative value, such as "state", falls through to
  // HOME, so the file does not depend on the working directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    base = "/tmp";
  }
  return base / "Tessaran" / "window-state.json";
}

namespace {

json::Json readStateObject(const std::filesystem::path& file) {
  try {
    auto bytes = files::readFile(file);
    if (!bytes) return json::Json::object();
    json::Json root = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Valid JSON of another kind, such as an array, falls through to the empty object, so both
    // callers can look up and set keys without a type check.
    if (root.is_object()) return root;
  } catch (const std::exception&) {
    // An unreadable file is no state: the window starts on its defaults.
  }
  return json::Json::object();
}

}  // namespace

std::optional<std::string> readWindowState(const std::filesystem::path& file, std::string_view key) {
  const json::Json root = readStateObject(file);
  auto found = root.find(std::string(key));
  // A value that is not a text, such as a number, reads as absent; get<std::string>() would throw
  // on it.
  if (found == root.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void writeWindowState(const std::filesystem::path& file, std::string_view key, const std::string& value) {
  // The whole object is read back first so that other keys survive the write. If the old file
  // can't be read, the new one holds just this key.
  json::Json root = readStateObject(file);
  root[std::string(key)] = value;
  // On a first run the folder may not exist yet. Failures here and in the write reach the caller
  // as exceptions, which setSelectedSection() catches.
  files::makeDirectories(file.parent_path());
  files::writeFileAtomically(file, json::serialize(root));
}

std::optional<std::string> startupCaption(const HostStartupState& state) {
  using Phase = HostStartupState::Phase;
  if (state.phase == Phase::loading) return std::nullopt;
  // Only a ready state's message becomes the caption. A failed state's text is shown through
  // failureMessage(), so here it goes on to the caption for its status.
  if (state.phase == Phase::ready && state.message) return state.message;
  switch (state.status) {
    case LoginItemStatus::enabled:
      return std::nullopt;
    case LoginItemStatus::disabled:
      // Disabled is worth a caption only against the user's wish: desired true gives the sentence
      // below, desired false gives none.
      if (!state.desired) return std::nullopt;
      return "Login item is currently disabled in System Settings.";
    case LoginItemStatus::requiresApproval:
      return "macOS needs approval. Enable Tessaran Host in System Settings \u2192 General \u2192 Login Items.";
    case LoginItemStatus::notFound:
      return "Login item not found. Make sure Tessaran Host is in /Applications.";
    case LoginItemStatus::unsupported:
      return "Login item management is not supported on this platform.";
  }
  return std::nullopt;
}

std::string startupFailureMessage(std::string_view errorText) {
  return truncatedMessage(errorText, kLogSafeMessageLength, kLogSafeMessageFallback);
}

std::string_view visibilityFooter(std::string_view modeRawValue) {
  // The match is exact, so any other text, an unknown one included, gets the menu bar sentence.
  if (modeRawValue == "dockAndMenuBar") return "App always appears in both the Dock and the menu bar.";
  return "App lives in the menu bar and only surfaces in the Dock while a host window is open.";
}

std::string iceSaveStatusText(const ICESaveStatus& status) {
  switch (status.kind) {
    case ICESaveStatus::Kind::info:
    case ICESaveStatus::Kind::error:
      return status.text;
    case ICESaveStatus::Kind::success:
      // Only 1 takes the singular; a count of 0 reads "Saved. 0 ICE servers configured."
      if (status.serverCount == 1) return "Saved. 1 ICE server configured. Restart the host to apply to active sessions.";
      return "Saved. " + std::to_string(status.serverCount) +
             " ICE servers configured. Restart the host to apply to active sessions.";
    case ICESaveStatus::Kind::idle:
      return {};
  }
  return {};
}

std::string_view iceSaveStatusSymbol(const ICESaveStatus& status) {
  switch (status.kind) {
    case ICESaveStatus::Kind::info:
      return "info.circle";
    case ICESaveStatus::Kind::error:
      return "exclamationmark.triangle.fill";
    case ICESaveStatus::Kind::success:
      return "checkmark.circle.fill";
    case ICESaveStatus::Kind::idle:
      return "";
  }
  return "";
}

std::string_view iceSaveStatusRole(const ICESaveStatus& status) {
  switch (status.kind) {
    case ICESaveStatus::Kind::info:
      return "secondaryForeground";
    case ICESaveStatus::Kind::error:
      return "danger";
    case ICESaveStatus::Kind::success:
      return "success";
    case ICESaveStatus::Kind::idle:
      return "";
  }
  return "";
}

std::int64_t savedServerCount(const HostICEConfiguration& stored) {
  // Custom rows kept in the store while another provider is chosen are not in use: three such rows
  // still report 0.
  if (stored.provider != HostICEProvider::custom) return 0;
  return static_cast<std::int64_t>(stored.customServers.size());
}

SessionICEServer editedICEServer(const SessionICEServer& server, ICEServerField field, const std::string& text) {
  SessionICEServer edited = server;
  auto optionalText = [&]() -> std::optional<std::string> {
    // A cleared field becomes no value rather than an empty text; customServers() turns it back
    // into an empty text for the form.
    if (text.empty()) return std::nullopt;
    return text;
  };
  switch (field) {
    case ICEServerField::url:
      // The form edits only the first URL. Setting "c" on a server with "a" and "b" gives "c" and
      // "b"; a server with no URL gets its first one.
      if (edited.urls.empty()) {
        edited.urls.push_back(text);
      } else {
        edited.urls.front() = text;
      }
      break;
    case ICEServerField::username:
      edited.username = optionalText();
      break;
    case ICEServerField::credential:
      edited.credential = optionalText();
      break;
  }
  return edited;
}

bool testAndSaveEnabled(const HostICEConfiguration& configuration, bool isTesting) {
  return !isTesting && !configuration.cloudflareTokenId.empty() && !configuration.cloudflareAPIToken.empty();
}

bool customSaveEnabled(const std::vector<SessionICEServer>& servers) {
  // One row with a first URL is enough, so blank rows beside it don't block Save. An empty list
  // gives false.
  return std::any_of(servers.begin(), servers.end(),
                     [](const SessionICEServer& server) { return !server.urls.empty() && !server.urls.front().empty(); });
}

std::int64_t steppedTTL(std::int64_t current, int steps) {
  // The limit is applied after the step and nothing is rounded to multiples of 300. From 60 one
  // step up gives 360, from 200 one step down gives -100 and so 60, and 86400 stays put on a step
  // up.
  const std::int64_t moved = current + steps * kTTLStep;
  return std::clamp(moved, kMinimumTTLSeconds, kMaximumTTLSeconds);
}

std::string publicPortLabel(std::uint16_t port) { return "Public port: " + std::to_string(static_cast<unsigned>(port)); }

HostPermissionStatus effectiveScreenRecordingStatus(const std::optional<HostPermissionStatus>& verified,
                                                    const PermissionsState& state, HostPermissionStatus synchronous) {
  // The verified answer wins even over a newer poll: with notAllowed verified and allowed polled,
  // notAllowed is shown.
  if (verified) return *verified;
  if (!state.loading) return state.screenRecording;
  return synchronous;
}

PermissionPresentation permissionPresentation(HostPermissionStatus status) {
  switch (status) {
    case HostPermissionStatus::allowed:
      // The last text must match what primaryAction() does: it opens the settings when access is
      // allowed and requests access otherwise.
      return {"Allowed", "positive", false, "Open Settings"};
    case HostPermissionStatus::notAllowed:
      return {"Blocked", "danger", true, "Request Access"};
    case HostPermissionStatus::unavailable:
      return {"Unavailable", "neutral", true, "Request Access"};
  }
  return {"Unavailable", "neutral", true, "Request Access"};
}

std::string_view requestOutcomeMessage(HostPermissionStatus answered) {
  // Both notAllowed and unavailable count as still blocked and get the second message.
  if (answered == HostPermissionStatus::allowed) {
    return "Screen Recording access is allowed. Restart Tessaran Host if capture still fails.";
  }
  return "Screen Recording is still blocked. Start Tessaran Host on the display that shows the simulators, without "
         "TESSARAN_SCREEN_CAPTURE_DENY=1.";
}

}  // namespace tessaran
