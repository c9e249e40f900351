// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace halvorne {

namespace {

// Keeps scans, threats, quarantine entries and the allow-list in one SQLite database. open_store
// readies the file, runs the schema script and the migrations, then hands the connection to a
// Store. A query method takes its statement from prepare and wraps it in a Bound, which binds the
// values, steps, and resets the statement at the end; the list methods turn rows into values
// through read_rows. The calls share one connection and a least-recently-used statement cache.
// There are eighteen statement texts for its 16 places, so a pointer from prepare must not be kept
// across later prepare calls.
constexpr size_t kCacheCapacity = 16;

// Runs at each open. The synchronous setting belongs to the connection and has to be set again
// each time, while WAL mode stays with the file. IF NOT EXISTS leaves tables that are already
// there as they are, so a column added here would not reach an existing store; such changes go
// into kMigrations.
constexpr const char* kSchema = R"(
            PRAGMA journal_mode = WAL;
            PRAGMA synchronous = NORMAL;

            CREATE TABLE IF NOT EXISTS scans (
                id            INTEGER PRIMARY KEY AUTOINCREMENT,
                started_at    INTEGER NOT NULL,
                scan_type     TEXT    NOT NULL,
                targets       TEXT    NOT NULL,
                files_scanned INTEGER NOT NULL,
                bytes_scanned INTEGER NOT NULL,
                threats_found INTEGER NOT NULL,
                duration_secs REAL    NOT NULL
            );

            CREATE TABLE IF NOT EXISTS threats (
                id          INTEGER PRIMARY KEY AUTOINCREMENT,
                path        TEXT    NOT NULL,
                virus_name  TEXT    NOT NULL,
                kind        TEXT    NOT NULL,
                severity    TEXT    NOT NULL,
                sha256      TEXT    NOT NULL,
                size        INTEGER NOT NULL,
                detected_at INTEGER NOT NULL,
                scan_id     INTEGER REFERENCES scans(id) ON DELETE SET NULL,
                status      TEXT    NOT NULL DEFAULT 'detected',
                UNIQUE(path, virus_name)
            );

            CREATE TABLE IF NOT EXISTS quarantine (
                id              INTEGER PRIMARY KEY AUTOINCREMENT,
                original_path   TEXT    NOT NULL,
                virus_name      TEXT    NOT NULL,
                sha256          TEXT    NOT NULL,
                size            INTEGER NOT NULL,
                quarantined_at  INTEGER NOT NULL,
                vault_name      TEXT    NOT NULL UNIQUE,
                severity        TEXT    NOT NULL,
                mode            INTEGER NOT NULL DEFAULT 0
            );

            CREATE TABLE IF NOT EXISTS settings (
                key   TEXT PRIMARY KEY,
                value TEXT NOT NULL
            );

            CREATE INDEX IF NOT EXISTS idx_threats_detected ON threats(detected_at DESC);
            CREATE INDEX IF NOT EXISTS idx_quarantine_time ON quarantine(quarantined_at DESC);
            )";

// Changes to the schema after its first version, applied in order to stores that do not have
// them yet (their count is the store's user_version): old stores keep working.
constexpr const char* kMigrations[] = {
    // 1: the user's allow-list. An empty signature allows the file for every rule.
    R"(CREATE TABLE IF NOT EXISTS allow_list (
           id        INTEGER PRIMARY KEY AUTOINCREMENT,
           sha256    TEXT    NOT NULL,
           signature TEXT    NOT NULL DEFAULT '',
           path      TEXT    NOT NULL,
           size      INTEGER NOT NULL,
           added_at  INTEGER NOT NULL,
           UNIQUE(sha256, signature)
       );)",
    // 2: threats inside archives are told apart by their member chain ("" for the file
    // itself); the table is rebuilt because its key changes.
    R"(CREATE TABLE threats_new (
           id          INTEGER PRIMARY KEY AUTOINCREMENT,
           path        TEXT    NOT NULL,
           member      TEXT    NOT NULL DEFAULT '',
           virus_name  TEXT    NOT NULL,
           kind        TEXT    NOT NULL,
           severity    TEXT    NOT NULL,
           sha256      TEXT    NOT NULL,
           size        INTEGER NOT NULL,
           detected_at INTEGER NOT NULL,
           scan_id     INTEGER REFERENCES scans(id) ON DELETE SET NULL,
           status      TEXT    NOT NULL DEFAULT 'detected',
           UNIQUE(path, member, virus_name)
       );
       INSERT INTO threats_new (id, path, virus_name, kind, severity, sha256, size, detected_at,
                                scan_id, status)
           SELECT id, path, virus_name, kind, severity, sha256, size, detected_at, scan_id,
                  status FROM threats;
       DROP TABLE threats;
       ALTER TABLE threats_new RENAME TO threats;
       CREATE INDEX IF NOT EXISTS idx_threats_detected ON threats(detected_at DESC);)",
    // 3: for a threat inside an archive, the digest of the file on disk, so that a threat
    // still unresolved at the next start can be checked against the file as it is now.
    R"(ALTER TABLE threats ADD COLUMN container_sha256 TEXT NOT NULL DEFAULT '';)",
};

constexpr const char* kListAllowed =
    "SELECT id, sha256, signature, path, size, added_at FROM allow_list ORDER BY id";
// On a conflict the first entry keeps its path, size and added_at, and sqlite3_changes then gives
// 0, which add_allowed uses to tell a new entry from a known one.
constexpr const char* kInsertAllowed =
    "INSERT INTO allow_list (sha256, signature, path, size, added_at) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(sha256, signature) DO NOTHING";
constexpr const char* kFindAllowed =
    "SELECT id FROM allow_list WHERE sha256 = ?1 AND signature = ?2";
constexpr const char* kDeleteAllowed = "DELETE FROM allow_list WHERE id = ?1";

// Times are whole seconds, so two scans can share one; the id then puts the later row first.
constexpr const char* kListScans =
    "SELECT id, started_at, scan_type, targets, files_scanned, bytes_scanned, threats_found, "
    "duration_secs\n             FROM scans ORDER BY started_at DESC, id DESC LIMIT ?1";
constexpr const char* kInsertScan =
    "INSERT INTO scans (started_at, scan_type, targets, files_scanned, bytes_scanned, "
    "threats_found, duration_secs)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The numbers tie each value to its place, whatever the order in the text: ?1 is the id in the
// WHERE clause and ?2 to ?5 are the new values.
constexpr const char* kUpdateScan =
    "UPDATE scans SET files_scanned = ?2, bytes_scanned = ?3, threats_found = ?4, "
    "duration_secs = ?5 WHERE id = ?1";
// The conflict target must name the same columns as the table's UNIQUE key, which the second
// migration widened by member; SQLite refuses to prepare the statement otherwise. Since status is
// reset on conflict, a row marked 'quarantined' or 'deleted' counts as unresolved again once the
// threat is found anew.
constexpr const char* kUpsertThreat =
    "INSERT INTO threats (path, virus_name, kind, severity, sha256, size, detected_at, scan_id, "
    "status, member, container_sha256)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'detected', ?9, ?10)\n"
    "             ON CONFLICT(path, member, virus_name) DO UPDATE SET\n"
    "                detected_at = excluded.detected_at, sha256 = excluded.sha256,\n"
    "                size = excluded.size, container_sha256 = excluded.container_sha256,\n"
    "                status = 'detected'";
constexpr const char* kListUnresolved =
    "SELECT path, member, virus_name, kind, severity, sha256, size, container_sha256\n"
    "             FROM threats WHERE status = 'detected'\n"
    "             ORDER BY detected_at DESC, id DESC LIMIT ?1";
constexpr const char* kListQuarantine =
    "SELECT id, original_path, virus_name, sha256, size, quarantined_at, vault_name, severity\n"
    "             FROM quarantine ORDER BY quarantined_at DESC, id DESC";
// vault_name is UNIQUE in the table, so a second row with the same vault name makes the insert
// fail instead of replacing the first.
constexpr const char* kInsertQuarantine =
    "INSERT INTO quarantine (original_path, virus_name, sha256, size, quarantined_at, "
    "vault_name, severity, mode)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// The member chain is not part of the condition: if one archive holds the same virus name in two
// members, both rows change together. The other three status updates work the same way.
constexpr const char* kMarkQuarantined =
    "UPDATE threats SET status = 'quarantined' WHERE path = ?1 AND virus_name = ?2";
constexpr const char* kReadMode = "SELECT mode FROM quarantine WHERE id = ?1";
constexpr const char* kDeleteRow = "DELETE FROM quarantine WHERE id = ?1";
constexpr const char* kMarkRestored =
    "UPDATE threats SET status = 'restored' WHERE path = ?1 AND virus_name = ?2";
constexpr const char* kMarkDetected =
    "UPDATE threats SET status = 'detected' WHERE path = ?1 AND virus_name = ?2";
constexpr const char* kMarkDeleted =
    "UPDATE threats SET status = 'deleted' WHERE path = ?1 AND virus_name = ?2";
constexpr const char* kClearQuarantine = "DELETE FROM quarantine";

// Without a connection, as when opening could not even allocate one, the text comes from the
// result code alone. With one, the message is that of the latest call on it, so take the error
// before making another call there.
Error sqlite_error(sqlite3* db, int rc) {
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error{fmt::format("{} (sqlite error {})", text, db ? sqlite3_extended_errcode(db) : rc),
                 {}};
}

// A statement borrowed from the cache: bound, stepped, then reset for its next use.
class Bound {
  public:
    Bound(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    // An unreset SELECT would keep its read transaction open after the caller is done. Resetting
    // alone keeps the bound values, so they are cleared as well; the next user of the cached
    // statement then starts with NULL in each parameter, not with old data.
    ~Bound() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

    // Parameters count from 1, while the column readers below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes at once, so the caller's string may go away before the statement is
    // stepped.
    Bound& text(int i, std::string_view v) {
        check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Bound& integer(int i, int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    // Unsigned values beyond the signed range make the statement fail.
    Bound& unsigned_integer(int i, uint64_t v) {
        // SQLite integers are signed 64-bit: 9223372036854775807 still fits, but one more would
        // wrap to a negative number, which column_count would refuse when the row is read back.
        if (v > static_cast<uint64_t>(INT64_MAX)) {
            if (!error_) error_ = Error{fmt::format("value {} is out of range for SQLite", v), {}};
            return *this;
        }
        return integer(i, static_cast<int64_t>(v));
    }
    Bound& real(int i, double v) {
        check(sqlite3_bind_double(s_, i, v));
        return *this;
    }

    // Runs a statement that returns no rows.
    Status run() {
        // Bind calls can be chained without checks because a failure is kept until here; the
        // statement is then not stepped at all, so no row is written with a value left out.
        if (error_) return unexpected(*error_);
        const int rc = sqlite3_step(s_);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return unexpected(sqlite_error(db_, rc));
        return {};
    }
    // Steps to the next row: true for a row, false at the end.
    Result<bool> next() {
        if (error_) return unexpected(*error_);
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return unexpected(sqlite_error(db_, rc));
    }
    int64_t column_int(int c) const { return sqlite3_column_int64(s_, c); }
    double column_real(int c) const { return sqlite3_column_double(s_, c); }
    std::string column_text(int c) const {
        // The text is fetched before its length, because sqlite3_column_text may convert the value
        // and the byte count must be that of the converted form. SQL NULL gives a null pointer and
        // so an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
    }
    // Ask for the type before reading the column as text or a number; after a conversion SQLite no
    // longer defines the answer.
    int column_type(int c) const { return sqlite3_column_type(s_, c); }
    // A count stored as a signed integer; negative values are read errors.
    Result<uint64_t> column_count(int c, const char* name) const {
        // Casting a negative value straight to unsigned would turn -1 into 18446744073709551615,
        // so it is reported with the column's name instead.
        const int64_t v = column_int(c);
        if (v < 0)
            return unexpected(Error{fmt::format("negative value {} in column {}", v, name), {}});
        return static_cast<uint64_t>(v);
    }

  private:
    void check(int rc) {
        // The first failure is kept, since later ones in the same chain would hide the cause.
        if (rc != SQLITE_OK && !error_) error_ = sqlite_error(db_, rc);
    }
    sqlite3* db_;
    // Borrowed: the store's cache owns the statement and finalizes it, so a Bound must end before
    // the store closes.
    sqlite3_stmt* s_;
    std::optional<Error> error_;
};

// Brings the schema up to date: each missing migration in one write transaction, the version
// read again inside it (another process may have just applied it). Fails with SQLite's error.
Status migrate(sqlite3* db) {
    // Gives -1 when the version cannot be read. The statement is finalized on each path, as one
    // left open would later keep sqlite3_close from closing the connection; finalizing null does
    // nothing.
    auto version = [&]() -> int64_t {
        sqlite3_stmt* s = nullptr;
        int64_t v = -1;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return v;
    };
    constexpr auto kLatest = static_cast<int64_t>(std::size(kMigrations));
    // A store that is up to date leaves here without taking the write lock. One with a higher
    // version number than this list has entries is accepted as it is.
    if (version() >= kLatest) return {};
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return unexpected(sqlite_error(db, sqlite3_errcode(db)));
    // This second read decides where to start, because the write lock now keeps other processes
    // from changing the version. If one of them finished the work first, the loop has nothing to
    // do and the commit is empty.
    const int64_t from = version();
    if (from < 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return unexpected(sqlite_error(db, sqlite3_errcode(db)));
    }
    // The version is the index of the next entry to apply. With three entries, a store at version
    // 1 runs indexes 1 and 2 and is set to 2, then 3; a new database starts at 0 and runs all
    // three. New entries must therefore go at the end, as moving one would make existing stores
    // skip or repeat a change.
    for (int64_t i = from; i < kLatest; ++i) {
        // Setting user_version is part of the transaction, so a rollback undoes the number along
        // with the tables and the two cannot disagree.
        const std::string sql = fmt::format("{}\nPRAGMA user_version = {};",
                                            kMigrations[static_cast<size_t>(i)], i + 1);
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Taken before the rollback, which would replace the connection's error with its own
            // result.
            Error e = sqlite_error(db, sqlite3_errcode(db));
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return unexpected(std::move(e));
        }
    }
    // A failed commit can leave the transaction open, with its write lock held, hence the rollback
    // that follows.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Error e = sqlite_error(db, sqlite3_errcode(db));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return unexpected(std::move(e));
    }
    return {};
}

// Every row of a bound statement read by `read` (which gives a row's value or an error) into a
// list; the first error ends it.
template <class T, class Read>
Result<std::vector<T>> read_rows(Bound& b, Read&& read) {
    std::vector<T> out;
    while (true) {
        // `read` looks at the row `b` currently stands on, so it has to use the same Bound and
        // copy out what it needs before the next step.
        auto row = b.next();
        if (!row) return unexpected(row.error());
        if (!*row) return out;
        Result<T> value = read();
        // One unreadable row fails the whole list; the rows read so far are dropped, not returned
        // as a partial result.
        if (!value) return unexpected(value.error());
        out.push_back(std::move(*value));
    }
}

// Finds the kind by comparing with the text stored_name gives for each one, so writing and reading
// share one spelling. A kind missing from this list, or an unknown text, reads back as Pattern; a
// new kind must be added here too.
DetectionKind kind_from_text(std::string_view s) {
    for (const DetectionKind k :
         {DetectionKind::HashMatch, DetectionKind::SectionHash, DetectionKind::Pattern,
          DetectionKind::Logical, DetectionKind::NameRule, DetectionKind::Fuzzy,
          DetectionKind::Heuristic})
        if (stored_name(k) == s) return k;
    return DetectionKind::Pattern;
}

// The spellings must match what stored_name gives for a Severity when a row is written. Any other
// text reads as Informational, the lowest case here, and is not an error.
Severity severity_from_text(std::string_view s) {
    if (s == "Malicious") return Severity::Malicious;
    if (s == "Suspicious") return Severity::Suspicious;
    return Severity::Informational;
}

}  // namespace

// One prepared statement with its SQL text. The header only declares this type, so the members
// that destroy or move the cache vector are defined here, where it is complete.
struct Store::Cached {
    // Not copied, so the text must outlive the entry; the constants above do.
    const char* sql;
    sqlite3_stmt* stmt;
    // The value of clock_ at the latest use; the smallest one is evicted first.
    uint64_t last_used;
};

int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
    // The cast cuts off the fraction: 1.9 s gives 1.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Takes ownership of an open connection whose schema is already up to date; close() ends it.
Store::Store(sqlite3* db, DataDir dir) : db_(db), dir_(std::move(dir)) {}

// The source gives up its connection and its statements together, so its destructor has nothing
// left to finalize or close.
Store::Store(Store&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      dir_(std::move(o.dir_)),
      cache_(std::move(o.cache_)),
      clock_(o.clock_) {}

Store& Store::operator=(Store&& o) noexcept {
    if (this != &o) {
        // The old statements belong to the old connection, so both must go before the new ones are
        // taken over.
        close();
        db_ = std::exchange(o.db_, nullptr);
        dir_ = std::move(o.dir_);
        cache_ = std::move(o.cache_);
        clock_ = o.clock_;
    }
    return *this;
}

Store::~Store() {
    close();
}

void Store::close() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // statements, and it would leak.
    for (const auto& c : cache_)
        sqlite3_finalize(c.stmt);
    cache_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

size_t Store::cached_statements() const {
    return cache_.size();
}

Error Store::last_error() const {
    return sqlite_error(db_, sqlite3_errcode(db_));
}

// Returns the cached statement for this SQL or prepares and caches a new one. The cache stays the
// owner, so the caller must not finalize the result. It comes back without bindings because each
// earlier user's Bound cleared them.
Result<sqlite3_stmt*> Store::prepare(const char* sql) {
    ++clock_;
    for (auto& c : cache_) {
        // The pointer comparison settles the usual case cheaply; the text comparison still finds
        // the entry when equal SQL sits at another address.
        if (c.sql == sql || std::strcmp(c.sql, sql) == 0) {
            c.last_used = clock_;
            return c.stmt;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    // Prepared before anything is evicted, so bad SQL or a database error leaves the cache as it
    // was.
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return unexpected(last_error());
    }
    // Makes room by dropping the least recently used entry. If sixteen statements were each used
    // once, at clock 1 to 16, a seventeenth arrives at clock 17 and replaces the one marked 1.
    if (cache_.size() == kCacheCapacity) {
        auto oldest = std::min_element(
            cache_.begin(), cache_.end(),
            [](const Cached& a, const Cached& b) { return a.last_used < b.last_used; });
        sqlite3_finalize(oldest->stmt);
        cache_.erase(oldest);
    }
    cache_.push_back({sql, stmt, clock_});
    return stmt;
}

Result<Store> open_store(const DataDir& dir) {
    const std::string& path = dir.database.native();
    const std::string shown = "opening database " + display_path(dir.database);
    // The calls below take a C string and would stop at the NUL, opening a different, shorter
    // path.
    if (path.find('\0') != std::string::npos) {
        return unexpected(wrap(shown, Error{"path contains a NUL byte", {}}));
    }
    // What was found where is the user's own business: the file (and the journals SQLite makes
    // beside it with its mode) is readable by its owner only, also when an earlier version
    // created it readable by all.
    // Never through a descriptor of this process's own on an existing file: closing any
    // descriptor of a file drops every POSIX lock the process holds on it, and another store
    // open in this process keeps SQLite's locks there (without them another program takes the
    // database for unused, and what this process writes next goes to a journal it removed).
    {
        // lstat does not follow a symbolic link, so a link is not taken for a regular file and no
        // mode is changed through it. The zeroed struct makes any other lstat failure fall through
        // both branches.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            // O_EXCL keeps to the rule above: the open succeeds only if it creates the file, so no
            // descriptor of an existing database is made. If another process creates it first,
            // this open fails without a report and SQLite opens that file next.
            UniqueFd fd(
                open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        } else if (S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                   (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            (void)chmod(path.c_str(), st.st_mode & S_IRWXU);
        }
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, which is why a Store may be used
    // by just one thread at a time.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        Error cause = sqlite_error(db, rc);
        // SQLite usually hands out a connection even when opening fails, so it has to be closed
        // here; closing null does nothing.
        sqlite3_close(db);
        return unexpected(wrap(shown, std::move(cause)));
    }
    // Set before the schema script and the migrations, which may already have to wait for another
    // process holding a lock.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is copied into the error before it is freed, and the error code is read
        // while the connection is still open.
        Error e{fmt::format("{} (sqlite error {})", message ? message : "schema failed",
                            sqlite3_extended_errcode(db)),
                {}};
        sqlite3_free(message);
        sqlite3_close(db);
        return unexpected(std::move(e));
    }
    // Runs after the schema script because the second migration copies from the threats table,
    // which a new database gets from that script. No Store exists yet, so a failure closes the
    // connection by hand.
    if (auto migrated = migrate(db); !migrated) {
        sqlite3_close(db);
        return unexpected(migrated.error());
    }
    return Store(db, dir);
}

Result<std::vector<ScanRecord>> Store::list_scans() {
    auto s = prepare(kListScans);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, 50);
    return read_rows<ScanRecord>(b, [&]() -> Result<ScanRecord> {
        ScanRecord r;
        r.id = b.column_int(0);
        r.started_at = WallTime(std::chrono::seconds(b.column_int(1)));
        r.scan_type = b.column_text(2);
        r.targets = b.column_text(3);
        // The counts are checked before use, so a negative one in any of the 50 rows fails the
        // whole call.
        auto files = b.column_count(4, "files_scanned");
        auto bytes = b.column_count(5, "bytes_scanned");
        auto threats = b.column_count(6, "threats_found");
        if (!files) return unexpected(files.error());
        if (!bytes) return unexpected(bytes.error());
        if (!threats) return unexpected(threats.error());
        r.files_scanned = *files;
        r.bytes_scanned = *bytes;
        r.threats_found = *threats;
        r.duration_secs = b.column_real(7);
        return r;
    });
}

Result<int64_t> Store::insert_scan(const ScanRecord& scan) {
    auto s = prepare(kInsertScan);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, scan.started_at.time_since_epoch().count());
    b.text(2, scan.scan_type).text(3, scan.targets);
    b.unsigned_integer(4, scan.files_scanned).unsigned_integer(5, scan.bytes_scanned);
    b.unsigned_integer(6, scan.threats_found).real(7, scan.duration_secs);
    if (auto r = b.run(); !r) return unexpected(r.error());
    // SQLite keeps this id per connection, so inserts by other processes do not affect it; another
    // insert through this store would, so it is read right after the run.
    return sqlite3_last_insert_rowid(db_);
}

// An id without a row changes nothing and still succeeds, because SQLite counts an update of no
// rows as done.
Status Store::update_scan(const ScanRecord& scan) {
    auto s = prepare(kUpdateScan);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, scan.id);
    b.unsigned_integer(2, scan.files_scanned).unsigned_integer(3, scan.bytes_scanned);
    b.unsigned_integer(4, scan.threats_found).real(5, scan.duration_secs);
    return b.run();
}

Status Store::upsert_threat(const Detection& d, int64_t detected_at, int64_t scan_id) {
    auto s = prepare(kUpsertThreat);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    // The mark_ methods compare the path as text, so they find this row only when given the same
    // display form.
    const std::string path = display_path(d.path);
    b.text(1, path).text(2, d.virus_name).text(3, stored_name(d.kind));
    b.text(4, stored_name(d.severity)).text(5, d.sha256).unsigned_integer(6, d.size);
    b.integer(7, detected_at).integer(8, scan_id);
    std::string member;
    // Members "a.zip" and "b.exe" become "a.zip//b.exe"; a detection in the file itself has no
    // members and stores an empty chain.
    for (size_t i = 0; i < d.members.size(); ++i)
        member += (i ? "//" : "") + lossy_utf8(d.members[i]);
    b.text(9, member).text(10, d.container_sha256);
    return b.run();
}

Result<std::vector<Detection>> Store::list_unresolved_threats(size_t limit) {
    auto s = prepare(kListUnresolved);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, static_cast<int64_t>(limit));
    return read_rows<Detection>(b, [&]() -> Result<Detection> {
        Detection d;
        d.path = b.column_text(0);
        // Kept in a named string because the view in the loop points into it.
        const std::string chain_text = b.column_text(1);
        for (std::string_view chain = chain_text; !chain.empty();) {
            // For "a.zip//b.exe" the first cut is 5 and 7 characters are removed, leaving "b.exe".
            // There find returns npos, which min turns into the length 5, and the second min stops
            // the removal at the end, so the loop finishes with two members.
            const size_t cut = std::min(chain.find("//"), chain.size());
            d.members.emplace_back(chain.substr(0, cut));
            chain.remove_prefix(std::min(cut + 2, chain.size()));
        }
        d.virus_name = b.column_text(2);
        d.kind = kind_from_text(b.column_text(3));
        d.severity = severity_from_text(b.column_text(4));
        d.sha256 = b.column_text(5);
        auto size = b.column_count(6, "size");
        if (!size) return unexpected(size.error());
        d.size = *size;
        d.container_sha256 = b.column_text(7);
        return d;
    });
}

Result<std::vector<QuarantineEntry>> Store::list_quarantine() {
    auto s = prepare(kListQuarantine);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    // The stored mode is not among the columns; read_quarantine_mode fetches it for a single
    // entry.
    return read_rows<QuarantineEntry>(b, [&]() -> Result<QuarantineEntry> {
        QuarantineEntry e;
        e.id = b.column_int(0);
        e.original_path = b.column_text(1);
        e.virus_name = b.column_text(2);
        e.sha256 = b.column_text(3);
        auto size = b.column_count(4, "size");
        if (!size) return unexpected(size.error());
        e.size = *size;
        e.quarantined_at = WallTime(std::chrono::seconds(b.column_int(5)));
        e.vault_name = b.column_text(6);
        e.severity = severity_from_text(b.column_text(7));
        return e;
    });
}

Result<int64_t> Store::insert_quarantine(const QuarantineEntry& e, uint32_t mode) {
    auto s = prepare(kInsertQuarantine);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.text(1, e.original_path).text(2, e.virus_name).text(3, e.sha256);
    b.unsigned_integer(4, e.size).integer(5, e.quarantined_at.time_since_epoch().count());
    b.text(6, e.vault_name).text(7, stored_name(e.severity));
    // A 32-bit mode word fits the signed 64-bit column without a range check.
    b.integer(8, mode);
    if (auto r = b.run(); !r) return unexpected(r.error());
    return sqlite3_last_insert_rowid(db_);
}

// Shared by the four status updates; the SQL must take the path as ?1 and the virus name as ?2.
// Success means the statement ran, not that a row matched.
Status Store::run_pair(const char* sql, std::string_view a, std::string_view b2) {
    auto s = prepare(sql);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.text(1, a).text(2, b2);
    return b.run();
}

// Makes the threat show up in list_unresolved_threats again, as when it was first recorded.
Status Store::mark_detected(std::string_view path, std::string_view name) {
    return run_pair(kMarkDetected, path, name);
}

// This and the next two take the threat out of list_unresolved_threats, until mark_detected or a
// new upsert_threat sets the status back.
Status Store::mark_quarantined(std::string_view path, std::string_view name) {
    return run_pair(kMarkQuarantined, path, name);
}
Status Store::mark_restored(std::string_view path, std::string_view name) {
    return run_pair(kMarkRestored, path, name);
}
Status Store::mark_deleted(std::string_view path, std::string_view name) {
    return run_pair(kMarkDeleted, path, name);
}

Result<std::optional<uint32_t>> Store::read_quarantine_mode(int64_t id) {
    auto s = prepare(kReadMode);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, id);
    auto row = b.next();
    if (!row) return unexpected(row.error());
    // The type is checked first because SQLite would otherwise convert: NULL, or text that is not
    // a number, would read as mode 0.
    if (!*row || b.column_type(0) != SQLITE_INTEGER) return std::optional<uint32_t>();
    const int64_t v = b.column_int(0);
    // 4294967295 is the largest value accepted; 4294967296 would be cut to 0 by the cast.
    if (v < 0 || v > UINT32_MAX) return std::optional<uint32_t>();
    return std::optional<uint32_t>(static_cast<uint32_t>(v));
}

// Touches the quarantine table alone: the threat's status stays as it is, and an id without a row
// still succeeds.
Status Store::delete_quarantine_row(int64_t id) {
    auto s = prepare(kDeleteRow);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, id);
    return b.run();
}

// Store calls made until commit or rollback belong to this transaction, as they use the same
// connection. It cannot be nested: SQLite refuses a BEGIN inside an open transaction.
Status Store::begin_immediate() {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return unexpected(last_error());
    return {};
}

// After a failure the transaction may still be open and hold the write lock; rollback ends it.
Status Store::commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return unexpected(last_error());
    return {};
}

void Store::rollback() {
    // Autocommit is off only while a transaction is open. SQLite ends one by itself after some
    // errors, and a ROLLBACK would then fail, so it is safe to call this after any failure.
    if (!sqlite3_get_autocommit(db_))
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<std::vector<AllowEntry>> Store::list_allowed() {
    auto s = prepare(kListAllowed);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    return read_rows<AllowEntry>(b, [&]() -> Result<AllowEntry> {
        // Read ahead of the others because it can fail, and the initializer below has no way to
        // return an error.
        auto size = b.column_count(4, "size");
        if (!size) return unexpected(size.error());
        return AllowEntry{.id = b.column_int(0),
                          .sha256 = b.column_text(1),
                          .signature = b.column_text(2),
                          .path = b.column_text(3),
                          .size = *size,
                          .added_at = WallTime(std::chrono::seconds(b.column_int(5)))};
    });
}

// Both values must match exactly. An entry with an empty signature is not found when asking for a
// particular rule, so a caller that wants to cover both has to look up each.
Result<std::optional<int64_t>> Store::find_allowed(std::string_view sha256,
                                                   std::string_view signature) {
    auto f = prepare(kFindAllowed);
    if (!f) return unexpected(f.error());
    Bound b(db_, *f);
    b.text(1, sha256).text(2, signature);
    auto row = b.next();
    if (!row) return unexpected(row.error());
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(b.column_int(0));
}

Result<std::pair<int64_t, bool>> Store::add_allowed(const AllowEntry& entry) {
    // Looked up first: an insert that meets the same entry would still use up an id.
    auto known = find_allowed(entry.sha256, entry.signature);
    if (!known) return unexpected(known.error());
    if (*known) return std::pair{**known, false};
    auto s = prepare(kInsertAllowed);
    if (!s) return unexpected(s.error());
    {
        // The block ends the Bound, and so resets the insert, before find_allowed prepares and
        // steps another statement.
        Bound b(db_, *s);
        b.text(1, entry.sha256).text(2, entry.signature).text(3, entry.path);
        b.unsigned_integer(4, entry.size).integer(5, entry.added_at.time_since_epoch().count());
        if (auto r = b.run(); !r) return unexpected(r.error());
    }
    // 0 means another process added the same entry between the lookup and the insert; the caller
    // then gets that entry's id and false.
    const bool added = sqlite3_changes(db_) > 0;
    // The id is looked up again, not taken from sqlite3_last_insert_rowid, which after a skipped
    // insert would still give the id of some earlier row.
    known = find_allowed(entry.sha256, entry.signature);
    if (!known) return unexpected(known.error());
    // Removed again by another process in between: it is not on the list now.
    if (!*known) return unexpected(Error{"the allow-list entry was removed meanwhile", {}});
    return std::pair{**known, added};
}

Result<bool> Store::remove_allowed(int64_t id) {
    auto s = prepare(kDeleteAllowed);
    if (!s) return unexpected(s.error());
    Bound b(db_, *s);
    b.integer(1, id);
    if (auto r = b.run(); !r) return unexpected(r.error());
    // The statement succeeds with or without a match, so the number of deleted rows tells whether
    // the entry existed.
    return sqlite3_changes(db_) > 0;
}

Status Store::clear_quarantine() {
    auto s = prepare(kClearQuarantine);
    if (!s) return unexpected(s.error());
    // The temporary Bound lives until run has returned, then resets the statement for the cache.
    // Threat rows keep their status.
    return Bound(db_, *s).run();
}

}  // namespace halvorne
