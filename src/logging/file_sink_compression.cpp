// Compression of rotated files: the file is streamed through the encoder in
// 64 KiB pieces, so memory stays flat whatever the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "logging/file_sink.h"
#include "platform/compression/compression.h"

namespace tessaran {
namespace {

// Used for both the input and the output buffer, so one compression holds 128 KiB in them.
constexpr std::size_t kStreamBufferBytes = 64 * 1024;

compression::Algorithm algorithmOf(FileSink::Compression compression) {
  switch (compression) {
    case FileSink::Compression::zlib: return compression::Algorithm::zlib;
    case FileSink::Compression::lz4: return compression::Algorithm::lz4;
    case FileSink::Compression::lzma: return compression::Algorithm::lzma;
    // `none` is listed only to complete the switch; compressFile() refuses it before asking.
    case FileSink::Compression::lzfse:
    case FileSink::Compression::none: break;
  }
  return compression::Algorithm::lzfse;
}

// Owns one descriptor and closes it on leaving scope. Copying is disabled because two owners would
// close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int value) : value_(value) {}
  ~Descriptor() {
    if (value_ >= 0) ::close(value_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return value_; }
  bool closeChecked() {
    const int result = ::close(value_);
    // The descriptor counts as gone even after a failed close, so the destructor does not close a
    // number that may since belong to another file.
    value_ = -1;
    return result == 0;
  }

 private:
  int value_;
};

// write() may take only part: of 65536 bytes with 40000 accepted, the next round sends the
// remaining 25536 from the advanced pointer.
bool writeAll(int descriptor, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t result = ::write(descriptor, bytes, count);
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += result;
    count -= static_cast<std::size_t>(result);
  }
  return true;
}

// Each round reads one piece and drains it before `input` is overwritten. A 100000-byte file
// typically gives reads of 65536, 34464 and 0 bytes; the 0 sets sourceEnded, which tells the
// encoder to finish. An empty file gets there in the first round.
bool streamThroughEncoder(int source, int destination, compression::EncodeStream& stream) {
  std::vector<std::uint8_t> input(kStreamBufferBytes);
  std::vector<std::uint8_t> output(kStreamBufferBytes);
  bool sourceEnded = false;
  for (;;) {
    std::span<const std::uint8_t> pending;
    if (!sourceEnded) {
      ssize_t count;
      do {
        count = ::read(source, input.data(), input.size());
      } while (count < 0 && errno == EINTR);
      if (count < 0) return false;
      sourceEnded = count == 0;
      pending = std::span<const std::uint8_t>(input.data(), static_cast<std::size_t>(count));
    }
    compression::Status status;
    // process() takes bytes off `pending` and shrinks `window` by what it wrote. The loop repeats
    // until the piece is used up and, once the source has ended, until the encoder reports end, as
    // its closing output may need more than one window.
    do {
      std::span<std::uint8_t> window(output);
      status = stream.process(pending, window, sourceEnded);
      if (status == compression::Status::error) return false;
      const std::size_t produced = output.size() - window.size();
      if (produced > 0 && !writeAll(destination, output.data(), produced)) return false;
    } while (!pending.empty() || (sourceEnded && status != compression::Status::end));
    if (status == compression::Status::end) return true;
  }
}

}  // namespace

bool FileSink::compressFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                            Compression algorithm) {
  if (algorithm == Compression::none) return false;
  Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return false;
  // O_EXCL: a file already at the destination is never replaced, nor deleted.
  Descriptor output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (output.get() < 0) return false;
  auto stream = compression::EncodeStream::make(algorithmOf(algorithm));
  // The compressed file must be on disk before the original goes away.
  const bool written = stream && streamThroughEncoder(input.get(), output.get(), *stream) &&
                       ::fsync(output.get()) == 0 && output.closeChecked();
  if (!written) {
    // A partial file would pass for a rotated file and be kept by pruning.
    ::unlink(destination.c_str());
    return false;
  }
  return true;
}

// Returns the path that now holds the log: the compressed file, or the original when compression
// is off or fails. If only the deletion fails, both files exist and the compressed path is
// returned.
std::filesystem::path FileSink::compressIfNeeded(const std::filesystem::path& rotatedFile) {
  if (rotation_.compression == Compression::none) return rotatedFile;
  const std::filesystem::path destination = rotatedFile.string() + "." + std::string(fileExtension(rotation_.compression));
  if (!compressFile(rotatedFile, destination, rotation_.compression)) {
    reportFileError("Could not compress the rotated log file; it stays uncompressed", rotatedFile,
                    std::make_error_code(std::errc::io_error));
    return rotatedFile;
  }
  if (::unlink(rotatedFile.c_str()) != 0) {
    reportFileError("Could not delete the rotated log file after compressing it", rotatedFile,
                    std::error_code(errno, std::generic_category()));
  }
  return destination;
}

}  // namespace tessaran
