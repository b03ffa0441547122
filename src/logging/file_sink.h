// file_sink.h: appends every event to a log file as one JSON line.
//
// Lines are gathered in a buffer and written in one write when the buffer
// reaches `buffering.maxBytes`, when the flush timer fires, at a rotation, at
// flush() and when the sink is destroyed. The active file rotates by size
// (before the write that would carry it past `rotation.maxBytes`) or by age,
// into "<base>-<yyyy-MM-ddTHHmmss>-<counter>.<extension>" in the same folder,
// optionally compressed (zlib, lz4, lzfse, lzma; the name then gains "." and
// the algorithm), and only the newest `rotation.maxFiles` rotated files of
// that exact form are kept. A rotation never replaces an existing file: a
// taken name moves the counter on.
//
// Threads: the runtime calls write() and flush() from its consumer thread;
// the flush timer calls flush() from its own thread; the program may call
// clear() and flush() from any thread. Every operation takes the sink's lock,
// so they run one at a time. Nothing is thrown: failures go to `onError`
// (std::filesystem::filesystem_error naming the file, or the encoder's error).
//
// The buffer holds at most max(4 × buffering.maxBytes, 1 MiB); while the file
// cannot be written, lines beyond that are dropped and counted
// (droppedLineCount()), and the first drop of a run is reported.
//
// Protection classes have no Linux counterpart; any class but `none` makes
// the sink's files readable and writable by their owner only (0600), `none`
// leaves the mode alone. Backup exclusion does nothing here.
//
//   auto sink = std::make_shared<FileSink>(FileSink::defaultURL("events.jsonl"),
//       FileSink::Rotation(1 << 20, 5, 0, FileSink::Compression::lzfse), FileSink::Buffering(64 * 1024, 1.0));
//   LogSystem::addSink(sink);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "logging/log_event_encoder.h"
#include "logging/log_sink.h"

namespace tessaran {

struct LogConfiguration;

class FileSink final : public LogSink {
 public:
  enum class Compression { none, zlib, lz4, lzfse, lzma };

  enum class FileProtection { none, complete, completeUnlessOpen, completeUntilFirstUserAuthentication };

  struct Rotation {
    std::int64_t maxBytes = 0;        // 0: no size rotation
    std::int64_t maxFiles = 1;        // rotated files kept
    double maxAgeSeconds = 0;         // 0: no age rotation
    Compression compression = Compression::none;

    // Clamped: maxBytes ≤ 0 → 0, 1…262143 → 262144; maxFiles ≤ 1 → 1;
    // maxAgeSeconds negative or NaN → 0.
    explicit Rotation(std::int64_t maxBytes = 10 * 1024 * 1024, std::int64_t maxFiles = 5, double maxAgeSeconds = 0,
                      Compression compression = Compression::none);
    // Exactly these values (decoding takes them so).
    static Rotation unclamped(std::int64_t maxBytes, std::int64_t maxFiles, double maxAgeSeconds,
                              Compression compression);

    friend bool operator==(const Rotation&, const Rotation&) = default;
    static Rotation decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  struct Buffering {
    std::int64_t maxBytes = 4096;  // buffer size that triggers a write
    double flushInterval = 0;      // seconds; 0: no timer

    // Clamped: maxBytes ≤ 4096 → 4096; flushInterval negative or NaN → 0.
    explicit Buffering(std::int64_t maxBytes = 64 * 1024, double flushInterval = 1.0);
    static Buffering unclamped(std::int64_t maxBytes, double flushInterval);

    friend bool operator==(const Buffering&, const Buffering&) = default;
    static Buffering decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  // No member initialisers, so that `{}` can serve as a default argument
  // inside this class; `{}` leaves protection absent and the flag false.
  struct FileOptions {
    std::optional<FileProtection> protection;  // absent: the file's mode is left alone
    bool excludeFromBackup;
  };

  // A one-shot timer slot for the delayed flush. start() arms it (the sink
  // never arms a second one while one is pending); cancel() makes a pending
  // timer fire at once. fire runs on the timer's thread, or on the caller's
  // for a test timer, never with the sink's lock held by the caller.
  class FlushTimer {
   public:
    virtual ~FlushTimer() = default;
    virtual void start(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
  };

  // What the sink takes from its surroundings; tests replace both.
  struct Environment {
    std::function<Date()> now;                               // wall clock; default system_clock
    std::function<std::unique_ptr<FlushTimer>()> makeTimer;  // default: a timer thread, made on first use
  };

  FileSink(std::filesystem::path url, Rotation rotation, Buffering buffering,
           std::optional<LogFilter> filter = std::nullopt, std::optional<LogStringSet> redactionKeys = std::nullopt,
           FileOptions fileOptions = {}, bool deterministicJSON = true, LogSinkErrorCallback onError = nullptr,
           Environment environment = {});
  // Takes `deterministicJSON` from the configuration.
  FileSink(std::filesystem::path url, const LogConfiguration& configuration, Rotation rotation, Buffering buffering,
           std::optional<LogFilter> filter = std::nullopt, std::optional<LogStringSet> redactionKeys = std::nullopt,
           FileOptions fileOptions = {}, LogSinkErrorCallback onError = nullptr, Environment environment = {});
  // Writes what is still buffered (best effort) and closes the file.
  ~FileSink() override;

  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // The file `fileName` in the user's caches folder ($XDG_CACHE_HOME, else
  // ~/.cache), or in the temporary folder when there is none.
  static std::filesystem::path defaultURL(std::string_view fileName);

  void write(const LogEvent& event) override;
  // Writes the buffer and forces the file's contents to disk.
  void flush() override;
  // Discards the buffer and deletes the active file.
  void clear();

  std::optional<LogFilter> filter() const override { return filter_; }
  std::optional<LogStringSet> redactionKeys() const override { return redactionKeys_; }
  const std::filesystem::path& url() const noexcept { return url_; }
  const Rotation& rotation() const noexcept { return rotation_; }
  const Buffering& buffering() const noexcept { return buffering_; }
  bool deterministicJSON() const noexcept { return encoder_.deterministicJSON(); }
  // Lines dropped because the buffer was full while the file could not be written.
  std::uint64_t droppedLineCount() const;

  // The file extension of a compression ("zlib" …), empty for none.
  static std::string_view fileExtension(Compression compression);
  // Streams `source` through the encoder into `destination`, which must not
  // exist yet (it is never replaced). False on any failure, and then no
  // partial `destination` is left behind.
  static bool compressFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                           Compression algorithm);
  // True when `fileName` is a rotated file of the active file with this base
  // name and extension: base, "-", yyyy-MM-ddTHHmmss, "-", counter digits,
  // ".", extension, then optionally "." and the compression's extension.
  static bool isRotatedFileName(std::string_view fileName, std::string_view baseName, std::string_view extension,
                                Compression compression);

 private:
  // Every member below is guarded by mutex_ unless it is const.
  std::error_code openIfNeeded();
  std::error_code rotateIfNeeded(std::uint64_t incomingBytes);
  std::error_code flushBuffer();
  void scheduleFlushIfNeeded();
  void applyFileOptions(const std::filesystem::path& file);
  void pruneRotatedFiles(const std::string& baseName, const std::string& extension);
  std::filesystem::path compressIfNeeded(const std::filesystem::path& rotatedFile);
  std::filesystem::path moveToRotatedName(const std::string& baseName, const std::string& extension);
  void appendLine(std::string_view line);
  void flushLocked();
  void timerFired();
  void report(const std::exception& error) const;
  void reportFileError(std::string_view what, const std::filesystem::path& file, std::error_code error) const;
  bool closeFile(std::error_code& error);

  const std::filesystem::path url_;
  const std::optional<LogFilter> filter_;
  const std::optional<LogStringSet> redactionKeys_;
  const Rotation rotation_;
  const Buffering buffering_;
  const FileOptions fileOptions_;
  const LogSinkErrorCallback onError_;
  const LogEventEncoder encoder_;
  const Environment environment_;
  const std::size_t bufferLimit_;

  mutable std::mutex mutex_;
  int fileDescriptor_ = -1;
  std::uint64_t currentSizeBytes_ = 0;
  std::optional<Date> currentCreatedAt_;
  std::string buffer_;
  bool flushPending_ = false;
  std::uint64_t rotationCounter_ = 0;
  std::uint64_t droppedLines_ = 0;
  bool dropping_ = false;
  std::unique_ptr<FlushTimer> timer_;  // made on first use; destroyed before the rest
};

template <>
struct RawEnumTable<FileSink::Compression> {
  static constexpr std::array entries{
      RawCase{FileSink::Compression::none, "none"}, RawCase{FileSink::Compression::zlib, "zlib"},
      RawCase{FileSink::Compression::lz4, "lz4"},   RawCase{FileSink::Compression::lzfse, "lzfse"},
      RawCase{FileSink::Compression::lzma, "lzma"},
  };
};

template <>
struct RawEnumTable<FileSink::FileProtection> {
  static constexpr std::array entries{
      RawCase{FileSink::FileProtection::none, "none"},
      RawCase{FileSink::FileProtection::complete, "complete"},
      RawCase{FileSink::FileProtection::completeUnlessOpen, "completeUnlessOpen"},
      RawCase{FileSink::FileProtection::completeUntilFirstUserAuthentication, "completeUntilFirstUserAuthentication"},
  };
};

}  // namespace tessaran
