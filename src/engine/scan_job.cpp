#include "engine/scan_job.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "engine/driver.hpp"

namespace halvorne {

namespace {

using Clock = std::chrono::steady_clock;

ScanStats counters_of(const ScanProgress& p) {
    ScanStats s;
    s.files_scanned = p.files_scanned.load(std::memory_order_relaxed);
    s.bytes_scanned = p.bytes_scanned.load(std::memory_order_relaxed);
    s.errors = p.errors.load(std::memory_order_relaxed);
    return s;
}

// Sends Progress every interval until the scan is cancelled, the receiver is gone or the job
// stops it. The wait is on a condition variable with a steady deadline: a spurious or early
// wake-up resumes the wait for the remaining time, and stop() ends it at once.
class Reporter {
  public:
    Reporter(Sender<ScanEvent> events, std::shared_ptr<ScanProgress> progress,
             std::chrono::milliseconds every)
        : events_(std::move(events)), progress_(std::move(progress)), every_(every) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No reporter: the scan goes on without Progress events.
        }
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        auto deadline = Clock::now() + every_;
        std::unique_lock lock(mutex_);
        while (true) {
            if (wake_.wait_until(lock, deadline, [this] { return stopped_; })) return;
            const ScanStats now = counters_of(*progress_);
            if (progress_->is_cancelled()) return;
            // Sent under the lock, so nothing is sent once stop() has returned.
            if (!events_.send(ProgressEvent{now})) return;
            deadline += every_;
        }
    }

    Sender<ScanEvent> events_;
    std::shared_ptr<ScanProgress> progress_;
    std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace

void run_scan_job(ScanJob job) noexcept {
    ScanProgress& progress = *job.progress;
    FinishedEvent finished;
    try {
        Reporter reporter(job.events, job.progress, job.report_every);
        const std::vector<Detection> detections =
            job.scan ? job.scan(job.options, *job.signatures, job.locations, progress)
                     : scan_locations(job.options, *job.signatures, job.locations, progress);
        for (const Detection& d : detections)
            (void)job.events.send(DetectionEvent{d});
        finished.outcome = progress.is_cancelled() ? ScanOutcome::Cancelled
                           : detections.empty()    ? ScanOutcome::Clean
                                                   : ScanOutcome::ThreatsFound;
        progress.cancel();
        reporter.stop();
        finished.stats = counters_of(progress);
        finished.stats.threats_found = detections.size();
        finished.stats.elapsed_secs =
            std::chrono::duration<double>(Clock::now() - job.started_mono).count();
        if (job.record) {
            const FinishedScan scan{job.started_wall, job.scan_type, job.targets, finished.stats,
                                    detections};
            if (auto r = job.record(scan); !r) finished.record_error = r.error().message;
        }
    } catch (const std::exception& e) {
        finished.outcome = ScanOutcome::Cancelled;
        finished.error = e.what();
    } catch (...) {
        finished.outcome = ScanOutcome::Cancelled;
        finished.error = "unknown failure";
    }
    if (finished.error) {
        progress.cancel();
        finished.stats = counters_of(progress);
        finished.stats.elapsed_secs =
            std::chrono::duration<double>(Clock::now() - job.started_mono).count();
    }
    (void)job.events.send(std::move(finished));
    if (job.wake) job.wake();
}

}  // namespace halvorne
