// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What a scan is asked to do: its target, its options, and the counters it shares while running.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/archive.hpp"

namespace halvorne {

enum class ScanKind { Quick, Full, Custom, SingleFile };

// "Quick scan", "Full scan", "Custom scan", "Single file".
std::string_view display_name(ScanKind kind);

struct ScanTarget {
    ScanKind kind = ScanKind::Quick;
    std::vector<std::filesystem::path> paths;  // Full and Custom: any number; SingleFile: one
};

// The user's allow-list as a scan consults it: files by the SHA-256 of their content, each
// allowed for every rule or for the rules named.
class AllowList {
  public:
    // Allows the file whose SHA-256 text (lower-case hex) is `sha256` for the rule `signature`,
    // or for every rule when `signature` is empty.
    void add(std::string sha256, std::string signature);
    // True when the file with this SHA-256 text may carry a detection by `signature`.
    bool allows(std::string_view sha256, std::string_view signature) const;
    bool empty() const { return entries_.empty(); }

  private:
    std::unordered_map<std::string, std::vector<std::string>> entries_;
};

class PathFilter;

struct ScanOptions {
    std::vector<std::string> excluded_paths;
    // The user's exclusions (folders and files by pattern) and allow-list; null: none.
    std::shared_ptr<const PathFilter> user_exclusions;
    std::shared_ptr<const AllowList> allow_list;
    uint64_t max_file_size = 536870912;
    uint64_t max_depth = 0;  // 0: no limit
    bool file_hashes = true;
    bool section_hashes = true;
    bool byte_patterns = true;
    bool logical_rules = true;
    bool name_rules = true;
    bool follow_symlinks = false;
    bool archives = true;  // members of archives and compressed files too
    ArchiveLimits archive_limits;
};

// The defaults, including the twelve excluded directories.
ScanOptions default_scan_options();

// The totals of one scan.
struct ScanStats {
    uint64_t files_scanned = 0;
    uint64_t bytes_scanned = 0;
    uint64_t threats_found = 0;
    double elapsed_secs = 0;
    uint64_t errors = 0;
    // Detections not reported because an allow-list or the databases' corrections rule them
    // out.
    uint64_t allowed = 0;
    bool operator==(const ScanStats&) const = default;
};

// Why a file or folder was not inspected whole.
enum class SkipReason : uint8_t {
    CannotList,  // a folder (or a location) that cannot be listed, or is not a file or folder
    CannotRead,  // a file that cannot be opened or read; also a failure inside its inspection
    TooLarge,    // a file over the size limit
    Vanished,    // a file removed between the walk and its inspection
    Changed,     // a file that shrank while it was read
    NotRegular,  // a file replaced by something that is not a regular file after the walk
    ArchiveIncomplete,  // an archive scanned in part: a limit, an encrypted member, damage
};

// One item a scan could not inspect whole. Every one also counts in ScanProgress::errors.
struct SkippedItem {
    std::filesystem::path path;
    SkipReason reason = SkipReason::CannotRead;
    std::string detail;  // the OS error, or the size limit as text for TooLarge
    bool operator==(const SkippedItem&) const = default;
};

// The warning for a skipped item: "cannot scan {path}: {detail}" (CannotList),
// "cannot read {path}: {detail}" (CannotRead), "skipped {path}: larger than {detail}"
// (TooLarge), "skipped {path}: it vanished before it was read", "skipped {path}: it changed
// while it was read", "skipped {path}: not a regular file", "{path}: {detail}"
// (ArchiveIncomplete). The path made printable.
std::string skipped_text(const SkippedItem& item);

// The size limit as a warning names it: "512 MiB" for whole mebibytes, else "{} bytes".
std::string size_limit_text(uint64_t limit);

// Counters of one running scan, shared by the walk, the workers and whoever shows progress.
// Every access is relaxed: the values are statistics, not synchronisation.
struct ScanProgress {
    std::atomic<uint64_t> files_scanned{0};
    std::atomic<uint64_t> bytes_scanned{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> allowed{0};
    std::atomic<bool> cancelled{false};
    // The file a worker started on last, for showing where the scan is; null before the first.
    // It points into the scan's own list of files: read it through current_folder(), and call
    // forget_current() before that list goes.
    std::atomic<const std::filesystem::path*> current{nullptr};

    void add_file(uint64_t size) {
        files_scanned.fetch_add(1, std::memory_order_relaxed);
        bytes_scanned.fetch_add(size, std::memory_order_relaxed);
    }
    void add_error() { errors.fetch_add(1, std::memory_order_relaxed); }
    // Called for every file with what it had allowed, mostly none: a shared counter is only
    // written when there is something to add.
    void add_allowed(uint64_t n) {
        if (n != 0) allowed.fetch_add(n, std::memory_order_relaxed);
    }
    // The folder of `current`, empty before the first file.
    std::filesystem::path current_folder() const {
        std::lock_guard lock(current_mutex_);
        const std::filesystem::path* p = current.load(std::memory_order_acquire);
        return p ? p->parent_path() : std::filesystem::path();
    }
    // Drops `current`, waiting for a reader that is copying it.
    void forget_current() {
        std::lock_guard lock(current_mutex_);
        current.store(nullptr, std::memory_order_release);
    }
    bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
    void cancel() { cancelled.store(true, std::memory_order_relaxed); }

  private:
    mutable std::mutex current_mutex_;
};

}  // namespace halvorne
