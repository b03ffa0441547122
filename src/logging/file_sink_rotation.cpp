// Rotation of the active log file: the settings, when a file is full or old
// enough, the rotated names and pruning the oldest.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/detail/file_sink_parts.h"
#include "logging/file_sink.h"
#include "platform/file_system/file_system.h"

namespace tessaran {
namespace {

// Applied only by the public constructor, and only to positive sizes: 1000 becomes 262144, while 0
// stays 0 and keeps rotation by size switched off.
constexpr std::int64_t kMinimumRotationBytes = 256 * 1024;
// Enough attempts to step past every name a burst of rotations within one
// second can take; beyond that something else is wrong.
constexpr int kRotatedNameAttempts = 1000;

// UTC now as 2026-12-10T181127.
std::string rotationTimestamp(Date now) {
  // The explicit floor matters because to_time_t may round or truncate a finer clock, depending on
  // the library.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // The result must keep the layout that kShape describes in isRotatedFileName; a changed format
  // here would stop pruning from recognising new files.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%S", &parts);
  return text;
}

// Empty text gives false, so a rotated name with nothing between the last hyphen and the dot is
// not matched.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

FileSink::Rotation::Rotation(std::int64_t maxBytes, std::int64_t maxFiles, double maxAgeSeconds,
                             Compression compression)
    : maxBytes(maxBytes <= 0 ? 0 : std::max(maxBytes, kMinimumRotationBytes)),
      maxFiles(std::max<std::int64_t>(maxFiles, 1)),
      maxAgeSeconds(detail::nonNegativeSeconds(maxAgeSeconds)),
      compression(compression) {}

// Sets the fields one by one to get past the constructor's clamping. A value from here can be zero
// or negative, which is why rotateIfNeeded tests for <= 0 and pruneRotatedFiles applies its own
// minimum.
FileSink::Rotation FileSink::Rotation::unclamped(std::int64_t maxBytes, std::int64_t maxFiles, double maxAgeSeconds,
                                                 Compression compression) {
  Rotation rotation;
  rotation.maxBytes = maxBytes;
  rotation.maxFiles = maxFiles;
  rotation.maxAgeSeconds = maxAgeSeconds;
  rotation.compression = compression;
  return rotation;
}

FileSink::Rotation FileSink::Rotation::decode(const json::JsonReader& reader) {
  return unclamped(reader.get<std::int64_t>("maxBytes"), reader.get<std::int64_t>("maxFiles"),
                   reader.get<double>("maxAgeSeconds"), reader.get<Compression>("compression"));
}

void FileSink::Rotation::encode(json::JsonWriter& writer) const {
  writer.set("maxBytes", maxBytes);
  writer.set("maxFiles", maxFiles);
  writer.set("maxAgeSeconds", maxAgeSeconds);
  writer.set("compression", compression);
}

std::error_code FileSink::rotateIfNeeded(std::uint64_t incomingBytes) {
  if (rotation_.maxBytes <= 0 && rotation_.maxAgeSeconds <= 0) return {};
  // The comparison is strict: with a limit of 262144 and 262000 bytes present, 144 more still fit
  // and 145 rotate. The sign test has to come first, since casting a negative limit to unsigned
  // would give a huge one.
  const bool bySize =
      rotation_.maxBytes > 0 && currentSizeBytes_ + incomingBytes > static_cast<std::uint64_t>(rotation_.maxBytes);
  bool byAge = false;
  const Date now = environment_.now();
  // Without a known creation time the age rule is skipped and only size can trigger a rotation.
  if (rotation_.maxAgeSeconds > 0 && currentCreatedAt_) {
    byAge = std::chrono::duration<double>(now - *currentCreatedAt_).count() >= rotation_.maxAgeSeconds;
  }
  if (!bySize && !byAge) return {};

  // Buffered bytes belong to the old file, so they are flushed before it is closed and renamed. An
  // error in either step returns before anything has been moved.
  if (auto error = flushBuffer()) return error;
  std::error_code closeError;
  if (!closeFile(closeError)) return closeError;

  const std::string baseName = url_.stem().string();
  // The substr drops the leading dot: "app.jsonl" gives "app" and "jsonl". A file without an
  // extension still gets "jsonl" on its rotated names.
  const std::string extension = url_.has_extension() ? url_.extension().string().substr(1) : "jsonl";
  const std::filesystem::path rotated = moveToRotatedName(baseName, extension);
  if (!rotated.empty()) {
    const std::filesystem::path finalFile = compressIfNeeded(rotated);
    applyFileOptions(rotated);
    if (finalFile != rotated) applyFileOptions(finalFile);
  }
  // Runs after the move so that the file just rotated counts towards maxFiles. The active file
  // does not count, because its name lacks the timestamp part.
  pruneRotatedFiles(baseName, extension);
  if (auto error = openIfNeeded()) return error;
  currentSizeBytes_ = 0;
  currentCreatedAt_ = environment_.now();
  return {};
}

// Moves the active file to the next free rotated name and returns that name;
// an empty path when there was nothing to move or the move failed (reported).
std::filesystem::path FileSink::moveToRotatedName(const std::string& baseName, const std::string& extension) {
  if (!std::filesystem::exists(url_)) return {};
  const std::filesystem::path folder = url_.parent_path();
  const std::string timestamp = rotationTimestamp(environment_.now());
  std::error_code error;
  for (int attempt = 0; attempt < kRotatedNameAttempts; ++attempt) {
    // The counter advances on every attempt and is not reset here, so two rotations in the same
    // second get different names, such as app-2026-12-10T181127-7.jsonl and then -8.
    ++rotationCounter_;
    const std::filesystem::path rotated =
        folder / (baseName + "-" + timestamp + "-" + std::to_string(rotationCounter_) + "." + extension);
    // A compressed sibling left by an earlier run takes the name as well.
    bool taken = false;
    for (const auto compression : allCases<Compression>()) {
      if (compression == Compression::none) continue;
      std::error_code ignored;
      taken = taken || std::filesystem::exists(rotated.string() + "." + std::string(fileExtension(compression)), ignored);
    }
    if (taken) continue;
    // Only a name collision leads to another attempt; any other error would not be cured by a new
    // number and ends the loop.
    error = file_system::moveWithoutReplacing(url_, rotated);
    if (!error) return rotated;
    if (error != std::errc::file_exists) break;
  }
  // If compressed siblings took every name, no move was tried and error is still empty, so
  // file_exists is reported in its place.
  reportFileError("Could not move the log file aside for rotation", url_,
                  error ? error : std::make_error_code(std::errc::file_exists));
  return {};
}

std::string_view FileSink::fileExtension(Compression compression) {
  return compression == Compression::none ? std::string_view() : rawValue(compression);
}

bool FileSink::isRotatedFileName(std::string_view fileName, std::string_view baseName, std::string_view extension,
                                 Compression compression) {
  // base "-" yyyy-MM-ddTHHmmss "-" digits "." extension [ "." compression ]
  if (!fileName.starts_with(baseName) || fileName.size() <= baseName.size() || fileName[baseName.size()] != '-') {
    return false;
  }
  std::string_view rest = fileName.substr(baseName.size() + 1);
  constexpr std::string_view kShape = "dddd-dd-ddTdddddd";
  if (rest.size() < kShape.size()) return false;
  // A 'd' in the shape stands for one ASCII digit; every other character must match exactly.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = rest[i];
    if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return false;
  }
  rest.remove_prefix(kShape.size());
  if (rest.empty() || rest.front() != '-') return false;
  rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !allDigits(rest.substr(0, dot))) return false;
  rest.remove_prefix(dot + 1);
  // The plain form matches whatever the compression setting is, so uncompressed rotations are
  // pruned too.
  if (rest == extension) return true;
  const std::string_view compressed = fileExtension(compression);
  // The exact length check leaves room for nothing but the extension, one dot and the compression
  // suffix. Files with the suffix of a different compression do not match and are left alone by
  // pruning.
  return !compressed.empty() && rest.size() == extension.size() + 1 + compressed.size() &&
         rest.starts_with(extension) && rest[extension.size()] == '.' && rest.ends_with(compressed);
}

void FileSink::pruneRotatedFiles(const std::string& baseName, const std::string& extension) {
  std::error_code error;
  auto entries = file_system::listFolder(url_.has_parent_path() ? url_.parent_path() : ".", error);
  // A failed listing skips pruning without an error, so the rotation itself carries on.
  if (error) return;
  std::erase_if(entries, [&](const file_system::FolderEntry& entry) {
    return !isRotatedFileName(entry.name, baseName, extension, rotation_.compression);
  });
  // Newest first. An entry without a creation time sorts as the oldest and is among the first to
  // go; equal times keep their listing order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.creationTime.value_or(Date::min()) > b.creationTime.value_or(Date::min());
  });
  // With maxFiles 3 and five matches, entries 3 and 4 are unlinked. The minimum of 1 also keeps a
  // negative decoded value from turning into a huge unsigned count.
  const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(rotation_.maxFiles, 1));
  for (std::size_t i = kept; i < entries.size(); ++i) ::unlink(entries[i].path.c_str());
}

}  // namespace tessaran
