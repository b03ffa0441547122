// client_store_file.h: where the client's learning stores (endpoint quality,
// connection telemetry) keep their JSON files, and how a store reads its
// file once and rewrites it whole.
//
// The folder is $XDG_DATA_HOME/tessaran (default ~/.local/share/tessaran;
// all lower case, apart from the host's own "Tessaran"). With no home folder
// at all it is a per-user folder under the temporary folder, never the shared
// temporary folder itself. Files are 0600 in a 0700 folder and replaced
// atomically, so a reader sees the old file or the new one; a folder that
// is a link or belongs to another user is refused (the write fails).
//
// A store never reports a file problem to its caller: ClientStoreFile logs a
// warning in the category "connection" and the store goes on with what it
// holds in memory. A missing file is silent. A file that cannot be read,
// decoded or is of another version is moved aside to "<name>.unreadable"
// (replacing an older one) before the store's next write replaces it, so
// nothing the user had is lost without a trace.
//
// Dates in these files are seconds since 2001-01-01 (models/reference_date.h);
// kDistantPast stands for "never" and round-trips exactly.
//
// Include only from sources: it pulls in the JSON library.
//
//   ClientStoreFile file(storeFileURL("endpoint-quality-v1.json"), "endpoint_quality", ':');
//   if (auto snapshot = file.load<Snapshot>()) apply(*snapshot);
//   file.write(snapshot);
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/reference_date.h"

namespace tessaran {

class Log;

std::filesystem::path clientStoreFolder();

// The user's cache folder: $XDG_CACHE_HOME (default ~/.cache), or without a
// home folder the per-user folder in the temporary folder.
std::filesystem::path clientCacheFolder();

// Creates the folder 0700 and refuses (throws std::system_error) one that is
// a link or belongs to someone else; under the temporary folder its per-user
// parent is checked first.
void prepareClientFolder(const std::filesystem::path& folder);

// folder / name; the folder is created first (errors ignored: every write
// creates it again).
std::filesystem::path storeFileURL(std::string_view name);
std::filesystem::path storeFileURL(std::string_view name, const std::filesystem::path& folder);

// The logger of the client stores: category "connection", created on first use.
const Log& connectionLog();

// A date field of a store file (a number of seconds since 2001). Numbers at
// or before kDistantPast read as kDistantPast.
double storedDate(Date date);
Date dateFromStored(double seconds);

class ClientStoreFile {
 public:
  // `logPrefix` starts every warning ("endpoint_quality", "telemetry");
  // `separator` joins an error's domain and code in them.
  ClientStoreFile(std::filesystem::path file, std::string logPrefix, char separator);

  const std::filesystem::path& path() const noexcept { return file_; }

  // The document when the file exists, decodes as Document and has version
  // 1; nothing otherwise (logged and set aside, unless it was missing).
  // Document has `version` and `static Document decode(const JsonReader&)`.
  template <class Document>
  std::optional<Document> load() const {
    auto text = readText();
    if (!text) return std::nullopt;
    std::optional<Document> document;
    try {
      document = json::decodeText<Document>(*text);
    } catch (const std::exception& error) {
      reportUndecodable(error);
      return std::nullopt;
    }
    if (document->version != 1) {
      reportUnsupportedVersion(document->version);
      return std::nullopt;
    }
    return document;
  }

  // Creates the folder and replaces the file atomically; a failure is logged
  // and leaves the old file as it was.
  template <class Document>
  void write(const Document& document) const {
    std::string text;
    try {
      text = json::encodeText(document);
    } catch (const std::exception& error) {
      reportWriteFailure(error);
      return;
    }
    writeText(text);
  }

  // Deletes the file; any failure, a missing file included, is ignored.
  void remove() const;

 private:
  std::optional<std::string> readText() const;
  void writeText(const std::string& text) const;
  void reportUndecodable(const std::exception& error) const;
  void reportUnsupportedVersion(std::int64_t version) const;
  void reportWriteFailure(const std::exception& error) const;
  void setAside() const;
  std::string errorText(const std::exception& error) const;

  std::filesystem::path file_;
  std::string logPrefix_;
  char separator_;
};

}  // namespace tessaran
