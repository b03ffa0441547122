/*
 * Turns events into lines under mutex_ and gathers them in buffer_, which is written to the file
 * once it reaches the configured size; below that, a delayed flush is scheduled. write() opens the
 * file, encodes, offers rotation the coming bytes and only then appends, so a failure in an
 * earlier step leaves the event out of the buffer. flushBuffer() hands the bytes to the kernel and
 * flushLocked() adds the fsync; both expect the lock to be held. Bytes that could not be written
 * stay buffered for a later try.
 */
#include "logging/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logging/detail/file_sink_parts.h"
#include "logging/log_configuration.h"
#include "platform/file_system/file_system.h"

namespace tessaran {
namespace {

// Floor for bufferLimit_: with maxBytes at 65536, four times that is 262144, so the 1048576 here
// wins; at 1048576 the limit becomes 4194304.
constexpr std::size_t kMinimumBufferLimit = 1024 * 1024;

std::error_code lastError() { return {errno, std::generic_category()}; }

FileSink::Environment completed(FileSink::Environment environment) {
  if (!environment.now) environment.now = [] { return std::chrono::system_clock::now(); };
  if (!environment.makeTimer) environment.makeTimer = detail::makeThreadFlushTimer;
  return environment;
}

}  // namespace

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

// The timer goes before the lock is taken because ThreadFlushTimer joins its thread, and a flush
// starting there needs mutex_; joining under the lock would deadlock.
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
  // The error overload returns an empty path on failure, which would put the file in the working
  // directory.
  if (error) temporary = "/tmp";
  return temporary / std::string(fileName);
}

std::uint64_t FileSink::droppedLineCount() const {
  std::lock_guard lock(mutex_);
  return droppedLines_;
}

// Callers in this file hold mutex_, which is not recursive, so the handler must not call write(),
// flush(), clear() or droppedLineCount() on the same sink.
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
  // Buffered bytes count too, since currentSizeBytes_ holds only what reached the file: with 60000
  // bytes buffered and a 200-byte line, rotation is asked about 60200.
  if (auto error = rotateIfNeeded(buffer_.size() + line.size())) {
    reportFileError("Could not rotate the log file", url_, error);
    return;
  }
  appendLine(line);
  // A maxBytes of zero or less, possible through Buffering::unclamped(), makes this false for any
  // size, so the line is written at once.
  if (buffer_.size() < static_cast<std::uint64_t>(std::max<std::int64_t>(buffering_.maxBytes, 0))) {
    scheduleFlushIfNeeded();
  } else if (auto error = flushBuffer()) {
    reportFileError("Could not write the log file", url_, error);
  }
}

// A line longer than bufferLimit_ is dropped even when the buffer is empty. dropping_ is cleared
// only when the whole buffer has been written or by clear(), so a partial write that makes room
// does not start a new run with its own report.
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
  // Runs even when the buffer was empty, because write() may have sent earlier lines to the kernel
  // without forcing them to disk.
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
    // Only remembered here and cancelled after the block: a timer may fire on the calling thread,
    // and timerFired() would then wait for the mutex_ this thread already holds.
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
  // O_EXCL tells a file made by this call, whose age starts now, from an existing one (EEXIST),
  // which is continued.
  const int created = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (created >= 0) {
    ::close(created);
    currentCreatedAt_ = environment_.now();
  } else if (errno != EEXIST) {
    return lastError();
  }
  // Done before this sink appends anything through the new descriptor, so a file just created gets
  // its mode while still empty.
  applyFileOptions(url_);
  // O_APPEND keeps every write at the end, whatever else appends.
  const int descriptor = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (descriptor < 0) return lastError();
  struct stat info {};
  if (::fstat(descriptor, &info) == 0) {
    // Starting from the real size lets lines left by an earlier run count toward size rotation.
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

std::error_code FileSink::flushBuffer() {
  if (buffer_.empty()) return {};
  if (auto error = openIfNeeded()) return error;
  std::size_t written = 0;
  while (written < buffer_.size()) {
    const ssize_t result = ::write(fileDescriptor_, buffer_.data() + written, buffer_.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      // Saved before other calls can change errno. With 10000 bytes buffered and 4096 written,
      // 5904 stay and the file size grows by 4096; the next try resumes at that exact byte, so a
      // line cut in the middle is completed.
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

void FileSink::applyFileOptions(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return;
  if (fileOptions_.protection && *fileOptions_.protection != FileProtection::none) {
    if (auto error = file_system::restrictToOwner(file)) reportFileError("Could not protect the log file", file, error);
  }
  // Backup exclusion has no counterpart here: nothing to mark.
}

}  // namespace tessaran
