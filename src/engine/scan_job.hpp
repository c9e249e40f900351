// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A scan run in the background for the window: one job thread per scan with a progress
// reporter beside it, results sent back as events over a channel, the finished scan handed to
// a recording step the caller provides (the engine knows nothing of the record store).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "engine/detection.hpp"
#include "engine/scan_service.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

enum class ScanOutcome : uint8_t { Clean = 0, ThreatsFound = 1, Cancelled = 2 };

struct ProgressEvent {
    ScanStats stats;               // files, bytes and errors so far; threats and elapsed 0
    std::filesystem::path folder;  // where the scan is: the folder of the file started last
};
struct DetectionEvent {
    Detection detection;
};
struct SkippedEvent {
    SkippedItem item;
};
struct FinishedEvent {
    ScanStats stats;
    ScanOutcome outcome = ScanOutcome::Clean;
    std::optional<std::string> error;         // the scan itself failed (outcome Cancelled)
    std::optional<std::string> record_error;  // the scan row could not be recorded
};
using ScanEvent = std::variant<ProgressEvent, DetectionEvent, SkippedEvent, FinishedEvent>;

// What the recording step is given once the scan has ended.
struct FinishedScan {
    std::chrono::system_clock::time_point started_at;
    std::string scan_type;
    std::string targets;
    ScanStats stats;
    const std::vector<Detection>& detections;
};

// Records a finished scan (its row, then one row per detection). Fails with the error of the
// scan row; a detection row that fails is skipped, not reported.
using RecordScan = std::function<Status(const FinishedScan&)>;

// The scan itself; execute_scan unless a test hands in its own.
using ScanFunction =
    std::function<Status(const ScanRequest&, const SignatureSet&, ScanObserver&, ScanProgress&)>;

inline constexpr std::chrono::milliseconds kProgressInterval{120};

// Everything a background scan owns.
struct ScanJob {
    Sender<ScanEvent> events;
    ScanRequest request;    // its report_every is replaced by the job's
    std::string scan_type;  // display name of the kind, e.g. "Quick scan"
    std::string targets;    // targets_text of the locations
    std::chrono::system_clock::time_point started_wall;
    std::chrono::steady_clock::time_point started_mono;
    SignatureSetHandle signatures;
    std::shared_ptr<ScanProgress> progress;  // also the controller's cancel handle
    RecordScan record;                       // empty: nothing is recorded
    ScanFunction scan;                       // empty: execute_scan
    std::chrono::milliseconds report_every = kProgressInterval;
    std::function<void()> wake;  // called once Finished is sent (wakes the window's loop)
};

// The body of a job thread: scans, sending one Detection event per detection the moment its
// file's inspection ends, one Skipped event per item not inspected whole and Progress every
// report_every; then records the scan (detections in file order) and sends Finished last.
// Never throws and always sends Finished: a scan that throws ends with outcome Cancelled and
// the error in the event; a reporter thread that cannot be started only means no Progress
// events. Sends to a receiver that has gone are ignored; the scan is still recorded.
void run_scan_job(ScanJob job) noexcept;

}  // namespace halvorne
