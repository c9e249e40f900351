// What a scan is asked to do: its target, its options, and the counters it shares while running.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvorne {

enum class ScanKind { Quick, Full, Custom, SingleFile };

// "Quick scan", "Full scan", "Custom scan", "Single file".
std::string_view display_name(ScanKind kind);

struct ScanTarget {
    ScanKind kind = ScanKind::Quick;
    std::vector<std::filesystem::path> paths;  // Full and Custom: any number; SingleFile: one
};

struct ScanOptions {
    std::vector<std::string> excluded_paths;
    uint64_t max_file_size = 536870912;
    uint64_t max_depth = 0;  // 0: no limit
    bool file_hashes = true;
    bool section_hashes = true;
    bool byte_patterns = true;
    bool logical_rules = true;
    bool name_rules = true;
    bool follow_symlinks = false;
};

// The defaults, including the twelve excluded directories.
ScanOptions default_scan_options();

// Counters of one running scan, shared by the walk, the workers and whoever shows progress.
// Every access is relaxed: the values are statistics, not synchronisation.
struct ScanProgress {
    std::atomic<uint64_t> files_scanned{0};
    std::atomic<uint64_t> bytes_scanned{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> cancelled{false};

    void add_file(uint64_t size) {
        files_scanned.fetch_add(1, std::memory_order_relaxed);
        bytes_scanned.fetch_add(size, std::memory_order_relaxed);
    }
    void add_error() { errors.fetch_add(1, std::memory_order_relaxed); }
    bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
    void cancel() { cancelled.store(true, std::memory_order_relaxed); }
};

}  // namespace halvorne
