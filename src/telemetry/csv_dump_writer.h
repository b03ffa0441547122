// csv_dump_writer.h: one streaming session's telemetry as CSV files, one per
// sample kind: <directory>/<sessionID>-<kind>.csv, header first.
//
// The first append of a kind (after construction or close()) empties or
// creates its file (0600, never through a symbolic link) and writes the
// header. File errors reach the caller unchanged as std::system_error; a file
// whose header could not be written keeps no handle, so the next append of
// that kind starts it again. One caller at a time.
//
//   CSVDumpWriter writer(folder, sessionID);
//   writer.append(sample);   // A1B2-capture.csv
//   writer.close();
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "telemetry/streaming_sample.h"

namespace tessaran {

class CSVDumpWriter {
 public:
  CSVDumpWriter(std::filesystem::path directory, std::string sessionID);
  ~CSVDumpWriter();
  CSVDumpWriter(const CSVDumpWriter&) = delete;
  CSVDumpWriter& operator=(const CSVDumpWriter&) = delete;

  void append(const StreamingSample& sample);
  // Closes every file; the first failure ends it and leaves the rest open.
  void close();

 private:
  int handle(std::string_view kind, std::string_view header);

  std::map<std::string, int, std::less<>> handles_;  // kind -> file descriptor
  std::filesystem::path directory_;
  std::string sessionID_;
};

}  // namespace tessaran
