// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Real-time protection: the mounts holding the watched folders are marked with fanotify, and
// every file closed after writing under them is scanned as `halvorne scan` would (archives
// included). With blocking on, opening or executing a file whose content is detected is
// refused (EPERM to the opener), decided from a cache of verdicts keyed by the file's device,
// inode, size and times, scanning on a miss. The guard never hangs or denies the system
// because it is unwell: every permission question is answered within a bounded time, and
// "allow" is the answer to anything it cannot decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/detection.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne::guard {

struct GuardSettings {
    std::vector<std::filesystem::path> paths;  // absolute; only what lies under them is looked at
    bool block = false;                        // answer open and exec permission events
    std::filesystem::path data_root;           // never looked at
    std::filesystem::path signature_dir;       // new databases there are loaded
    size_t queue_bound = 1024;                 // files held open waiting for a scan
    std::chrono::milliseconds verdict_deadline{2000};  // an open waits at most this long
    std::chrono::milliseconds progress_every{2000};
};

// The signatures with the options scans use.
struct GuardRules {
    SignatureSetHandle set;
    ScanOptions options;
};

struct GuardCounters {
    uint64_t files_scanned = 0;
    uint64_t bytes_scanned = 0;
    uint64_t detections = 0;
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    uint64_t denied = 0;
    uint64_t deferred = 0;          // queued by name, the queue of open files being full
    uint64_t allowed_unwell = 0;    // permission answered "allow" for want of a verdict in time
    uint64_t kernel_overflows = 0;  // events the kernel's own queue dropped
};

struct GuardHooks {
    // Loads the rules, at start and when the signatures change (SIGHUP, new databases).
    std::function<Result<GuardRules>()> load;
    // Told of every detection (from a scanning thread; one call at a time).
    std::function<void(const Detection&)> on_detection;
    // Told the counters every progress_every, once as soon as it watches, and last at the stop.
    std::function<void(const GuardCounters&, bool ready, bool stopped)> on_progress;
};

// The key of a verdict: what must be unchanged for an earlier scan's result to hold.
struct FileKey {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

// Whether `path` lies under `root` (or is it), or under one of `roots`: a test on the text,
// component by component, without allocating (it runs for every event).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);
bool lies_under(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// Watches until SIGTERM or SIGINT (SIGHUP reloads the rules). Fails when the rules cannot be
// loaded or fanotify cannot be set up ("real-time protection needs root" when not allowed).
Status run_guard(const GuardSettings& settings, GuardHooks hooks);

}  // namespace halvorne::guard
