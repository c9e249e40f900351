// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "storage/store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// These tests drive a record store opened in a throwaway directory and check it from two sides:
// through the store's own calls and through raw SQL on the same database file. Three builders turn
// plain arguments into records, with times given in seconds since the epoch, so that expected rows
// can be written as literals. A result is asserted before it is dereferenced wherever a failure
// has to stop the test. Inner scopes close the store before a test reopens its file or changes it
// from outside. The last test shares one database between two handles on two threads.
ScanRecord scan_at(int64_t started_at, std::string type, std::string targets, uint64_t files = 0,
                   uint64_t bytes = 0, uint64_t threats = 0, double duration = 0) {
    // The id is left at its default because the insert assigns it: the first row of a new database
    // comes back with id 1.
    return ScanRecord{.started_at = WallTime(std::chrono::seconds(started_at)),
                      .scan_type = std::move(type),
                      .targets = std::move(targets),
                      .files_scanned = files,
                      .bytes_scanned = bytes,
                      .threats_found = threats,
                      .duration_secs = duration};
}

// The member chain stays empty, which stands for a file found directly on disk; a test that needs
// an archive member fills in the chain afterwards.
Detection threat(std::string path, std::string name, DetectionKind kind, Severity severity,
                 std::string sha256, uint64_t size) {
    return Detection{.path = std::move(path),
                     .virus_name = std::move(name),
                     .kind = kind,
                     .severity = severity,
                     .sha256 = std::move(sha256),
                     .size = size};
}

// The file mode is not part of the entry, so callers hand it to insert_quarantine as a separate
// argument.
QuarantineEntry entry_of(std::string path, std::string name, std::string sha256, uint64_t size,
                         int64_t at, std::string vault_name, Severity severity) {
    return QuarantineEntry{.original_path = std::move(path),
                           .virus_name = std::move(name),
                           .sha256 = std::move(sha256),
                           .vault_name = std::move(vault_name),
                           .quarantined_at = WallTime(std::chrono::seconds(at)),
                           .size = size,
                           .severity = severity};
}

TEST(Store, SchemaIsCreatedOnceAndReopeningKeepsRows) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    {
        auto store = open_store(dir);
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE(store->insert_scan(scan_at(10, "Quick scan", "/tmp", 1, 2, 3, 0.5)));
    }
    // SQLite's internal objects, such as the automatic indexes behind unique constraints, have
    // names starting with sqlite_, so the filter leaves only what the schema names itself. A new
    // table or index has to be added to this list.
    EXPECT_EQ(testing::sql_rows(
                  dir.database,
                  "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              "allow_list\nidx_quarantine_time\nidx_threats_detected\nquarantine\nscans\nsettings\n"
              "threats\n");
    // WAL mode is recorded in the database file, so it can still be read after the store has been
    // closed.
    EXPECT_EQ(testing::sql_rows(dir.database, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(testing::sql_rows(dir.database, "PRAGMA user_version"), "3\n");
    auto again = open_store(dir);
    ASSERT_TRUE(again);
    auto scans = again->list_scans();
    ASSERT_TRUE(scans);
    ASSERT_EQ(scans->size(), 1u);
    // Positional order: id, start time, type, targets, files, bytes, threats, duration.
    const ScanRecord expected{1,  WallTime(std::chrono::seconds(10)), "Quick scan", "/tmp", 1, 2, 3,
                              0.5};
    EXPECT_EQ((*scans)[0], expected);
}

// A store written before the allow-list existed gains it on opening and keeps its rows.
TEST(Store, AnOlderStoreIsBroughtUpToDate) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    {
        auto store = open_store(dir);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->insert_scan(scan_at(10, "Quick scan", "/tmp", 1, 2, 3, 0.5)));
    }
    // Removing the table and setting the version back to 0 imitates an old file, while the scan
    // row stays to prove that nothing is lost. The final check expects the version to be 3 again.
    ASSERT_TRUE(testing::sql_exec(dir.database, "DROP TABLE allow_list; PRAGMA user_version = 0;"));
    auto store = open_store(dir);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(store->list_scans()->size(), 1u);
    const AllowEntry e{.sha256 = std::string(64, 'a'), .path = "/x", .size = 3};
    auto added = store->add_allowed(e);
    ASSERT_TRUE(added) << added.error().message;
    // The pair holds the row's id and whether this call created it. The same entry again gives {1,
    // false}: the existing id and no second row.
    EXPECT_EQ(*added, (std::pair<int64_t, bool>{1, true}));
    EXPECT_EQ(*store->add_allowed(e), (std::pair<int64_t, bool>{1, false}));
    auto other = e;
    // The signature is part of what makes an entry distinct: same digest, path and size, yet a new
    // row with id 2.
    other.signature = "Rule-1";
    EXPECT_EQ(*store->add_allowed(other), (std::pair<int64_t, bool>{2, true}));
    EXPECT_EQ(store->list_allowed()->size(), 2u);
    // Removal reports whether there was a row to remove, so repeating it yields false and not an
    // error.
    EXPECT_EQ(*store->remove_allowed(1), true);
    EXPECT_EQ(*store->remove_allowed(1), false);
    EXPECT_EQ(testing::sql_rows(dir.database, "PRAGMA user_version"), "3\n");
}

// The record store is its owner's alone, also one an earlier version made readable by all.
TEST(Store, TheDatabaseIsReadableByItsOwnerOnly) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    // Under umask 022 a file created with the usual 0666 would end up as 0644, so a result of 0600
    // has to come from the store. The mask belongs to the whole process and is put back at the
    // end.
    const mode_t old = umask(022);
    {
        auto store = open_store(dir);
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE(store->insert_scan(ScanRecord{.scan_type = "Quick scan"}));
    }
    struct stat st {};
    ASSERT_EQ(stat(dir.database.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(chmod(dir.database.c_str(), 0644), 0);
    // Opening alone must tighten the mode; nothing is written through this handle by the test.
    ASSERT_TRUE(open_store(dir));
    ASSERT_EQ(stat(dir.database.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    umask(old);
}

TEST(Store, OpenFailuresNameTheDatabase) {
    TempDir tmp;
    DataDir dir = data_dir_at(tmp / "missing/dir");
    // SQLite creates a missing file but not a missing directory, hence its error 14, which is kept
    // as the cause beneath the store's own message.
    auto store = open_store(dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "opening database " + dir.database.native());
    EXPECT_EQ(store.error().causes,
              std::vector<std::string>{"unable to open database file (sqlite error 14)"});
    // The explicit length of 8 keeps the NUL and the b after it; without it the string would end
    // at /tmp/a.
    dir.database = std::string("/tmp/a\0b", 8);
    store = open_store(dir);
    ASSERT_FALSE(store);
    // 17 characters of "opening database " plus 6 of "/tmp/a" make 23, so the comparison stops
    // just before the NUL.
    EXPECT_EQ(store.error().message.substr(0, 23), "opening database /tmp/a");
    // A schema failure is SQLite's error alone.
    testing::write_file(tmp / "junk.sqlite3", std::string(4096, 'j'));
    dir = data_dir_at(tmp.path());
    dir.database = tmp / "junk.sqlite3";
    // SQLite reads the file header lazily, so the open itself succeeds and the first statement
    // that touches the file reports error 26.
    store = open_store(dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "file is not a database (sqlite error 26)");
    EXPECT_TRUE(store.error().causes.empty());
}

TEST(Store, ListScansNewestFiftyWithTiesByLargerId) {
    TempDir tmp;
    auto store = open_store(data_dir_at(tmp.path()));
    ASSERT_TRUE(store);
    // Halving i gives scans in pairs with equal times: i = 58 and 59 both start at 29 and get ids
    // 59 and 60. That makes the order among ties visible.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(store->insert_scan(scan_at(i / 2, "Custom scan", "x", 0, 0, 0, 0)));
    auto scans = store->list_scans();
    ASSERT_TRUE(scans);
    ASSERT_EQ(scans->size(), 50u);
    EXPECT_EQ((*scans)[0].id, 60);
    EXPECT_EQ((*scans)[1].id, 59);
    // Of ids 1 to 60 the newest fifty are 60 down to 11, so the ten oldest rows are cut off.
    EXPECT_EQ((*scans)[49].id, 11);
    EXPECT_EQ((*scans)[0].started_at.time_since_epoch().count(), 29);
}

TEST(Store, ThreatUpsertKeepsTheFirstScanRenewsTheContentAndResetsTheStatus) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->upsert_threat(
        threat("/f", "Sig", DetectionKind::Pattern, Severity::Malicious, "ab", 5), 100, 1));
    // The status has to leave "detected" first, or the reset by the second upsert could not be
    // seen.
    ASSERT_TRUE(store->mark_quarantined("/f", "Sig"));
    ASSERT_TRUE(store->upsert_threat(
        threat("/f", "Sig", DetectionKind::HashMatch, Severity::Suspicious, "cd", 9), 200, 2));
    // The second upsert replaced digest, size and time (cd, 9, 200) but left kind, severity and
    // scan id as first stored, although it passed HashMatch, Suspicious and 2.
    EXPECT_EQ(testing::sql_rows(dir.database,
                                "SELECT path, virus_name, kind, severity, sha256, size, "
                                "detected_at, scan_id, status FROM threats"),
              "/f|Sig|Pattern|Malicious|cd|9|200|1|detected\n");
    // Inside an archive: the same path and rule, another member chain, another row.
    Detection inner = threat("/f", "Sig", DetectionKind::Pattern, Severity::Malicious, "ef", 3);
    // The byte FF is not valid UTF-8. It is stored as the replacement character EF BF BD, and the
    // chain is joined with "//" into one text column.
    inner.members = {"a.tar.gz", "x\xFF.exe"};
    ASSERT_TRUE(store->upsert_threat(inner, 300, 3));
    // The converted chain must match the stored one, so this updates the row: the time moves to
    // 400 and the scan id stays 3.
    ASSERT_TRUE(store->upsert_threat(inner, 400, 4));
    EXPECT_EQ(
        testing::sql_rows(dir.database,
                          "SELECT path, member, detected_at, scan_id FROM threats ORDER BY id"),
        "/f||200|1\n/f|a.tar.gz//x\xEF\xBF\xBD.exe|400|3\n");
    // Status updates of unknown rows are no-ops.
    EXPECT_TRUE(store->mark_restored("/none", "Sig"));
    // The path exists here but the rule does not; both have to match for a row to be updated.
    EXPECT_TRUE(store->mark_deleted("/f", "Other"));
}

TEST(Store, CountsBeyondTheSignedRangeAndNegativeRows) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    // SQLite integers are signed 64-bit. 2^63 is one more than they can hold and must be refused,
    // not wrapped to a negative number; INT64_MAX just fits.
    auto too_big = store->insert_scan(scan_at(1, "Quick scan", "", uint64_t{1} << 63));
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(store->insert_scan(scan_at(2, "Quick scan", "", INT64_MAX, 0, 0, 0)));
    // The record's counts are unsigned, so a negative value can only be planted with raw SQL.
    ASSERT_TRUE(testing::sql_exec(
        dir.database,
        "INSERT INTO scans (started_at, scan_type, targets, files_scanned, bytes_scanned, "
        "threats_found, duration_secs) VALUES (1, 'x', 'y', -1, 0, 0, 0)"));
    auto scans = store->list_scans();
    ASSERT_FALSE(scans);  // one bad row discards the whole list
    EXPECT_EQ(scans.error().message, "negative value -1 in column files_scanned");
}

TEST(Store, QuarantineRowsModeAndSeverityText) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    // 0100644 is the full st_mode of a regular file, type bits included, and it has to come back
    // unchanged.
    auto id = store->insert_quarantine(
        entry_of("/p", "Sig", "aa", 7, 50, "v1", Severity::Suspicious), 0100644);
    ASSERT_TRUE(id);
    EXPECT_EQ(store->read_quarantine_mode(*id).value(), std::optional<uint32_t>(0100644));
    // An unknown id is a successful call with an empty optional, which keeps "no such row" apart
    // from a database error.
    EXPECT_EQ(store->read_quarantine_mode(99).value(), std::nullopt);
    // This row leaves out the mode and carries a severity text that matches no known name, to show
    // what reading falls back to.
    ASSERT_TRUE(testing::sql_exec(
        dir.database,
        "INSERT INTO quarantine (original_path, virus_name, sha256, size, quarantined_at, "
        "vault_name, severity) VALUES ('/q', 'S', 'bb', 1, 60, 'v2', 'Whatever')"));
    auto entries = store->list_quarantine();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // The newest entry comes first: time 60 before 50.
    EXPECT_EQ((*entries)[0].original_path, "/q");
    // An unknown severity text reads as Informational and does not fail the list, unlike a
    // negative count in a scan row.
    EXPECT_EQ((*entries)[0].severity, Severity::Informational);
    EXPECT_EQ((*entries)[1].severity, Severity::Suspicious);
    // A row written without a mode reads as 0, not as an empty optional.
    EXPECT_EQ(store->read_quarantine_mode((*entries)[0].id).value(), std::optional<uint32_t>(0));
    EXPECT_EQ(testing::sql_rows(dir.database, "SELECT severity FROM quarantine WHERE id = 1"),
              "Suspicious\n");
    ASSERT_TRUE(store->clear_quarantine());
    EXPECT_TRUE(store->list_quarantine()->empty());
    // The cache of prepared statements must stay bounded, here at 16, however many different calls
    // were made.
    EXPECT_LE(store->cached_statements(), 16u);
}

TEST(StoreThreads, TwoHandlesWriteAndReadAtOnce) {
    TempDir tmp;
    const DataDir dir = data_dir_at(tmp.path());
    auto writer_store = open_store(dir);
    auto reader_store = open_store(dir);
    ASSERT_TRUE(writer_store && reader_store);
    // Both threads only count failures; the main thread checks the total once they have finished.
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            if (!writer_store->insert_scan(scan_at(i, "Quick scan", "t", 1, 1, 0, 0))) ++failures;
            // Seven paths over 200 rounds make the first seven upserts insert and the later ones
            // update, so both cases run alongside the other handle's writes.
            if (!writer_store->upsert_threat(
                    threat("/f" + std::to_string(i % 7), "S", DetectionKind::Pattern,
                           Severity::Malicious, "", 1),
                    i, i + 1))
                ++failures;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            if (!reader_store->list_scans()) ++failures;
            if (!reader_store->insert_quarantine(
                    entry_of("/x", "S", "a", 1, i, "v" + std::to_string(i), Severity::Malicious),
                    0600))
                ++failures;
        }
    });
    // Both threads must be done before the counts below are settled.
    writer.join();
    reader.join();
    EXPECT_EQ(failures, 0);
    // Each handle reads the rows that the other one wrote. The scan list stops at 50 of 200, while
    // the quarantine list returns all 200.
    EXPECT_EQ(reader_store->list_scans()->size(), 50u);
    EXPECT_EQ(writer_store->list_quarantine()->size(), 200u);
}

}  // namespace
}  // namespace halvorne
