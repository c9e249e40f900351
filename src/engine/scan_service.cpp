// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/scan_service.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/process.hpp"
#include "engine/inspect.hpp"
#include "engine/matchers.hpp"
#include "engine/targets.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

std::vector<FolderId> folder_ids(const std::vector<fs::path>& folders) {
    std::vector<FolderId> out;
    for (const fs::path& f : folders)
        if (auto id = folder_id(f)) out.push_back(*id);
    return out;
}

// One file, whatever goes wrong inside: an exception is that file's failure, not the scan's.
void inspect_one(const fs::path& file, uint64_t order, const ScanRequest& request,
                 const SignatureSet& set, ScanObserver& observer, ScanProgress& progress) {
    std::vector<SkippedItem> skipped;
    std::vector<Detection> found;
    progress.current.store(&file, std::memory_order_release);
    if (request.may_read && !request.may_read(file)) {
        progress.add_error();
        observer.on_skipped(SkippedItem{file, SkipReason::CannotRead, "permission denied"});
        return;
    }
    try {
        found = inspect_file(file, request.options, set, progress, &skipped);
    } catch (const std::exception& e) {
        progress.add_error();
        skipped.push_back(SkippedItem{file, SkipReason::CannotRead, e.what()});
    } catch (...) {
        progress.add_error();
        skipped.push_back(SkippedItem{file, SkipReason::CannotRead, "unknown failure"});
    }
    for (const SkippedItem& item : skipped)
        observer.on_skipped(item);
    if (!found.empty()) observer.on_detections(order, std::move(found));
}

// The positions of files of these sizes, largest first (equal sizes in list order).
std::vector<uint32_t> largest_first(const std::vector<uint64_t>& sizes) {
    std::vector<uint32_t> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return sizes[a] > sizes[b]; });
    return order;
}

}  // namespace

ProgressReporter::ProgressReporter(ScanObserver& observer, const ScanProgress& progress,
                                   std::chrono::milliseconds every)
    : observer_(observer), progress_(progress), every_(every) {
    if (every_.count() <= 0) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No reporter: the scan goes on without progress reports.
    }
}

ProgressReporter::~ProgressReporter() {
    stop();
}

void ProgressReporter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The wait is on a condition variable with a steady deadline: a spurious or early wake-up
// resumes the wait for the remaining time, and stop() ends it at once.
void ProgressReporter::run() {
    auto deadline = std::chrono::steady_clock::now() + every_;
    std::unique_lock lock(mutex_);
    while (true) {
        if (wake_.wait_until(lock, deadline, [this] { return stopped_; })) return;
        if (progress_.is_cancelled()) return;
        // Called under the lock, so nothing is reported once stop() has returned.
        observer_.on_progress(counters_of(progress_), progress_.current_folder());
        deadline += every_;
    }
}

ScanStats counters_of(const ScanProgress& p) {
    ScanStats s;
    s.files_scanned = p.files_scanned.load(std::memory_order_relaxed);
    s.bytes_scanned = p.bytes_scanned.load(std::memory_order_relaxed);
    s.errors = p.errors.load(std::memory_order_relaxed);
    s.allowed = p.allowed.load(std::memory_order_relaxed);
    return s;
}

void CollectingObserver::on_detections(uint64_t order, std::vector<Detection> found) {
    std::lock_guard lock(mutex_);
    found_.emplace_back(order, std::move(found));
}

void CollectingObserver::put_in_file_order() const {
    std::sort(found_.begin(), found_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<Detection> CollectingObserver::detections() const {
    std::lock_guard lock(mutex_);
    put_in_file_order();
    std::vector<Detection> out;
    for (const auto& f : found_)
        out.insert(out.end(), f.second.begin(), f.second.end());
    return out;
}

std::vector<Detection> CollectingObserver::take_detections() {
    std::lock_guard lock(mutex_);
    put_in_file_order();
    std::vector<Detection> out;
    for (auto& f : found_)
        std::move(f.second.begin(), f.second.end(), std::back_inserter(out));
    found_.clear();
    return out;
}

ScanRequest make_scan_request(std::vector<fs::path> locations, ScanOptions options,
                              const fs::path& data_root) {
    ScanRequest r;
    r.locations = std::move(locations);
    r.options = std::move(options);
    if (!data_root.empty()) r.never_scan.push_back(data_root);
    return r;
}

namespace {

class BackgroundWorkers : public tbb::task_scheduler_observer {
  public:
    BackgroundWorkers() { observe(true); }
    void on_scheduler_entry(bool is_worker) override {
        if (is_worker) lower_thread_priority();
    }
};

}  // namespace

void run_pool_workers_in_background() {
    // Lives, and watches, for the rest of the process: never destroyed, as the pool may still
    // run workers while static objects go.
    static BackgroundWorkers* const observer = new BackgroundWorkers();
    (void)observer;
}

namespace {

// Walks the locations of `request` in order into `files` and `sizes`, telling `sink` what it
// could not walk.
void walk_locations(const ScanRequest& request, ScanProgress& progress, Workers workers,
                    std::vector<fs::path>& files, std::vector<uint64_t>& sizes,
                    const SkipSink& sink) {
    const std::vector<FolderId> own = folder_ids(request.never_scan);
    try {
        for (const fs::path& location : request.locations) {
            if (progress.is_cancelled()) break;
            // A location inside the program's data: nothing of it is scanned.
            if (lies_inside(location, own)) continue;
            collect_files(request.options, location, 0, progress, files, sink, own, &sizes,
                          workers != Workers::CallingThread);
        }
    } catch (const std::exception& e) {
        // Out of memory while listing a vast tree: what was collected is still inspected.
        progress.add_error();
        sink(SkippedItem{request.locations.empty() ? fs::path{} : request.locations.front(),
                         SkipReason::CannotList, e.what()});
    }
}

// Whoever reads `progress` (another reporter too) stops seeing into a scan's list of files
// before the list goes.
struct ForgetCurrent {
    ScanProgress& progress;
    ~ForgetCurrent() { progress.forget_current(); }
};

// The inspection of the walked `files` (with their `sizes`), then the end of the scan.
Status inspect_walked(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                      ScanProgress& progress, Workers workers, const std::vector<fs::path>& files,
                      std::vector<uint64_t>& sizes, ProgressReporter& reporter) {
    if (workers == Workers::CallingThread) {
        for (size_t i = 0; i < files.size() && !progress.is_cancelled() && !set.damaged(); ++i)
            inspect_one(files[i], i, request, set, observer, progress);
    } else {
        try {
            // Largest files first, each worker taking the next file as it finishes one: a
            // large file met last would leave the other workers idle while one reads it.
            // Results keep each file's place in the list.
            sizes.resize(files.size());  // a walk cut short between the two counts as empty
            const std::vector<uint32_t> order = largest_first(sizes);
            std::atomic<size_t> next{0};
            const auto workers_count =
                static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
            tbb::parallel_for(size_t{0}, std::min(workers_count, files.size()), [&](size_t) {
                for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
                    // Once cancelled, files not yet started are skipped; those being read
                    // finish.
                    if (progress.is_cancelled() || set.damaged()) return;
                    // A large file being scanned in segments gets help before the next file.
                    while (EngineMatchers::help_split_scans()) {
                    }
                    const uint32_t i = order[k];
                    inspect_one(files[i], i, request, set, observer, progress);
                }
            });
        } catch (const std::exception&) {
            // The pool could not start its workers; nothing was lost but this scan's remainder.
            progress.add_error();
        }
    }
    reporter.stop();
    observer.on_finished(counters_of(progress), progress.is_cancelled());
    if (set.damaged())
        return unexpected(Error{"scan abandoned",
                                {"the compiled signatures " + set.damaged_backing()->name() +
                                 " were cut short while the scan read them; they are rebuilt "
                                 "at the next start"}});
    return {};
}

}  // namespace

WalkedFiles walk_request(const ScanRequest& request, ScanProgress& progress, Workers workers) {
    WalkedFiles walked;
    const auto started = std::chrono::steady_clock::now();
    walk_locations(request, progress, workers, walked.files, walked.sizes,
                   [&](SkippedItem item) { walked.skipped.push_back(std::move(item)); });
    walked.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return walked;
}

Status execute_scan(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                    ScanProgress& progress, Workers workers) {
    std::vector<fs::path> files;  // before the reporter, which may read one of them to its end
    std::vector<uint64_t> sizes;  // of each file, as the walk found it
    const ForgetCurrent forget_current{progress};
    ProgressReporter reporter(observer, progress, request.report_every);
    walk_locations(request, progress, workers, files, sizes,
                   [&](SkippedItem item) { observer.on_skipped(item); });
    return inspect_walked(request, set, observer, progress, workers, files, sizes, reporter);
}

Status execute_scan(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                    ScanProgress& progress, WalkedFiles walked, Workers workers) {
    const ForgetCurrent forget_current{progress};
    ProgressReporter reporter(observer, progress, request.report_every);
    for (const SkippedItem& item : walked.skipped)
        observer.on_skipped(item);
    return inspect_walked(request, set, observer, progress, workers, walked.files, walked.sizes,
                          reporter);
}

}  // namespace halvorne
