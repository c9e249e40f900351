// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What a running guard (real-time protection) says of itself, in `guard-status` in the data
// directory: written whole (a new file renamed over the old) every few seconds as a heartbeat,
// read by `halvorne guard --status` and the window. Plain "key value" lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace halvorne {

struct GuardStatus {
    pid_t pid = 0;
    int64_t started_at = 0;  // seconds since the epoch
    int64_t heartbeat = 0;   // the last write
    bool block = false;
    bool stopped = false;  // a clean stop's last word
    std::string paths;     // the watched folders, as lossy text, one per line joined by "\n"
    uint64_t files_scanned = 0;
    uint64_t detections = 0;
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    uint64_t denied = 0;
    bool operator==(const GuardStatus&) const = default;
};

inline constexpr const char* kGuardStatusFile = "guard-status";
inline constexpr int64_t kGuardHeartbeatSeconds = 2;

// Writes `status` to `file` whole or not at all. Fails with the OS error.
Status write_guard_status(const std::filesystem::path& file, const GuardStatus& status);

// The status in `file`; nullopt when there is none or it cannot be read.
std::optional<GuardStatus> read_guard_status(const std::filesystem::path& file);

// Whether the guard of `status` is running at `now`: not stopped, its process alive and its
// heartbeat recent (a guard killed outright leaves a status that goes stale).
bool guard_running(const GuardStatus& status, int64_t now);

}  // namespace halvorne
