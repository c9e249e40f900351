// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The record store: one SQLite database of scans, threats and quarantine entries, with a
// small cache of prepared statements. One handle is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "engine/detection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace halvorne {

using WallTime = std::chrono::sys_seconds;

struct ScanRecord {
    int64_t id = 0;
    WallTime started_at{};
    std::string scan_type;
    std::string targets;
    uint64_t files_scanned = 0;
    uint64_t bytes_scanned = 0;
    uint64_t threats_found = 0;
    double duration_secs = 0;
    bool operator==(const ScanRecord&) const = default;
};

struct QuarantineEntry {
    int64_t id = 0;
    std::string original_path;
    std::string virus_name;
    std::string sha256;
    std::string vault_name;
    WallTime quarantined_at{};
    uint64_t size = 0;
    Severity severity = Severity::Informational;
    bool operator==(const QuarantineEntry&) const = default;
};

// One entry of the user's allow-list: the file with this content (by SHA-256) is not reported,
// for any rule when `signature` is empty, else for that rule only.
struct AllowEntry {
    int64_t id = 0;
    std::string sha256;     // lower-case hex
    std::string signature;  // empty: every rule
    std::string path;       // the file it was added for, as lossy text (shown to people)
    uint64_t size = 0;
    WallTime added_at{};
    bool operator==(const AllowEntry&) const = default;
};

// Whole seconds since the epoch of `t` (0 before the epoch).
int64_t epoch_seconds(std::chrono::system_clock::time_point t);
// The same as a stored time.
inline WallTime wall_seconds(std::chrono::system_clock::time_point t) {
    return WallTime(std::chrono::seconds(epoch_seconds(t)));
}

class Store {
  public:
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    const DataDir& data_dir() const { return dir_; }

    // The 50 newest scans (by time, then id), newest first.
    Result<std::vector<ScanRecord>> list_scans();
    // Adds a scan row from every field but `id`; the new row's id.
    Result<int64_t> insert_scan(const ScanRecord& scan);
    // Sets the counters and duration of the scan row `scan.id` (a scan that runs for long, as
    // real-time protection's, updated as it goes). Fails with SQLite's error.
    Status update_scan(const ScanRecord& scan);
    // Adds a threat row for the detection (its path and member chain as lossy text, the chain's
    // names joined by "//"), or for a known (path, member chain, name) renews detected_at and
    // the content it was found in (digests and size), keeps the first scan's kind, severity
    // and scan, and resets the status to 'detected'.
    Status upsert_threat(const Detection& detection, int64_t detected_at, int64_t scan_id);
    // The threats still in status 'detected' (neither quarantined, restored nor deleted), newest
    // first, at most `limit`, as detections (no offset or rule detail; the member chain split
    // at "//").
    Result<std::vector<Detection>> list_unresolved_threats(size_t limit = 1000);
    // Every quarantine entry, newest first.
    Result<std::vector<QuarantineEntry>> list_quarantine();
    // Adds a quarantine row from every field of `entry` but `id`, with the file's mode word;
    // the new row's id.
    Result<int64_t> insert_quarantine(const QuarantineEntry& entry, uint32_t mode);
    Status mark_detected(std::string_view path, std::string_view virus_name);
    Status mark_quarantined(std::string_view path, std::string_view virus_name);
    Status mark_restored(std::string_view path, std::string_view virus_name);
    Status mark_deleted(std::string_view path, std::string_view virus_name);
    // The stored mode word of an entry; empty when there is no row or it is not a u32.
    Result<std::optional<uint32_t>> read_quarantine_mode(int64_t id);
    Status delete_quarantine_row(int64_t id);
    Status clear_quarantine();

    // The allow-list, oldest entry first.
    Result<std::vector<AllowEntry>> list_allowed();
    // Adds `entry` (all but its id) unless the same content and signature are listed already;
    // the entry's id, and whether it is new.
    Result<std::pair<int64_t, bool>> add_allowed(const AllowEntry& entry);
    // Removes the entry `id`; false when there is none.
    Result<bool> remove_allowed(int64_t id);
    // The id of the entry for this content and signature, if listed.
    Result<std::optional<int64_t>> find_allowed(std::string_view sha256,
                                                std::string_view signature);

    // Starts a write transaction at once (BEGIN IMMEDIATE), waiting at most the busy timeout for
    // another writer; until commit or rollback nothing else writes the database. Fails with
    // SQLite's error (the database is locked, or cannot be written).
    Status begin_immediate();
    // Ends the transaction, keeping its changes. Fails with SQLite's error.
    Status commit();
    // Ends the open transaction, if any, dropping its changes.
    void rollback();

    // Statements currently prepared (at most 16).
    size_t cached_statements() const;

  private:
    friend Result<Store> open_store(const DataDir& dir);
    struct Cached;
    Store(sqlite3* db, DataDir dir);
    Result<sqlite3_stmt*> prepare(const char* sql);
    Status run_pair(const char* sql, std::string_view a, std::string_view b);
    Error last_error() const;
    void close();

    sqlite3* db_ = nullptr;
    DataDir dir_;
    std::vector<Cached> cache_;
    uint64_t clock_ = 0;
};

// Opens (creating if missing) the database of `dir` with a 5000 ms busy timeout, runs the
// schema script and brings an older store's schema up to date. Fails with "opening database {}"
// over SQLite's error, or with SQLite's error alone when the schema script fails.
Result<Store> open_store(const DataDir& dir);

}  // namespace halvorne
