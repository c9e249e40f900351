// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/scan_job.hpp"

#include <exception>

namespace halvorne {

namespace {

using Clock = std::chrono::steady_clock;

// Passes every event on to the window as it happens, and keeps the detections for the record.
class JobObserver : public CollectingObserver {
  public:
    explicit JobObserver(Sender<ScanEvent>& events) : events_(events) {}

    // The events are sent as copies first, because the base class then takes the vector by move.
    void on_detections(uint64_t order, std::vector<Detection> found) override {
        for (const Detection& d : found)
            (void)events_.send(DetectionEvent{d});
        CollectingObserver::on_detections(order, std::move(found));
    }
    void on_skipped(const SkippedItem& item) override { (void)events_.send(SkippedEvent{item}); }
    void on_progress(const ScanStats& now, const std::filesystem::path& folder) override {
        (void)events_.send(ProgressEvent{now, folder});
    }

  private:
    Sender<ScanEvent>& events_;  // its send locks the channel
};

}  // namespace

void run_scan_job(ScanJob job) noexcept {
    // The job is held by value for the whole call, so its shared pointer keeps this reference
    // valid.
    ScanProgress& progress = *job.progress;
    FinishedEvent finished;
    try {
        JobObserver observer(job.events);
        ScanRequest request = job.request;
        request.report_every = job.report_every;
        Status scanned;
        // A scan function handed in gets its reporter here, since execute_scan creates its own.
        // The reporter's destructor joins its thread at the end of this block, before Finished is
        // sent.
        if (job.scan) {
            ProgressReporter reporter(observer, progress, request.report_every);
            scanned = job.scan(request, *job.signatures, observer, progress);
        } else {
            scanned = execute_scan(request, *job.signatures, observer, progress);
        }
        if (!scanned) {
            // What an abandoned scan found cannot be trusted: nothing of it is recorded.
            finished.error = one_line(scanned.error());
        }
        // A named copy, because FinishedScan below holds only a reference to it.
        const std::vector<Detection> detections = observer.detections();
        // Cancellation is tested first: a cancelled scan that found threats still ends as
        // Cancelled, with its detections counted and recorded.
        finished.outcome = progress.is_cancelled() ? ScanOutcome::Cancelled
                           : detections.empty()    ? ScanOutcome::Clean
                                                   : ScanOutcome::ThreatsFound;
        if (finished.error) finished.outcome = ScanOutcome::Cancelled;
        // counters_of fills only the shared counters, so the threat count and the elapsed time
        // must be set after it.
        finished.stats = counters_of(progress);
        finished.stats.threats_found = detections.size();
        finished.stats.elapsed_secs =
            std::chrono::duration<double>(Clock::now() - job.started_mono).count();
        if (job.record && !finished.error) {
            const FinishedScan scan{job.started_wall, job.scan_type, job.targets, finished.stats,
                                    detections};
            // A failed recording is reported beside the result and leaves the outcome as it was.
            if (auto r = job.record(scan); !r) finished.record_error = r.error().message;
        }
    } catch (const std::exception& e) {
        finished.outcome = ScanOutcome::Cancelled;
        finished.error = e.what();
    } catch (...) {
        finished.outcome = ScanOutcome::Cancelled;
        finished.error = "unknown failure";
    }
    // Reached by a scan that returned an error as well as by one that threw. Fresh counters
    // replace the stats, which drops any threat count set above.
    if (finished.error) {
        progress.cancel();
        finished.stats = counters_of(progress);
        finished.stats.elapsed_secs =
            std::chrono::duration<double>(Clock::now() - job.started_mono).count();
    }
    (void)job.events.send(std::move(finished));
    // Called after the send, so the woken loop can find Finished in the channel. It runs outside
    // the try in a noexcept function, so wake must not throw.
    if (job.wake) job.wake();
}

}  // namespace halvorne
