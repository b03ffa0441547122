#include "logging/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "logging/log_configuration.h"
#include "models/json/json_reader.h"
#include "models/json/json_writer.h"
#include "platform/file_system/file_system.h"

namespace tessaran {
namespace {

constexpr std::int64_t kMinimumRotationBytes = 256 * 1024;
constexpr std::int64_t kMinimumBufferBytes = 4096;
constexpr std::size_t kMinimumBufferLimit = 1024 * 1024;
// Enough attempts to step past every name a burst of rotations within one
// second can take; beyond that something else is wrong.
constexpr int kRotatedNameAttempts = 1000;

std::error_code lastError() { return {errno, std::generic_category()}; }

double nonNegativeSeconds(double seconds) { return std::isnan(seconds) || seconds < 0 ? 0 : seconds; }

// The delay of the flush timer: whole nanoseconds, capped at a century so
// that an interval too long for any clock stays a very long wait.
std::chrono::nanoseconds flushDelay(double seconds) {
  constexpr double kCap = 100.0 * 365 * 24 * 3600;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(std::min(seconds, kCap) * 1e9)));
}

// UTC now as 2026-12-10T181127.
std::string rotationTimestamp(Date now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%S", &parts);
  return text;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A timer thread per sink, started on the first flush it is asked for. A
// cancelled timer fires at once; a destroyed one never fires.
class ThreadFlushTimer final : public FileSink::FlushTimer {
 public:
  ~ThreadFlushTimer() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      changed_.notify_all();
      thread_.join();
    }
  }

  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + delay;
    fire_ = std::move(fire);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    changed_.notify_all();
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    if (fire_) deadline_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      changed_.wait(lock, stop, [&] { return fire_ != nullptr; });
      if (stop.stop_requested()) return;
      if (!changed_.wait_until(lock, stop, deadline_, [&] { return std::chrono::steady_clock::now() >= deadline_; })) {
        continue;  // re-armed, cancelled or stopping: look again
      }
      auto fire = std::move(fire_);
      fire_ = nullptr;
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> fire_;  // mutex_ only; set while a timer is pending
  std::jthread thread_;
};

FileSink::Environment completed(FileSink::Environment environment) {
  if (!environment.now) environment.now = [] { return std::chrono::system_clock::now(); };
  if (!environment.makeTimer) environment.makeTimer = [] { return std::make_unique<ThreadFlushTimer>(); };
  return environment;
}

}  // namespace

FileSink::Rotation::Rotation(std::int64_t maxBytes, std::int64_t maxFiles, double maxAgeSeconds,
                             Compression compression)
    : maxBytes(maxBytes <= 0 ? 0 : std::max(maxBytes, kMinimumRotationBytes)),
      maxFiles(std::max<std::int64_t>(maxFiles, 1)),
      maxAgeSeconds(nonNegativeSeconds(maxAgeSeconds)),
      compression(compression) {}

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

FileSink::Buffering::Buffering(std::int64_t maxBytes, double flushInterval)
    : maxBytes(std::max(maxBytes, kMinimumBufferBytes)), flushInterval(nonNegativeSeconds(flushInterval)) {}

FileSink::Buffering FileSink::Buffering::unclamped(std::int64_t maxBytes, double flushInterval) {
  Buffering buffering;
  buffering.maxBytes = maxBytes;
  buffering.flushInterval = flushInterval;
  return buffering;
}

FileSink::Buffering FileSink::Buffering::decode(const json::JsonReader& reader) {
  return unclamped(reader.get<std::int64_t>("maxBytes"), reader.get<double>("flushInterval"));
}

void FileSink::Buffering::encode(json::JsonWriter& writer) const {
  writer.set("maxBytes", maxBytes);
  writer.set("flushInterval", flushInterval);
}

FileSink::FileSink(std::filesystem::path url, Rotation rotation, Buffering buffering, std::optional<LogFilter> filter,
                   std::optional<LogStringSet> redactionKeys, FileOptions fileOptions, bool deterministicJSON,
                   LogSinkErrorCallback onError, Environment environment)
    : url_(std::move(url)),
      filter_(std::move(filter)),
      redactionKeys_(std::move(redactionKeys)),
      rotation_(rotation),
      buffering_(buffering),
      fileOptions_(fileOptions),
      onError_(std::move(onError)),
      encoder_(makeLogEventEncoder(deterministicJSON)),
      environment_(completed(std::move(environment))),
      bufferLimit_(std::max(kMinimumBufferLimit, static_cast<std::size_t>(std::max<std::int64_t>(
                                                     buffering.maxBytes, 0)) * 4)) {}

FileSink::FileSink(std::filesystem::path url, const LogConfiguration& configuration, Rotation rotation,
                   Buffering buffering, std::optional<LogFilter> filter, std::optional<LogStringSet> redactionKeys,
                   FileOptions fileOptions, LogSinkErrorCallback onError, Environment environment)
    : FileSink(std::move(url), rotation, buffering, std::move(filter), std::move(redactionKeys), fileOptions,
               configuration.deterministicJSON, std::move(onError), std::move(environment)) {}

FileSink::~FileSink() {
  // Stop the timer first: it may be about to flush through this object.
  timer_.reset();
  std::lock_guard lock(mutex_);
  if (!buffer_.empty()) flushLocked();
  std::error_code ignored;
  closeFile(ignored);
}

std::filesystem::path FileSink::defaultURL(std::string_view fileName) {
  if (auto caches = file_system::cachesFolder()) return *caches / std::string(fileName);
  std::error_code error;
  auto temporary = std::filesystem::temp_directory_path(error);
  if (error) temporary = "/tmp";
  return temporary / std::string(fileName);
}

std::uint64_t FileSink::droppedLineCount() const {
  std::lock_guard lock(mutex_);
  return droppedLines_;
}

void FileSink::report(const std::exception& error) const {
  if (onError_) onError_(error);
}

void FileSink::reportFileError(std::string_view what, const std::filesystem::path& file, std::error_code error) const {
  report(std::filesystem::filesystem_error(std::string(what), file, error));
}

void FileSink::write(const LogEvent& event) {
  std::lock_guard lock(mutex_);
  if (auto error = openIfNeeded()) {
    reportFileError("Could not open the log file", url_, error);
    return;
  }
  std::string line;
  try {
    line = encoder_.encode(event);
  } catch (const std::exception& error) {
    report(error);
    return;
  }
  line.push_back('\n');
  if (auto error = rotateIfNeeded(buffer_.size() + line.size())) {
    reportFileError("Could not rotate the log file", url_, error);
    return;
  }
  appendLine(line);
  if (buffer_.size() < static_cast<std::uint64_t>(std::max<std::int64_t>(buffering_.maxBytes, 0))) {
    scheduleFlushIfNeeded();
  } else if (auto error = flushBuffer()) {
    reportFileError("Could not write the log file", url_, error);
  }
}

void FileSink::appendLine(std::string_view line) {
  if (buffer_.size() + line.size() > bufferLimit_) {
    ++droppedLines_;
    if (!dropping_) {
      dropping_ = true;
      reportFileError("Log buffer full, dropping lines until the file can be written", url_,
                      std::make_error_code(std::errc::no_buffer_space));
    }
    return;
  }
  buffer_.append(line);
}

void FileSink::flush() {
  std::lock_guard lock(mutex_);
  flushLocked();
}

void FileSink::flushLocked() {
  if (auto error = flushBuffer()) {
    reportFileError("Could not write the log file", url_, error);
    return;
  }
  if (fileDescriptor_ >= 0 && fsync(fileDescriptor_) != 0) {
    reportFileError("Could not force the log file to disk", url_, lastError());
  }
}

void FileSink::clear() {
  FlushTimer* pendingTimer = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::error_code closeError;
    if (!closeFile(closeError)) reportFileError("Could not close the log file", url_, closeError);
    currentSizeBytes_ = 0;
    currentCreatedAt_.reset();
    buffer_.clear();
    dropping_ = false;
    if (flushPending_) pendingTimer = timer_.get();
    flushPending_ = false;
    if (::unlink(url_.c_str()) != 0) reportFileError("Could not delete the log file", url_, lastError());
  }
  // The timer's one flush runs now and finds nothing to write. The timer
  // lives as long as the sink, so the pointer stays good.
  if (pendingTimer != nullptr) pendingTimer->cancel();
}

bool FileSink::closeFile(std::error_code& error) {
  if (fileDescriptor_ < 0) return true;
  // Linux releases the descriptor even when close() reports an error, so
  // it is never closed twice.
  const int result = ::close(fileDescriptor_);
  fileDescriptor_ = -1;
  if (result != 0) {
    error = lastError();
    return false;
  }
  return true;
}

std::error_code FileSink::openIfNeeded() {
  if (fileDescriptor_ >= 0) return {};
  std::error_code error;
  if (url_.has_parent_path()) {
    std::filesystem::create_directories(url_.parent_path(), error);
    if (error) return error;
  }
  const int created = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (created >= 0) {
    ::close(created);
    currentCreatedAt_ = environment_.now();
  } else if (errno != EEXIST) {
    return lastError();
  }
  applyFileOptions(url_);
  // O_APPEND keeps every write at the end, whatever else appends.
  const int descriptor = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (descriptor < 0) return lastError();
  struct stat info {};
  if (::fstat(descriptor, &info) == 0) {
    currentSizeBytes_ = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (!currentCreatedAt_) {
      std::error_code timeError;
      auto created = file_system::creationTime(url_, timeError);
      currentCreatedAt_ = created ? *created : environment_.now();
    }
  }
  fileDescriptor_ = descriptor;
  return {};
}

std::error_code FileSink::rotateIfNeeded(std::uint64_t incomingBytes) {
  if (rotation_.maxBytes <= 0 && rotation_.maxAgeSeconds <= 0) return {};
  const bool bySize =
      rotation_.maxBytes > 0 && currentSizeBytes_ + incomingBytes > static_cast<std::uint64_t>(rotation_.maxBytes);
  bool byAge = false;
  const Date now = environment_.now();
  if (rotation_.maxAgeSeconds > 0 && currentCreatedAt_) {
    byAge = std::chrono::duration<double>(now - *currentCreatedAt_).count() >= rotation_.maxAgeSeconds;
  }
  if (!bySize && !byAge) return {};

  if (auto error = flushBuffer()) return error;
  std::error_code closeError;
  if (!closeFile(closeError)) return closeError;

  const std::string baseName = url_.stem().string();
  const std::string extension = url_.has_extension() ? url_.extension().string().substr(1) : "jsonl";
  const std::filesystem::path rotated = moveToRotatedName(baseName, extension);
  if (!rotated.empty()) {
    const std::filesystem::path finalFile = compressIfNeeded(rotated);
    applyFileOptions(rotated);
    if (finalFile != rotated) applyFileOptions(finalFile);
  }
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
    error = file_system::moveWithoutReplacing(url_, rotated);
    if (!error) return rotated;
    if (error != std::errc::file_exists) break;
  }
  reportFileError("Could not move the log file aside for rotation", url_,
                  error ? error : std::make_error_code(std::errc::file_exists));
  return {};
}

std::error_code FileSink::flushBuffer() {
  if (buffer_.empty()) return {};
  if (auto error = openIfNeeded()) return error;
  std::size_t written = 0;
  while (written < buffer_.size()) {
    const ssize_t result = ::write(fileDescriptor_, buffer_.data() + written, buffer_.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      const auto error = lastError();
      // What reached the file stays counted; the rest waits for the next try.
      buffer_.erase(0, written);
      currentSizeBytes_ += written;
      return error;
    }
    written += static_cast<std::size_t>(result);
  }
  currentSizeBytes_ += buffer_.size();
  buffer_.clear();
  dropping_ = false;
  return {};
}

void FileSink::scheduleFlushIfNeeded() {
  if (!(buffering_.flushInterval > 0) || flushPending_) return;
  if (!timer_) timer_ = environment_.makeTimer();
  flushPending_ = true;
  timer_->start(flushDelay(buffering_.flushInterval), [this] { timerFired(); });
}

void FileSink::timerFired() {
  std::lock_guard lock(mutex_);
  flushLocked();
  flushPending_ = false;
}

void FileSink::applyFileOptions(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return;
  if (fileOptions_.protection && *fileOptions_.protection != FileProtection::none) {
    if (auto error = file_system::restrictToOwner(file)) reportFileError("Could not protect the log file", file, error);
  }
  // Backup exclusion has no counterpart here: nothing to mark.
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
  if (rest == extension) return true;
  const std::string_view compressed = fileExtension(compression);
  return !compressed.empty() && rest.size() == extension.size() + 1 + compressed.size() &&
         rest.starts_with(extension) && rest[extension.size()] == '.' && rest.ends_with(compressed);
}

void FileSink::pruneRotatedFiles(const std::string& baseName, const std::string& extension) {
  std::error_code error;
  auto entries = file_system::listFolder(url_.has_parent_path() ? url_.parent_path() : ".", error);
  if (error) return;
  std::erase_if(entries, [&](const file_system::FolderEntry& entry) {
    return !isRotatedFileName(entry.name, baseName, extension, rotation_.compression);
  });
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.creationTime.value_or(Date::min()) > b.creationTime.value_or(Date::min());
  });
  const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(rotation_.maxFiles, 1));
  for (std::size_t i = kept; i < entries.size(); ++i) ::unlink(entries[i].path.c_str());
}

}  // namespace tessaran
