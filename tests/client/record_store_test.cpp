/*
 * Exercises ClientRecordStore against real SQLite files, each test in a temporary folder of its
 * own. Records are inserted, changed or removed in memory and reach the file only through save, so
 * most checks open a second store on the same path to see what was written. Other tests damage or
 * alter the file from outside and expect a typed error. The fixture holds the path and the helpers
 * for raw file and SQL access.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/record_store.h"
#include "client/remote_host.h"
#include "client/saved_simulator.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Case = ClientRecordStoreError::Case;
using Scheme = HostEndpoint::Scheme;

// Whole seconds plus a sub-second part: dates must come back to the nanosecond.
const Date kPairedAt = Date(std::chrono::nanoseconds(1'800'000'000'123'456'789));

// Only the udid varies, so two descriptors with the same udid compare equal after a round trip.
SimulatorInfo descriptor(std::string udid) {
  return SimulatorInfo{.udid = std::move(udid), .name = "iPhone 16", .runtime = "iOS 18.2",
                       .state = SimulatorState::shutdown, .isAvailable = true,
                       .capabilities = {false, true, "best-effort", true, true}};
}

// Leaves both optional arguments empty, so a host starts without stored endpoints unless a test
// sets them.
std::shared_ptr<RemoteHost> makeHost(std::string id) {
  return std::make_shared<RemoteHost>(std::move(id), "Studio Mac", "mac.local", 4280, std::nullopt, std::nullopt,
                                      kPairedAt);
}

class ClientRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaran-records-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, hence the mutable string. A folder
    // rather than a single file lets TearDown also clear away whatever SQLite puts beside the
    // database.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ / "client-records.sqlite";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Expects open to throw and returns the error's case; the detail must name the path too. If open
  // succeeds, the failure is recorded first, and the value returned after it only satisfies the
  // signature.
  Case openFailure() {
    try {
      ClientRecordStore::open(path_);
    } catch (const ClientRecordStoreError& error) {
      EXPECT_THAT(error.detail(), ::testing::HasSubstr(path_.string()));
      return error.errorCase();
    }
    ADD_FAILURE() << "opened";
    return Case::cannotOpen;
  }

  void writeFile(std::string_view content) {
    // Opening for output truncates, so the old content is replaced as a whole. Binary mode keeps
    // the bytes as given.
    std::ofstream(path_, std::ios::binary) << content;
  }

  std::string fileContent() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs raw SQL against the file, as another program would.
  void tamper(const char* sql) {
    sqlite3* database = nullptr;
    // sqlite3_open creates a missing file, so this can also make a foreign database from nothing.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(database);
    sqlite3_close(database);
  }

  fs::path folder_;
  fs::path path_;
};

// The inner block destroys the store before the second one opens, so what is compared below can
// only come from the file, not from objects still in memory.
TEST_F(ClientRecordStoreTest, RecordsSurviveClosingAndReopening) {
  const StoredHostEndpoint lan{"192.168.1.20", 4280, Scheme::http, std::nullopt};
  const StoredHostEndpoint tailnet{"mac.ts.net", 443, Scheme::https, "AA:BB"};
  {
    auto store = ClientRecordStore::open(path_);
    auto host = makeHost("H1");
    host->updateEndpoints({lan, tailnet}, tailnet.endpointKey());
    store->insert(host);
    store->insert(makeHost("H2"));
    store->insert(std::make_shared<PinnedSimulator>("H1", "Studio Mac", descriptor("U1"), kPairedAt, -2));
    store->insert(std::make_shared<RecentSimulator>("H1", "Studio Mac", descriptor("U1"), kPairedAt));
    EXPECT_TRUE(store->hasChanges());
    store->save();
    EXPECT_FALSE(store->hasChanges());
  }

  auto store = ClientRecordStore::open(path_);
  auto hosts = store->fetchAll<RemoteHost>();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]->hostRef(), (HostRef{.id = "H1", .displayName = "Studio Mac", .host = "mac.local", .port = 4280,
                                          .endpoints = {lan, tailnet}, .lastEndpointKey = "https://mac.ts.net:443"}));
  EXPECT_EQ(hosts[0]->pairedAt(), kPairedAt);
  EXPECT_EQ(hosts[1]->id(), "H2");
  // This host never had endpoints, and that absence must not come back as an empty list.
  EXPECT_FALSE(hosts[1]->endpointsData().has_value());

  auto pins = store->fetchAll<PinnedSimulator>();
  ASSERT_EQ(pins.size(), 1u);
  // The id is made from the host id and the udid, joined by "::".
  EXPECT_EQ(pins[0]->id(), "H1::U1");
  EXPECT_EQ(pins[0]->sortOrder(), -2);
  EXPECT_EQ(pins[0]->simulatorInfo(), descriptor("U1"));
  auto recents = store->fetchAll<RecentSimulator>();
  ASSERT_EQ(recents.size(), 1u);
  EXPECT_EQ(recents[0]->lastOpened(), kPairedAt);
}

TEST_F(ClientRecordStoreTest, FileIsPrivateAndCarriesItsVersion) {
  ClientRecordStore::open(path_);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &database), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(database, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // Read with plain SQLite calls, so the check does not lean on the store's own reading.
  EXPECT_EQ(sqlite3_column_int(statement, 0), ClientRecordStore::kSchemaVersion);
  sqlite3_finalize(statement);
  sqlite3_close(database);
}

TEST_F(ClientRecordStoreTest, FetchingTwiceGivesTheSameObjects) {
  auto store = ClientRecordStore::open(path_);
  auto inserted = makeHost("H1");
  store->insert(inserted);
  // Comparing shared pointers compares identity, so an equal copy would not pass. An unsaved
  // record is already found by a fetch.
  EXPECT_EQ(store->fetchAll<RemoteHost>(), std::vector<std::shared_ptr<RemoteHost>>{inserted});  // before saving
  store->save();
  EXPECT_EQ(store->fetch<RemoteHost>("H1"), inserted);
  EXPECT_EQ(store->fetch<RemoteHost>("H9"), nullptr);
}

TEST_F(ClientRecordStoreTest, SetterChangesArePendingUntilSaved) {
  {
    auto store = ClientRecordStore::open(path_);
    store->insert(makeHost("H1"));
    store->save();
    auto host = store->fetch<RemoteHost>("H1");
    host->setDisplayName("Desk Mac");
    host->setEndpoints({});
    EXPECT_TRUE(store->hasChanges());
    store->save();
    // Changed after the last save and then dropped with the store: closing must not write pending
    // changes.
    host->setDisplayName("Never saved");
  }
  auto store = ClientRecordStore::open(path_);
  auto host = store->fetch<RemoteHost>("H1");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->displayName(), "Desk Mac");
  // Empty bytes and absent bytes stay distinct in the file.
  EXPECT_EQ(host->endpointsData(), Bytes({'[', ']'}));
}

TEST_F(ClientRecordStoreTest, EmptyBytesStayPresent) {
  {
    auto store = ClientRecordStore::open(path_);
    auto pin = std::make_shared<PinnedSimulator>("H", "Mac", descriptor("U"), kPairedAt, 0);
    // SQLite binds a null blob pointer as NULL, and an empty vector may well have a null data
    // pointer, so zero-length bytes need care to be stored as present.
    pin->setSimulatorData(Bytes{});
    store->insert(pin);
    store->save();
  }
  auto pin = ClientRecordStore::open(path_)->fetch<PinnedSimulator>("H::U");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->simulatorData(), Bytes{});
}

TEST_F(ClientRecordStoreTest, RemovedRecordsAreDeletedOnSave) {
  auto store = ClientRecordStore::open(path_);
  auto first = makeHost("H1");
  auto second = makeHost("H2");
  store->insert(first);
  store->insert(second);
  store->save();
  store->remove(first);
  // A removed record disappears from fetches at once, though its row stays in the file until save.
  EXPECT_EQ(store->fetchAll<RemoteHost>(), std::vector<std::shared_ptr<RemoteHost>>{second});
  store->save();
  store.reset();

  auto hosts = ClientRecordStore::open(path_)->fetchAll<RemoteHost>();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]->id(), "H2");
}

// The old row has to be deleted before the new one is written, or the two would collide on H1
// within the save.
TEST_F(ClientRecordStoreTest, RemovedIdCanBeTakenInTheSameSave) {
  auto store = ClientRecordStore::open(path_);
  auto old = makeHost("H1");
  store->insert(old);
  store->save();
  store->remove(old);
  auto replacement = makeHost("H1");
  replacement->setDisplayName("Re-paired");
  store->insert(replacement);
  store->save();
  EXPECT_EQ(store->fetchAll<RemoteHost>(), std::vector<std::shared_ptr<RemoteHost>>{replacement});
}

// Inserting a taken id is not refused at once; the conflict appears in save. That save is all or
// nothing, and the pending changes stay pending so that the caller can mend them and save again.
TEST_F(ClientRecordStoreTest, DuplicateIdFailsAndWritesNothing) {
  auto store = ClientRecordStore::open(path_);
  store->insert(makeHost("H1"));
  store->save();

  auto unrelated = makeHost("H2");
  auto duplicate = makeHost("H1");
  store->insert(unrelated);
  store->insert(duplicate);
  try {
    store->save();
    FAIL() << "saved a duplicate id";
  } catch (const ClientRecordStoreError& error) {
    EXPECT_EQ(error.errorCase(), Case::duplicateID);
    EXPECT_THAT(error.detail(), ::testing::HasSubstr("RemoteHost id \"H1\""));
  }
  EXPECT_TRUE(store->hasChanges());

  // The whole save was rolled back: H2 is not in the file either.
  EXPECT_EQ(ClientRecordStore::open(path_)->fetchAll<RemoteHost>().size(), 1u);

  // Fixing the conflict lets the pending changes through.
  store->remove(duplicate);
  store->save();
  // H1 from the first save and H2, which had waited since the failed one.
  EXPECT_EQ(ClientRecordStore::open(path_)->fetchAll<RemoteHost>().size(), 2u);
}

// A pin and a recent for the same host and udid share the id "H::U" without conflict. A second
// recent with that id does conflict.
TEST_F(ClientRecordStoreTest, IdsAreUniquePerEntity) {
  auto store = ClientRecordStore::open(path_);
  store->insert(std::make_shared<PinnedSimulator>("H", "Mac", descriptor("U"), kPairedAt, 0));
  store->insert(std::make_shared<RecentSimulator>("H", "Mac", descriptor("U"), kPairedAt));
  store->save();
  store->insert(std::make_shared<RecentSimulator>("H", "Mac", descriptor("U"), kPairedAt));
  EXPECT_THROW(store->save(), ClientRecordStoreError);
}

TEST_F(ClientRecordStoreTest, ChangingAnIdIsSaved) {
  {
    auto store = ClientRecordStore::open(path_);
    store->insert(makeHost("H1"));
    store->save();
    // The row in the file still carries H1, so the save must find it by the old id; otherwise H1
    // would remain beside H7.
    store->fetch<RemoteHost>("H1")->setId("H7");
    store->save();
  }
  auto store = ClientRecordStore::open(path_);
  EXPECT_EQ(store->fetch<RemoteHost>("H1"), nullptr);
  EXPECT_NE(store->fetch<RemoteHost>("H7"), nullptr);
}

TEST_F(ClientRecordStoreTest, UnopenableFilesGiveTypedErrorsAndStayUntouched) {
  // Not called Case, since that alias is needed for the type of its last field.
  struct Case_ {
    const char* name;
    std::string content;
    Case expected;
  };
  // The last row has SQLite's 16-byte magic followed by 84 zero bytes, exactly the 100 bytes of a
  // database header. The explicit length of 16 keeps the closing NUL.
  const Case_ cases[] = {
      {"not a database", std::string(4096, 'x'), Case::corrupt},
      {"text file", "hello, this is not SQLite\n", Case::corrupt},
      {"truncated header", std::string("SQLite format 3\0", 16) + std::string(84, '\0'), Case::corrupt},
  };
  for (const auto& c : cases) {
    writeFile(c.content);
    EXPECT_EQ(openFailure(), c.expected) << c.name;
    // A failed open must leave the user's file as it was, byte for byte.
    EXPECT_EQ(fileContent(), c.content) << c.name;
  }
}

TEST_F(ClientRecordStoreTest, DamagedPagesAreReportedAsCorrupt) {
  {
    auto store = ClientRecordStore::open(path_);
    // Enough records to push the file past 8192 bytes, so that the range overwritten below exists.
    for (int i = 0; i < 200; ++i) store->insert(makeHost("H" + std::to_string(i)));
    store->save();
  }
  // Overwrite the middle of the file, past the header, with garbage.
  std::string content = fileContent();
  ASSERT_GT(content.size(), 8192u);
  // Leaves the first 4096 bytes alone, so the header still looks valid and the damage shows only
  // once later content is read.
  for (std::size_t i = 4096; i < 8192; ++i) content[i] = static_cast<char>(0xA5);
  writeFile(content);

  // Starts as a different case, so the test also fails if nothing is thrown.
  Case failure = Case::cannotOpen;
  try {
    // Open and fetch share one try block, as the damage may be noticed in either.
    ClientRecordStore::open(path_)->fetchAll<RemoteHost>();
  } catch (const ClientRecordStoreError& error) {
    failure = error.errorCase();
  }
  EXPECT_EQ(failure, Case::corrupt);
  EXPECT_EQ(fileContent(), content);
}

TEST_F(ClientRecordStoreTest, NewerVersionIsRefused) {
  ClientRecordStore::open(path_);
  // The tables are left as the store made them; the version number alone must be enough to refuse
  // the file.
  tamper("PRAGMA user_version = 2");
  EXPECT_EQ(openFailure(), Case::unsupportedVersion);
}

TEST_F(ClientRecordStoreTest, ForeignOrAlteredSchemaIsRefused) {
  tamper("CREATE TABLE notes(text TEXT)");
  EXPECT_EQ(openFailure(), Case::incompatibleSchema);

  // Clears away the foreign file, so the second half starts from a schema that the store itself
  // created.
  fs::remove(path_);
  ClientRecordStore::open(path_);
  // The table keeps its name but has only an id column, so checking table names alone would not
  // catch it.
  tamper("DROP TABLE RecentSimulator; CREATE TABLE RecentSimulator(id TEXT)");
  EXPECT_EQ(openFailure(), Case::incompatibleSchema);
}

TEST_F(ClientRecordStoreTest, MissingFolderCannotBeOpened) {
  // The parent folder does not exist either, and open must not create it or the file.
  path_ = folder_ / "absent" / "client-records.sqlite";
  EXPECT_EQ(openFailure(), Case::cannotOpen);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ClientRecordStoreTest, TextsAreBoundNotSpliced) {
  // Pasted into a statement, this would close the string literal and drop the table. As a bound
  // value it is just an unusual id, and a fetch finds it.
  const std::string hostile = "x'); DROP TABLE RemoteHost; --";
  {
    auto store = ClientRecordStore::open(path_);
    auto host = makeHost(hostile);
    // 3 + 1 + 6 characters. The length is given because a plain literal would stop at the NUL; the
    // store likewise has to pass lengths to SQLite both ways.
    host->setDisplayName(std::string("nul\0inside", 10));
    store->insert(host);
    store->save();
  }
  auto host = ClientRecordStore::open(path_)->fetch<RemoteHost>(hostile);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->displayName(), std::string("nul\0inside", 10));
}

}  // namespace
}  // namespace tessaran
