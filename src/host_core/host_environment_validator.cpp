/*
 * Gathers candidate developer directories from the environment, xcode-select and a scan for
 * applications, then checks them one after another until one passes. Tools and bundles are reached
 * only through the four probes that live() fills in. Discovery reads each bundle's Info.plist to
 * pick out and order the Xcodes, and validation reads it again for the candidate at hand. A
 * candidate's failure travels as a value in the list of attempts, and becomes an exception only in
 * chosen().
 */
#include "host_core/host_environment_validator.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/unicode/unicode.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kXcodeBundleIdentifier = "com.apple.dt.Xcode";
constexpr std::string_view kStandardDeveloperDir = "/Applications/Xcode.app/Contents/Developer";
constexpr double kXcodeSelectTimeoutSeconds = 5;
constexpr double kSpotlightTimeoutSeconds = 3;

std::string trimmedText(std::string_view text) { return std::string(unicode::trimmed(text)); }

// The path a file URL made from the text names: a relative text is taken
// from the current folder, and trailing slashes go.
std::string fileURLPath(const std::string& text) {
  fs::path path(text);
  if (path.is_relative()) {
    std::error_code error;
    // An unreadable current folder does not throw here; the path then simply stays relative.
    auto current = fs::current_path(error);
    if (!error) path = current / path;
  }
  // The size test below keeps a lone "/" from becoming an empty path.
  std::string result = path.string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// Works on the text alone: "." and ".." are folded without looking at the disk, so links are not
// resolved. The outer call drops the slash that folding can leave: "/a/b/.." becomes "/a/" and
// then "/a".
std::string standardizedPath(const std::string& text) {
  return fileURLPath(fs::path(fileURLPath(text)).lexically_normal().string());
}

// The second part must not begin with a slash, because joining an absolute path would replace the
// folder altogether.
std::string joinedPath(const std::string& folder, std::string_view relative) {
  return (fs::path(folder) / fs::path(relative)).string();
}

// Standard output of a tool that ran to a clean end, as UTF-8; nothing otherwise.
std::optional<std::string> cleanOutput(const ProcessRunFunction& run, const HostProcessRunner& runner) {
  try {
    auto result = run(runner);
    // A tool that timed out, failed or printed invalid UTF-8 is treated like one that could not
    // start: the search goes on without its candidates.
    if (result.timedOut || result.status != 0 || !unicode::isValidUtf8(result.stdout)) return std::nullopt;
    return std::move(result.stdout);
  } catch (const std::exception&) {
    return std::nullopt;  // the tool could not be started
  }
}

std::string homeFolder() {
  // getenv is safe here: the environment is written only before threads start.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  // getpwuid_r puts the strings of the entry into this buffer, so pw_dir is valid only while the
  // buffer lives; the returned string is a copy.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// The direct entries of a folder that are application bundles, hidden ones skipped.
void appendApplicationsIn(const std::string& folder, std::vector<std::string>& applications) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A folder that is missing or unreadable adds nothing and is no error.
  if (error) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const auto name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // Judged by name alone; whether the bundle is an Xcode is decided later from its Info.plist.
    if (it->path().extension() == ".app") applications.push_back(it->path().string());
  }
}

void appendSpotlightApplications(const HostEnvironmentValidator::LiveOptions& options,
                                 std::vector<std::string>& applications) {
  auto output = cleanOutput(options.runProcess,
                            HostProcessRunner{.executablePath = "/usr/bin/mdfind",
                                              .arguments = {"kMDItemCFBundleIdentifier == 'com.apple.dt.Xcode'"},
                                              .timeout = kSpotlightTimeoutSeconds,
                                              .toolRoot = options.toolRoot});
  if (!output) return;
  std::string_view rest = *output;
  while (!rest.empty()) {
    // The last line may lack a newline: end is then npos, substr takes all that is left, and rest
    // becomes empty, which ends the loop.
    auto end = rest.find('\n');
    std::string line = trimmedText(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() >= 4 && line.ends_with(".app")) applications.push_back(std::move(line));
  }
}

// The first differing component decides, compared as numbers: {16, 10} is newer than {16, 9}. When
// one list is the start of the other, the longer is newer. Equal lists give false both ways, as
// the sort requires of its comparison.
bool isNewer(const std::vector<std::int64_t>& left, const std::vector<std::int64_t>& right) {
  for (std::size_t index = 0; index < left.size() && index < right.size(); ++index) {
    if (left[index] != right[index]) return left[index] > right[index];
  }
  return left.size() > right.size();  // 16.0 before 16
}

}  // namespace

std::vector<std::int64_t> xcodeVersionComponents(std::string_view version) {
  std::vector<std::int64_t> components;
  while (true) {
    auto dot = version.find('.');
    auto piece = version.substr(0, dot);
    if (!piece.empty()) {
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // The whole piece must be consumed: "3b" parses a 3 but stops early, so it counts as 0. A
      // number too large for 64 bits also counts as 0.
      components.push_back(error == std::errc() && end == piece.data() + piece.size() ? value : 0);
    }
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty and adds no component, so "16." gives {16}.
    version.remove_prefix(dot + 1);
  }
  return components;
}

HostEnvironmentValidator HostEnvironmentValidator::live(LiveOptions options) {
  HostEnvironmentValidator validator;
  validator.fileExists = [](const std::string& path) {
    // With the error code overload, a path that cannot be examined counts as not existing instead
    // of throwing.
    std::error_code error;
    return fs::exists(path, error);
  };
  validator.readInfoPlist = [](const std::string& path) { return PropertyList::readDictionary(path); };
  // Captures its own copy of the options, so the probe stays usable after live() has returned.
  validator.xcodeSelectPath = [options]() -> std::optional<std::string> {
    auto output = cleanOutput(options.runProcess, HostProcessRunner{.executablePath = "/usr/bin/xcode-select",
                                                                    .arguments = {"-p"},
                                                                    .timeout = kXcodeSelectTimeoutSeconds,
                                                                    .toolRoot = options.toolRoot});
    if (!output) return std::nullopt;
    auto path = trimmedText(*output);
    if (path.empty()) return std::nullopt;
    return path;
  };
  validator.listApplications = [options] {
    std::vector<std::string> found;
    appendApplicationsIn(options.toolRoot.resolve("/Applications"), found);
    auto home = options.homeFolder ? *options.homeFolder : homeFolder();
    // With an empty home the joined path would be the relative "Applications", so the step is
    // skipped.
    if (!home.empty()) appendApplicationsIn(options.toolRoot.resolve(joinedPath(home, "Applications")), found);
    appendSpotlightApplications(options, found);
    std::vector<std::string> applications;
    std::set<std::string> seen;
    // Duplicates are judged by standardized path, but the spelling found first is kept. The folder
    // scans come before Spotlight, so an Xcode reported by both keeps the scan's spelling and
    // place.
    for (auto& application : found) {
      if (seen.insert(standardizedPath(application)).second) applications.push_back(std::move(application));
    }
    return applications;
  };
  return validator;
}

std::vector<std::string> HostEnvironmentValidator::discoveredDeveloperDirectories() const {
  struct Found {
    std::string developerDir;
    std::vector<std::int64_t> version;
  };
  std::vector<Found> found;
  for (const auto& application : listApplications()) {
    auto info = readInfoPlist(joinedPath(application, "Contents/Info.plist"));
    if (!info || info->empty()) continue;
    const auto* identifier = valueText(*info, "CFBundleIdentifier");
    const auto* version = valueText(*info, "CFBundleShortVersionString");
    // Stricter than validate(): a bundle without an identifier is dropped here, since the list can
    // hold any kind of application.
    if (identifier == nullptr || *identifier != kXcodeBundleIdentifier || version == nullptr) continue;
    auto developerDir = joinedPath(application, "Contents/Developer");
    if (!fileExists(developerDir)) continue;
    found.push_back({std::move(developerDir), xcodeVersionComponents(*version)});
  }
  // Equal versions keep the order of listApplications(), so with the live probes a copy in
  // /Applications comes before one in the home folder.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& left, const Found& right) { return isNewer(left.version, right.version); });
  std::vector<std::string> directories;
  for (auto& entry : found) directories.push_back(std::move(entry.developerDir));
  return directories;
}

std::variant<HostXcodeInfo, HostEnvironmentError> HostEnvironmentValidator::validate(
    const std::string& developerDir) const {
  const auto developerPath = fileURLPath(developerDir);
  if (!fileExists(developerPath)) return HostEnvironmentError::xcodeNotFound(developerPath);
  // Two levels up: /Applications/Xcode.app/Contents/Developer gives /Applications/Xcode.app. This
  // needs the trailing slashes already gone, because parent_path() of ".../Developer/" would
  // remove only the slash.
  const auto bundlePath = fs::path(developerPath).parent_path().parent_path().string();
  if (!fileExists(bundlePath)) return HostEnvironmentError::xcodeNotFound(bundlePath);

  const auto infoPath = joinedPath(bundlePath, "Contents/Info.plist");
  auto info = readInfoPlist(infoPath);
  const std::string* version = info ? valueText(*info, "CFBundleShortVersionString") : nullptr;
  if (!info || info->empty() || version == nullptr) return HostEnvironmentError::xcodeInfoMissing(infoPath);
  // A bundle without an identifier passes: only another application's is refused.
  if (const auto* identifier = valueText(*info, "CFBundleIdentifier");
      identifier != nullptr && *identifier != kXcodeBundleIdentifier) {
    return HostEnvironmentError::xcodeNotFound(bundlePath);
  }

  std::vector<std::string> missing;
  // Goes through the whole list instead of stopping at the first gap, so that the error names
  // every missing file.
  for (auto required : requiredDeveloperFiles) {
    if (!fileExists(joinedPath(developerPath, required))) missing.emplace_back(required);
  }
  if (!missing.empty()) return HostEnvironmentError::xcodeIncomplete(developerPath, std::move(missing));
  // The path is the caller's own text, not the absolute form used for the checks, so a relative
  // candidate or a trailing slash comes back unchanged.
  return HostXcodeInfo{.path = developerDir, .version = *version};
}

HostXcodeResolution HostEnvironmentValidator::resolveXcode(const Environment& environment) const {
  std::vector<std::string> candidates;
  // Compares exact text and keeps the first of equals, so "/X/Developer" and "/X/Developer/"
  // remain two candidates. Empty text is dropped, which makes a DEVELOPER_DIR of blanks count as
  // unset.
  auto add = [&candidates](std::string candidate) {
    if (candidate.empty()) return;
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(std::move(candidate));
    }
  };
  if (auto variable = environment.find("DEVELOPER_DIR"); variable != environment.end()) {
    add(trimmedText(variable->second));
  }
  // The two tools side by side: each is a child process the caller would
  // otherwise wait for in turn. The helper thread is joined before this
  // returns, so a caller that is the only thread is the only one again (the
  // program sets DEVELOPER_DIR from the result right after).
  std::optional<std::string> selected;
  // An exception that left the thread's function would terminate the program, so it is carried
  // over in this pointer and rethrown after the join.
  std::exception_ptr selectFailure;
  std::thread selectRun([this, &selected, &selectFailure] {
    try {
      selected = xcodeSelectPath();
    } catch (...) {
      selectFailure = std::current_exception();
    }
  });
  std::vector<std::string> discovered;
  // Held back as well: leaving before join() would destroy a joinable std::thread, which
  // terminates the program.
  std::exception_ptr discoverFailure;
  try {
    discovered = discoveredDeveloperDirectories();
  } catch (...) {
    discoverFailure = std::current_exception();
  }
  // Only after the join may selected and selectFailure be read here; it is what orders the
  // helper's writes before these reads, without a lock.
  selectRun.join();
  if (selectFailure) std::rethrow_exception(selectFailure);
  if (discoverFailure) std::rethrow_exception(discoverFailure);
  // Added only now, so the order of candidates does not depend on which probe finished first.
  if (selected) add(trimmedText(*selected));
  for (auto& directory : discovered) add(std::move(directory));

  HostXcodeResolution resolution;
  for (const auto& candidate : candidates) {
    auto outcome = validate(candidate);
    if (auto* info = std::get_if<HostXcodeInfo>(&outcome)) {
      // The version is copied into the attempt before the next statement moves the info away; the
      // two must stay in this order.
      resolution.attempts.push_back({candidate, HostXcodeResolution::Success{info->version}});
      resolution.info = std::move(*info);
      break;
    }
    resolution.attempts.push_back({candidate, std::get<HostEnvironmentError>(std::move(outcome))});
  }
  return resolution;
}

HostXcodeInfo HostEnvironmentValidator::resolveDeveloperDirectory(const Environment& environment) const {
  return resolveXcode(environment).chosen();
}

HostXcodeInfo HostXcodeResolution::chosen() const {
  if (info) return *info;
  // Attempts are in candidate order, so the error thrown belongs to the preferred candidate: when
  // DEVELOPER_DIR names a bad folder and nothing else passes, the message is about that folder.
  for (const auto& attempt : attempts) {
    if (const auto* error = std::get_if<HostEnvironmentError>(&attempt.outcome)) throw *error;
  }
  throw HostEnvironmentError::xcodeNotFound(std::string(kStandardDeveloperDir));
}

}  // namespace tessaran
