/*
 * Appends samples to CSV files through raw descriptors, one per kind, kept open in a map. append()
 * gets the descriptor from handle(), which on a kind's first use opens the file and writes the
 * header, then writes the row at once without buffering it here.
 */
#include "telemetry/csv_dump_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaran {
namespace {

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void writeAll(int fd, std::string_view text, const std::string& what) {
  // write() may accept only part of the text: after 4 of 10 bytes the loop goes on with the other
  // 6. An interrupted call repeats with the same remainder.
  while (!text.empty()) {
    auto written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

CSVDumpWriter::CSVDumpWriter(std::filesystem::path directory, std::string sessionID)
    : directory_(std::move(directory)), sessionID_(std::move(sessionID)) {}

CSVDumpWriter::~CSVDumpWriter() {
  // Close errors are dropped here; a caller that needs them calls close() first.
  for (auto& [kind, fd] : handles_) ::close(fd);
}

int CSVDumpWriter::handle(std::string_view kind, std::string_view header) {
  if (auto found = handles_.find(kind); found != handles_.end()) return found->second;
  auto path = directory_ / (sessionID_ + "-" + std::string(kind) + ".csv");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("open " + path.string());
  try {
    writeAll(fd, std::string(header) + "\n", "write " + path.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  handles_.emplace(std::string(kind), fd);
  return fd;
}

void CSVDumpWriter::append(const StreamingSample& sample) {
  int fd = handle(sample.kind(), sample.csvHeader());
  writeAll(fd, sample.csvRow() + "\n", "write " + sessionID_ + "-" + std::string(sample.kind()) + ".csv");
}

void CSVDumpWriter::close() {
  // Each entry leaves the map once its descriptor was closed, before any throw, so neither a
  // repeated close() nor the destructor closes a number that another file may have taken since.
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (::close(it->second) != 0 && errno != EINTR) {
      // The descriptor is released even when close reports an error.
      it = handles_.erase(it);
      throwErrno("close");
    }
    it = handles_.erase(it);
  }
}

}  // namespace tessaran
