// record_store.h: the client's persistent records (saved hosts, pinned and
// recent simulators) in one SQLite database.
//
// The store works like an object context: records are inserted, fetched and
// removed as shared objects, changed through their setters, and written by
// save(), which puts every pending change in one transaction (all or
// nothing). Fetching the same row twice gives the same object, so records
// compare by identity. A record's id is unique in its table; saving a second
// record with an id already present fails with `duplicateID` and writes
// nothing, leaving the changes pending.
//
// Every value reaches SQLite as a bound parameter; table and column names
// come only from the record types' fixed entity descriptions. The database
// file is created 0600; a file that cannot be opened, is not a database, is
// damaged or comes from a newer version fails open() with a typed error and
// is never replaced or rewritten.
//
// Not thread-safe: use a store and its records from one thread (the UI's).
//
//   auto store = ClientRecordStore::open(dataFolder / "client-records.sqlite");
//   auto host = std::make_shared<RemoteHost>("H1", "Studio Mac", "mac.local", 4280, std::nullopt, std::nullopt, now);
//   store->insert(host);
//   store->save();
//   for (const auto& saved : store->fetchAll<RemoteHost>()) show(saved->hostRef());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"
#include "client/persistent_record.h"

struct sqlite3;

namespace tessaran {

enum class ClientRecordStoreErrorCase {
  cannotOpen = 1,
  corrupt = 2,
  unsupportedVersion = 3,
  incompatibleSchema = 4,
  duplicateID = 5,
  readFailed = 6,
  writeFailed = 7,
};

// what() is the case's user-facing message; the detail stays out of it.
class ClientRecordStoreError : public TypedError<ClientRecordStoreErrorCase> {
 public:
  // `detail` names the file and SQLite's own reason, for logs and support.
  ClientRecordStoreError(Case errorCase, std::string detail);

  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

class ClientRecordStore {
 public:
  // The version written into new databases; newer files are refused.
  static constexpr int kSchemaVersion = 1;

  // Opens the database at `path`, creating it (and its tables) when the file
  // does not exist. The folder must exist.
  static std::unique_ptr<ClientRecordStore> open(const std::filesystem::path& path);

  ~ClientRecordStore();
  ClientRecordStore(const ClientRecordStore&) = delete;
  ClientRecordStore& operator=(const ClientRecordStore&) = delete;

  // Adds a new record; it is written by the next save(). Inserting a record
  // the store already holds does nothing.
  template <PersistentRecord R>
  void insert(const std::shared_ptr<R>& record) {
    insertManaged(makeManaged(record));
  }

  // Removes a record; its row is deleted by the next save().
  template <PersistentRecord R>
  void remove(const std::shared_ptr<R>& record) {
    removeManaged(record.get());
  }

  // Every record of R's entity: the saved rows in the order they were first
  // saved, then the records inserted since the last save, without the ones
  // removed since. Records already handed out are handed out again, with
  // their unsaved changes.
  template <PersistentRecord R>
  std::vector<std::shared_ptr<R>> fetchAll() {
    std::vector<std::shared_ptr<R>> records;
    for (auto& object : fetchManaged(R::entity(), [](std::vector<StoredValue> values) -> Managed {
           return makeManaged(R::materialize(std::move(values)));
         })) {
      records.push_back(std::static_pointer_cast<R>(object));
    }
    return records;
  }

  // The record of R's entity whose id is `id`, among those fetchAll() gives.
  template <PersistentRecord R>
  std::shared_ptr<R> fetch(std::string_view id) {
    for (auto& record : fetchAll<R>()) {
      if (std::string_view(record->id()) == id) return record;
    }
    return nullptr;
  }

  // True when an insert, a removal or a change of a record awaits save().
  bool hasChanges() const;

  // Writes every pending change in one transaction. On failure nothing is
  // written and the changes stay pending.
  void save();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct Managed {
    std::shared_ptr<void> object;
    const EntityDescription* entity = nullptr;
    std::vector<StoredValue> (*values)(const void* object) = nullptr;
    const ObservationRegistrar* registrar = nullptr;
  };
  struct Entry;

  template <PersistentRecord R>
  static Managed makeManaged(const std::shared_ptr<R>& record) {
    return Managed{
        .object = record,
        .entity = &R::entity(),
        .values = [](const void* object) { return static_cast<const R*>(object)->storedValues(); },
        .registrar = &record->observationRegistrar(),
    };
  }

  ClientRecordStore(std::filesystem::path path, sqlite3* database);

  void insertManaged(Managed managed);
  void removeManaged(const void* object);
  std::vector<std::shared_ptr<void>> fetchManaged(const EntityDescription& entity,
                                                  Managed (*materialize)(std::vector<StoredValue>));
  Entry& track(Managed managed, std::optional<std::int64_t> rowID);

  std::filesystem::path path_;
  sqlite3* database_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // Rows of removed records, per entity, still to be deleted.
  std::vector<std::pair<const EntityDescription*, std::int64_t>> removedRows_;
};

}  // namespace tessaran
