/*
 * Keeps client records as shared objects in memory and writes their changes to SQLite. open()
 * creates the file, checks its integrity and then its schema, and hands out a store only when all
 * three succeed. Each held record has an Entry that ties the object to its row and is marked dirty
 * by the record's own change notices. fetchManaged() merges the table's rows with these entries,
 * and save() turns removed rows and dirty entries into one transaction. SQL runs through
 * Statement, which turns SQLite's result codes into typed errors, and Transaction undoes
 * unfinished work when such an error is thrown.
 */
#include "client/record_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "client/remote_host.h"
#include "client/saved_simulator.h"

namespace tessaran {

namespace {

using Case = ClientRecordStoreError::Case;

// The entities this store holds, in the order their tables are created.
std::vector<const EntityDescription*> allEntities() {
  return {&RemoteHost::entity(), &PinnedSimulator::entity(), &RecentSimulator::entity()};
}

// Makes a name an SQL identifier even if it is also a keyword: id becomes "id" with its quotes,
// four characters. The name is copied as it is, so it must hold no double quote itself.
std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '"';
  text += name;
  text += '"';
  return text;
}

std::string columnType(AttributeType type) {
  switch (type) {
    case AttributeType::text: return "TEXT";
    case AttributeType::integer: return "INTEGER";
    case AttributeType::bytes: return "BLOB";
    // Nanoseconds since the Unix epoch: exact for every clock value.
    case AttributeType::date: return "INTEGER";
  }
  // Reached only by a value outside the enum; ANY is still a type that a STRICT table accepts.
  return "ANY";
}

// The one statement that creates an entity's table. An existing database must
// hold exactly this text (SQLite keeps it as written).
std::string createTableSQL(const EntityDescription& entity) {
  // For RemoteHost the text starts CREATE TABLE "RemoteHost"("id" TEXT NOT NULL UNIQUE,
  // "displayName" TEXT NOT NULL. Changing an attribute's name, order, type or flags changes this
  // text, and prepareSchema() then refuses existing files.
  std::string sql = "CREATE TABLE " + quoted(entity.name) + "(";
  for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
    const auto& attribute = entity.attributes[i];
    if (i > 0) sql += ", ";
    sql += quoted(attribute.name) + " " + columnType(attribute.type);
    if (!attribute.optional) sql += " NOT NULL";
    if (attribute.unique) sql += " UNIQUE";
  }
  return sql + ") STRICT";
}

std::string columnList(const EntityDescription& entity) {
  std::string list;
  for (const auto& attribute : entity.attributes) {
    if (!list.empty()) list += ", ";
    list += quoted(attribute.name);
  }
  return list;
}

bool isCorruption(int code) {
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xFF is 11, SQLITE_CORRUPT.
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Owns one prepared statement. Parameters count from 1 in bind(), but result columns count from 0
// in integer(), text() and value().
class Statement {
 public:
  Statement(sqlite3* database, const std::string& sql, Case failure, const std::filesystem::path& path)
      : database_(database), failure_(failure), path_(path) {
    // On failure SQLite leaves statement_ null, so nothing leaks although the destructor does not
    // run after a throwing constructor. The v2 call also makes sqlite3_step() return the specific
    // error code that fail() sorts by.
    const int code = sqlite3_prepare_v2(database, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (code != SQLITE_OK) fail(code);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const StoredValue& value) {
    int code = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
      code = sqlite3_bind_null(statement_, index);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be a
      // temporary, as in prepareSchema().
      code = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      code = sqlite3_bind_int64(statement_, index, *integer);
    } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
      // A null pointer would bind NULL: empty bytes must stay present.
      code = bytes->empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                            : sqlite3_bind_blob64(statement_, index, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
    } else {
      // A date 1.5 seconds after the epoch is stored as 1500000000; value() converts the number
      // back to the clock's own unit.
      const auto since = std::get<Date>(value).time_since_epoch();
      code = sqlite3_bind_int64(statement_, index, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    }
    if (code != SQLITE_OK) fail(code);
  }

  // True while there is a row to read.
  bool step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(code);
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const {
    // The text must be asked for before its byte count, so that the count is for the UTF-8 form.
    // Using the count rather than a terminator keeps embedded zero bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }

  // Reads one attribute, checking that the row holds what the entity says.
  StoredValue value(int column, const AttributeDescription& attribute) const {
    // Read the type before the value: SQLite's column readers may convert the value, after which
    // its reported type is undefined.
    const int type = sqlite3_column_type(statement_, column);
    if (type == SQLITE_NULL) {
      if (attribute.optional) return std::monostate{};
      throw ClientRecordStoreError(Case::corrupt, path_.string() + ": " + std::string(attribute.name) + " is missing");
    }
    switch (attribute.type) {
      case AttributeType::text:
        if (type == SQLITE_TEXT) return text(column);
        break;
      case AttributeType::integer:
        if (type == SQLITE_INTEGER) return integer(column);
        break;
      case AttributeType::date:
        if (type == SQLITE_INTEGER) return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(integer(column))));
        break;
      case AttributeType::bytes:
        if (type == SQLITE_BLOB) {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
          // SQLite gives a null pointer for a zero-length blob. It reads back as present but
          // empty, the counterpart of the zeroblob in bind().
          return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + size);
        }
        break;
    }
    throw ClientRecordStoreError(Case::corrupt, path_.string() + ": " + std::string(attribute.name) + " has the wrong type");
  }

  // Starts from the caller's case and overrides it where the code says more. The message is copied
  // into the exception here, before unwinding can run a ROLLBACK that replaces the connection's
  // last error.
  [[noreturn]] void fail(int code) const {
    Case errorCase = failure_;
    if (isCorruption(code)) errorCase = Case::corrupt;
    // This is an extended code, seen only because open() asks for SQLITE_OPEN_EXRESCODE; the
    // primary code would not tell a taken id from other constraint failures.
    if (code == SQLITE_CONSTRAINT_UNIQUE) errorCase = Case::duplicateID;
    throw ClientRecordStoreError(errorCase, path_.string() + ": " + sqlite3_errmsg(database_));
  }

  sqlite3_stmt* get() const noexcept { return statement_; }

 private:
  sqlite3* database_;
  sqlite3_stmt* statement_ = nullptr;
  Case failure_;
  // A reference, not a copy: the path passed in must outlive the statement.
  const std::filesystem::path& path_;
};

// Steps to the end and drops any rows, so the statement has finished before the next one starts.
void execute(sqlite3* database, const std::string& sql, Case failure, const std::filesystem::path& path) {
  Statement statement(database, sql, failure, path);
  while (statement.step()) {
  }
}

// Rolls back unless committed, so a failure part-way leaves the file as it was.
class Transaction {
 public:
  Transaction(sqlite3* database, Case failure, const std::filesystem::path& path)
      : database_(database), failure_(failure), path_(path) {
    // IMMEDIATE takes the write lock at the start, so a competing writer is met here, after the
    // busy timeout, rather than between two writes. If this throws, no transaction is open and the
    // destructor does not run.
    execute(database_, "BEGIN IMMEDIATE", failure_, path_);
  }
  ~Transaction() {
    // Calls sqlite3_exec directly and ignores its result, because execute() could throw while
    // another exception is already unwinding.
    if (!committed_) sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    execute(database_, "COMMIT", failure_, path_);
    // Set only after COMMIT succeeds, so a failed COMMIT is still rolled back by the destructor.
    committed_ = true;
  }

 private:
  sqlite3* database_;
  Case failure_;
  const std::filesystem::path& path_;
  bool committed_ = false;
};

// Texts for the app's user; the path and SQLite's own words go into the error's detail instead.
std::string_view messageOf(Case errorCase) {
  switch (errorCase) {
    case Case::cannotOpen: return "The saved hosts and simulators could not be opened.";
    case Case::corrupt: return "The saved hosts and simulators are damaged. The file was left as it is.";
    case Case::unsupportedVersion: return "The saved hosts and simulators were written by a newer version of the app.";
    case Case::incompatibleSchema: return "The file of saved hosts and simulators holds data this app does not know.";
    case Case::duplicateID: return "Another saved record already has this id.";
    case Case::readFailed: return "The saved hosts and simulators could not be read.";
    case Case::writeFailed: return "The saved hosts and simulators could not be written.";
  }
  return "The saved hosts and simulators could not be used.";
}

// Creates the file with owner-only permissions before SQLite sees it; SQLite
// gives its journal the same permissions as the database.
void createPrivately(const std::filesystem::path& path) {
  // Without O_TRUNC an existing file keeps its contents, and the mode applies only when the file
  // is created. A new file has zero bytes, which SQLite reads as an empty database with version 0.
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    throw ClientRecordStoreError(Case::cannotOpen, path.string() + ": " + std::strerror(errno));
  }
  ::close(descriptor);
}

void checkIntegrity(sqlite3* database, const std::filesystem::path& path) {
  // sqlite3_open_v2 need not read the file, so a file that is not a database may first be noticed
  // here; fail() then reports it as corrupt. A sound database answers with the single row "ok",
  // otherwise the first row describes a problem.
  Statement check(database, "PRAGMA quick_check", Case::cannotOpen, path);
  if (check.step() && check.text(0) != "ok") {
    throw ClientRecordStoreError(Case::corrupt, path.string() + ": " + check.text(0));
  }
}

void prepareSchema(sqlite3* database, const std::filesystem::path& path) {
  Statement versionQuery(database, "PRAGMA user_version", Case::cannotOpen, path);
  const std::int64_t version = versionQuery.step() ? versionQuery.integer(0) : 0;
  // Tested before any table is compared, so a newer file is reported as unsupportedVersion even if
  // its tables differ too.
  if (version > ClientRecordStore::kSchemaVersion) {
    throw ClientRecordStoreError(Case::unsupportedVersion,
                                 path.string() + ": version " + std::to_string(version) + ", this app reads up to " +
                                     std::to_string(ClientRecordStore::kSchemaVersion));
  }

  if (version == 0) {
    // Only an empty database becomes ours; someone else's file is left alone.
    Statement tables(database, "SELECT count(*) FROM sqlite_schema", Case::cannotOpen, path);
    if (tables.step() && tables.integer(0) != 0) {
      throw ClientRecordStoreError(Case::incompatibleSchema, path.string() + ": holds other tables and no version");
    }
    // The tables and the version are committed together. An interrupted creation leaves version 0
    // and no tables, which the next open() takes for an empty database and sets up again.
    Transaction transaction(database, Case::cannotOpen, path);
    for (const auto* entity : allEntities()) execute(database, createTableSQL(*entity), Case::cannotOpen, path);
    execute(database, "PRAGMA user_version = " + std::to_string(ClientRecordStore::kSchemaVersion), Case::cannotOpen, path);
    transaction.commit();
    return;
  }

  for (const auto* entity : allEntities()) {
    Statement table(database, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", Case::cannotOpen, path);
    table.bind(1, std::string(entity->name));
    // A missing table gives no row and is refused in the same way as one with a different
    // definition.
    if (!table.step() || table.text(0) != createTableSQL(*entity)) {
      throw ClientRecordStoreError(Case::incompatibleSchema,
                                   path.string() + ": table " + std::string(entity->name) + " differs");
    }
  }
}

}  // namespace

ClientRecordStoreError::ClientRecordStoreError(Case errorCase, std::string detail)
    : TypedError(errorCase, std::string(messageOf(errorCase))), detail_(std::move(detail)) {}

// One record held by the store. Members are destroyed in reverse order, so the subscription ends
// before managed lets go of the object that owns the registrar; keep subscription after managed.
struct ClientRecordStore::Entry {
  Managed managed;
  // Empty until the record's INSERT has been committed; save() uses it to choose between UPDATE
  // and INSERT.
  std::optional<std::int64_t> rowID;
  bool dirty = false;
  ObservationRegistrar::Subscription subscription;
};

std::unique_ptr<ClientRecordStore> ClientRecordStore::open(const std::filesystem::path& path) {
  createPrivately(path);

  sqlite3* database = nullptr;
  // Without SQLITE_OPEN_CREATE, SQLite cannot create the file itself with wider permissions than
  // createPrivately() gives.
  const int code = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  // Wrapped before the code is checked, because a failed open usually still returns a handle that
  // must be closed. From here on, each throw closes it through the store's destructor.
  std::unique_ptr<ClientRecordStore> store(new ClientRecordStore(path, database));
  if (code != SQLITE_OK) {
    const std::string reason = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(code);
    throw ClientRecordStoreError(isCorruption(code) ? Case::corrupt : Case::cannotOpen, path.string() + ": " + reason);
  }
  // Waits up to 2000 milliseconds for another connection's lock; set before the checks so that
  // they wait as well.
  sqlite3_busy_timeout(database, 2000);
  checkIntegrity(database, path);
  prepareSchema(database, path);
  return store;
}

ClientRecordStore::ClientRecordStore(std::filesystem::path path, sqlite3* database)
    : path_(std::move(path)), database_(database) {}

// Pending changes are dropped, since nothing here calls save(). sqlite3_close_v2 accepts the null
// handle left by an open that ran out of memory.
ClientRecordStore::~ClientRecordStore() {
  entries_.clear();
  sqlite3_close_v2(database_);
}

ClientRecordStore::Entry& ClientRecordStore::track(Managed managed, std::optional<std::int64_t> rowID) {
  auto entry = std::make_unique<Entry>();
  entry->managed = std::move(managed);
  entry->rowID = rowID;
  // A record without a row has yet to be written, so it starts dirty; one loaded from a row starts
  // unchanged.
  entry->dirty = !rowID.has_value();
  // The entry lives on the heap, so this pointer and the returned reference stay valid when
  // entries_ grows.
  Entry* raw = entry.get();
  // The entry owns the subscription, so the callback never outlives it.
  entry->subscription = raw->managed.registrar->observe([raw](std::string_view) { raw->dirty = true; });
  entries_.push_back(std::move(entry));
  return *raw;
}

void ClientRecordStore::insertManaged(Managed managed) {
  // Compares objects, not ids: two different records with the same id are both accepted here, and
  // the clash appears in save().
  const bool known = std::any_of(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry->managed.object == managed.object; });
  if (!known) track(std::move(managed), std::nullopt);
}

void ClientRecordStore::removeManaged(const void* object) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& entry) { return entry->managed.object.get() == object; });
  if (it == entries_.end()) return;
  // A record that was never saved has no row to delete and is simply forgotten. Erasing the entry
  // also ends its subscription, so later changes to the record are no longer tracked.
  if ((*it)->rowID) removedRows_.emplace_back((*it)->managed.entity, *(*it)->rowID);
  entries_.erase(it);
}

std::vector<std::shared_ptr<void>> ClientRecordStore::fetchManaged(const EntityDescription& entity,
                                                                   Managed (*materialize)(std::vector<StoredValue>)) {
  std::vector<std::shared_ptr<void>> objects;
  Statement rows(database_, "SELECT rowid, " + columnList(entity) + " FROM " + quoted(entity.name) + " ORDER BY rowid",
                 Case::readFailed, path_);
  while (rows.step()) {
    const std::int64_t rowID = rows.integer(0);
    const std::pair<const EntityDescription*, std::int64_t> key{&entity, rowID};
    // A removed record's row stays in the table until save(), so it has to be skipped here.
    if (std::find(removedRows_.begin(), removedRows_.end(), key) != removedRows_.end()) continue;
    auto held = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry->managed.entity == &entity && entry->rowID == rowID;
    });
    // The held object is returned without reading the row's other columns, which keeps its unsaved
    // changes and its identity.
    if (held != entries_.end()) {
      objects.push_back((*held)->managed.object);
      continue;
    }
    std::vector<StoredValue> values;
    values.reserve(entity.attributes.size());
    for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
      // Column 0 is the rowid, so attribute i is in column i + 1. materialize() relies on this
      // order.
      values.push_back(rows.value(static_cast<int>(i) + 1, entity.attributes[i]));
    }
    objects.push_back(track(materialize(std::move(values)), rowID).managed.object);
  }
  for (const auto& entry : entries_) {
    if (entry->managed.entity == &entity && !entry->rowID) objects.push_back(entry->managed.object);
  }
  return objects;
}

bool ClientRecordStore::hasChanges() const {
  return !removedRows_.empty() ||
         std::any_of(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->dirty; });
}

void ClientRecordStore::save() {
  // Returns before taking the write lock when there is nothing to write.
  if (!hasChanges()) return;
  // Row ids of new rows, applied only once the transaction has committed.
  std::vector<std::pair<Entry*, std::int64_t>> inserted;
  {
    Transaction transaction(database_, Case::writeFailed, path_);
    // Deletions first, so a record may take over the id of one removed in the same save.
    for (const auto& [entity, rowID] : removedRows_) {
      Statement remove(database_, "DELETE FROM " + quoted(entity->name) + " WHERE rowid = ?", Case::writeFailed, path_);
      remove.bind(1, rowID);
      remove.step();
    }
    // Entries are only read in this loop. An exception therefore leaves rowID, dirty and
    // removedRows_ as they were, and the next save() tries the same changes again.
    for (const auto& entry : entries_) {
      if (!entry->dirty) continue;
      const EntityDescription& entity = *entry->managed.entity;
      const auto values = entry->managed.values(entry->managed.object.get());
      const int count = static_cast<int>(values.size());
      try {
        bool written = false;
        if (entry->rowID) {
          std::string assignments;
          for (const auto& attribute : entity.attributes) {
            if (!assignments.empty()) assignments += ", ";
            assignments += quoted(attribute.name) + " = ?";
          }
          Statement update(database_, "UPDATE " + quoted(entity.name) + " SET " + assignments + " WHERE rowid = ?",
                           Case::writeFailed, path_);
          for (int i = 0; i < count; ++i) update.bind(i + 1, values[i]);
          // The row id follows the attributes: RemoteHost has seven, so it is parameter 8.
          update.bind(count + 1, *entry->rowID);
          update.step();
          // The row may have been deleted behind this store's back: write it anew.
          written = sqlite3_changes(database_) > 0;
        }
        if (!written) {
          std::string placeholders;
          for (int i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ", ?";
          Statement insert(database_, "INSERT INTO " + quoted(entity.name) + "(" + columnList(entity) + ") VALUES(" +
                                          placeholders + ")",
                           Case::writeFailed, path_);
          for (int i = 0; i < count; ++i) insert.bind(i + 1, values[i]);
          insert.step();
          // Read straight after the INSERT, before another one replaces it. A row written anew
          // gets its new id recorded here too.
          inserted.emplace_back(entry.get(), sqlite3_last_insert_rowid(database_));
        }
      } catch (const ClientRecordStoreError& error) {
        if (error.errorCase() != Case::duplicateID) throw;
        // Name the record: ids are not secret, and SQLite's text names only the column.
        std::string id;
        for (int i = 0; i < count; ++i) {
          // Expects the unique attribute to hold text; std::get throws for another type.
          if (entity.attributes[i].unique) id = std::get<std::string>(values[i]);
        }
        throw ClientRecordStoreError(Case::duplicateID,
                                     path_.string() + ": " + std::string(entity.name) + " id \"" + id + "\"");
      }
    }
    transaction.commit();
  }
  // Reached only after the commit, so memory now matches the file.
  removedRows_.clear();
  for (const auto& [entry, rowID] : inserted) entry->rowID = rowID;
  for (const auto& entry : entries_) entry->dirty = false;
}

}  // namespace tessaran
