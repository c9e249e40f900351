// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The one scan every face runs: a request's locations walked, their files inspected in
// parallel, and what happens streamed to an observer as it happens (each file's detections the
// moment they are known, every item that could not be inspected with its reason, progress at
// an interval, and the end). The console and the window differ only in their observers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/detection.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// What one scan is asked to do. Limits, exclusions and the folders never to look into are
// decided here, in one place, so that no face can forget them.
struct ScanRequest {
    std::vector<std::filesystem::path> locations;
    ScanOptions options;
    // Folders never entered nor inspected, whatever path or link leads to them: the program's
    // own data directory, whose signature tables hold the very bytes the rules look for.
    std::vector<std::filesystem::path> never_scan;
    // How often on_progress is called while the scan runs; zero: never.
    std::chrono::milliseconds report_every{0};
    // For a scan made on someone else's behalf: whether that someone may read a file the walk
    // found. A file it refuses is not inspected, and is a CannotRead item "permission denied".
    std::function<bool(const std::filesystem::path&)> may_read;
};

// The request of a scan of `locations` with `options` by a program whose data lives in
// `data_root`.
ScanRequest make_scan_request(std::vector<std::filesystem::path> locations, ScanOptions options,
                              const std::filesystem::path& data_root);

// Receives a scan's events. The calls come from the walking thread, the pool's workers and
// the progress reporter, possibly at the same time: the observer does its own locking. None
// may throw.
class ScanObserver {
  public:
    virtual ~ScanObserver() = default;
    // The detections of one file (never empty), as soon as its inspection ends; `order` is
    // the file's place in the walk, so an observer can put them back in file order.
    virtual void on_detections(uint64_t order, std::vector<Detection> found) = 0;
    // An item not inspected whole (also counted in progress.errors).
    virtual void on_skipped(const SkippedItem& item) = 0;
    // The counters so far (threats and elapsed 0) and the folder of the file started last
    // (empty before the first), every report_every.
    virtual void on_progress(const ScanStats&, const std::filesystem::path& /*folder*/) {}
    // Once, last: the counters reached (threats and elapsed 0) and whether it was cancelled.
    virtual void on_finished(const ScanStats&, bool /*cancelled*/) {}
};

// An observer that keeps the detections it is told of, put back in file order. Subclasses that
// also pass events on call its methods.
class CollectingObserver : public ScanObserver {
  public:
    void on_detections(uint64_t order, std::vector<Detection> found) override;
    void on_skipped(const SkippedItem&) override {}
    // Every detection so far, in file order, then stage order within a file.
    std::vector<Detection> detections() const;
    // The same, handed over: the observer holds none afterwards.
    std::vector<Detection> take_detections();

  private:
    // The files' detections by their place in the walk (mutex_ held); sorting them changes
    // nothing the observer reports.
    void put_in_file_order() const;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<uint64_t, std::vector<Detection>>> found_;
};

// Calls observer.on_progress every `every` on a thread of its own, from construction until
// stop() (or destruction) or until the scan is cancelled; nothing once stop() has returned.
// Without a thread (none could be started, or `every` zero) it reports nothing.
class ProgressReporter {
  public:
    ProgressReporter(ScanObserver& observer, const ScanProgress& progress,
                     std::chrono::milliseconds every);
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;
    ~ProgressReporter();
    void stop();

  private:
    void run();

    ScanObserver& observer_;
    const ScanProgress& progress_;
    std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// Where the files are inspected: on the process-wide work-stealing pool (one worker per
// processor, created on first use), or one after another on the calling thread (for tests
// under a thread checker that cannot see into the pool).
enum class Workers { Pool, CallingThread };

// From now on, the pool's worker threads run at background priority (lower_thread_priority)
// whenever they join in: for a process whose own thread must stay responsive while scans use
// every processor. Calling it again changes nothing.
void run_pool_workers_in_background();

// Runs `request` against `set`: walks the locations in order, then inspects every collected
// file on `workers`, reporting to `observer` as it goes. Once progress.cancelled is set the
// walk stops and files not yet started are skipped. Calls on_finished last and returns when
// every call to the observer has returned and the reporter has stopped. Never throws: a
// failure inside one file's inspection is that file's CannotRead item. Fails only when the
// file the set's tables are mapped from was cut short during the scan ("scan abandoned"): what
// it found cannot be trusted, and no file is started after that is seen.
Status execute_scan(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                    ScanProgress& progress, Workers workers = Workers::Pool);

// The files a request's walk found (in walk order, with the sizes it saw) and what it could not
// walk, for a scan whose walk runs before its signatures are ready.
struct WalkedFiles {
    std::vector<std::filesystem::path> files;
    std::vector<uint64_t> sizes;
    std::vector<SkippedItem> skipped;  // counted in the progress already
    double seconds = 0;                // how long the walk took
};
// Walks the locations of `request` as execute_scan does, counting what it skips in
// `progress`, and keeps what it skipped for the scan to report. Never throws.
WalkedFiles walk_request(const ScanRequest& request, ScanProgress& progress,
                         Workers workers = Workers::Pool);
// execute_scan over files walked beforehand by walk_request (with the same request and
// progress): the skipped items reported first, then the same inspection.
Status execute_scan(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                    ScanProgress& progress, WalkedFiles walked, Workers workers = Workers::Pool);

// The counters of a running scan (threats and elapsed 0).
ScanStats counters_of(const ScanProgress& progress);

}  // namespace halvorne
