// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The background scan job on plain threads: a scan function stands in for the pool, and the
// reporter runs at a short interval, so nothing here waits on the real 120 ms.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/scan_job.hpp"
#include "engine/scan_service.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests run run_scan_job with scripted scan functions and check both the events it sends and
// the record it leaves. JobRun builds the channel and the job, starts the thread and collects
// events until the channel closes; Recorded keeps what the record callback was given. Scan
// functions and tests often wait for each other through atomic flags, so the order of events is
// forced rather than left to timing. The results are read after the job thread has been joined.
// The last test stands apart and looks at the priority of the TBB workers.
Detection found(const char* path, const char* name) {
    return Detection{.path = path, .virus_name = name, .sha256 = std::string(64, 'a'), .size = 3};
}

// Filled on the job thread by the record callback and read by the test, hence the mutex. The call
// count tells a scan that left no record from one that recorded an empty result.
struct Recorded {
    std::mutex mutex;
    int calls = 0;
    ScanStats stats;
    std::string scan_type, targets;
    std::vector<Detection> detections;
};

// One job run from start to join. The wake callback keeps a pointer to this object, so the object
// must outlive the thread; the destructor sees to that by joining.
struct JobRun {
    std::shared_ptr<ScanProgress> progress = std::make_shared<ScanProgress>();
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    // Empty until start fills it. A test can reset it to play a window that has closed.
    std::optional<Receiver<ScanEvent>> rx;
    std::atomic<bool> woken{false};
    std::thread thread;

    // Starts run_scan_job on its own thread with `scan` standing in for the driver.
    void start(ScanFunction scan, Status record_result = {}) {
        auto [tx, receiver] = make_channel<ScanEvent>();
        rx.emplace(std::move(receiver));
        ScanJob job{.events = std::move(tx),
                    .request = {.locations = {"/a", "/b"}},
                    .scan_type = "Custom scan",
                    .targets = "/a, /b",
                    .started_wall = std::chrono::system_clock::now(),
                    .started_mono = std::chrono::steady_clock::now(),
                    .signatures = std::make_shared<const SignatureSet>(),
                    .progress = progress,
                    .record = [r = recorded, record_result](const FinishedScan& f) -> Status {
                        std::lock_guard lock(r->mutex);
                        ++r->calls;
                        r->stats = f.stats;
                        r->scan_type = f.scan_type;
                        r->targets = f.targets;
                        r->detections = f.detections;
                        // The test chooses this result, so a failing record can be tried without a
                        // database.
                        return record_result;
                    },
                    .scan = std::move(scan),
                    .report_every = 1ms,
                    .wake = [this] { woken = true; }};
        // The lambda must be mutable: otherwise its captured job would be const and could not be
        // moved on into run_scan_job.
        thread = std::thread([job = std::move(job)] mutable { run_scan_job(std::move(job)); });
    }

    // Every event up to and including Finished, each shown to `seen` as it arrives.
    std::vector<ScanEvent> collect(const std::function<void(const ScanEvent&)>& seen = {}) {
        std::vector<ScanEvent> out;
        while (true) {
            auto r = rx->try_receive();
            // Only a closed channel ends the loop, not a Finished event. Anything sent after
            // Finished would thus land last in the result and trip the tests that read
            // events.back().
            if (r.status == ReceiveStatus::Disconnected) break;
            if (r.status == ReceiveStatus::Empty) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            // The callback has to run before the event is moved into the result.
            if (seen) seen(*r.value);
            out.push_back(std::move(*r.value));
        }
        // Joining here means that everything the job thread wrote, woken and the record included,
        // can be read once collect returns.
        thread.join();
        return out;
    }
    ~JobRun() {
        // Destroying a std::thread that is still joinable would terminate the program. After
        // collect there is nothing left to join.
        if (thread.joinable()) thread.join();
    }
};

size_t count_progress(const std::vector<ScanEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const ScanEvent& e) {
        return std::holds_alternative<ProgressEvent>(e);
    });
}

TEST(ScanJob, EventsStreamAsTheyHappenAndTheRecordKeepsFileOrder) {
    JobRun run;
    // The scan blocks on this flag until collect has shown it a detection. If detections were held
    // back to the end of the scan, the test would hang rather than fail an expectation.
    std::atomic<bool> first_seen{false};
    run.start(
        [&](const ScanRequest& r, const SignatureSet&, ScanObserver& o, ScanProgress& p) -> Status {
            EXPECT_EQ(r.locations, (std::vector<fs::path>{"/a", "/b"}));
            // The interval was set on the job and not in the request, so this checks that the job
            // passes it on.
            EXPECT_EQ(r.report_every, 1ms);
            // Five files at 3 ms apart span many 1 ms intervals, which gives the reporter time to
            // send progress. They add up to the 5 files and 50 bytes expected below.
            for (int i = 0; i < 5; ++i) {
                p.add_file(10);
                std::this_thread::sleep_for(3ms);
            }
            // Files finish out of walk order on the pool.
            o.on_detections(2, {found("/b/3", "X")});
            // The window sees it while the scan still runs.
            while (!first_seen)
                std::this_thread::sleep_for(100us);
            o.on_detections(0, {found("/a/1", "X"), found("/a/2", "Y")});
            p.add_error();
            o.on_skipped(SkippedItem{"/a/locked", SkipReason::CannotRead, "Permission denied"});
            return {};
        });
    const auto events = run.collect([&](const ScanEvent& e) {
        if (std::holds_alternative<DetectionEvent>(e)) first_seen = true;
    });
    // Three detections, one skipped item and Finished make five; the number of progress events on
    // top of that varies.
    ASSERT_GE(events.size(), 5u);
    EXPECT_GE(count_progress(events), 1u);
    std::vector<std::string> detected, skipped;
    uint64_t last_files = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        if (auto* p = std::get_if<ProgressEvent>(&events[i])) {
            EXPECT_GE(p->stats.files_scanned, last_files);  // counters only grow
            last_files = p->stats.files_scanned;
            // Progress events carry running file counts, while the threat count and elapsed time
            // stay zero until Finished.
            EXPECT_EQ(p->stats.threats_found, 0u);
            EXPECT_EQ(p->stats.elapsed_secs, 0.0);
        } else if (auto* k = std::get_if<SkippedEvent>(&events[i])) {
            skipped.push_back(skipped_text(k->item));
        } else {
            ASSERT_TRUE(std::holds_alternative<DetectionEvent>(events[i]));
            detected.push_back(std::get<DetectionEvent>(events[i]).detection.path.native());
        }
    }
    EXPECT_EQ(detected, (std::vector<std::string>{"/b/3", "/a/1", "/a/2"}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"cannot read /a/locked: Permission denied"}));
    const auto& f = std::get<FinishedEvent>(events.back());
    EXPECT_EQ(f.outcome, ScanOutcome::ThreatsFound);
    EXPECT_EQ(f.stats.files_scanned, 5u);
    EXPECT_EQ(f.stats.bytes_scanned, 50u);
    EXPECT_EQ(f.stats.threats_found, 3u);
    // The one error comes from add_error; on_skipped does not add a second.
    EXPECT_EQ(f.stats.errors, 1u);
    EXPECT_GT(f.stats.elapsed_secs, 0.0);
    EXPECT_FALSE(f.error || f.record_error);
    EXPECT_TRUE(run.woken);
    std::lock_guard lock(run.recorded->mutex);
    EXPECT_EQ(run.recorded->calls, 1);
    EXPECT_EQ(run.recorded->stats, f.stats);
    EXPECT_EQ(run.recorded->scan_type, "Custom scan");
    EXPECT_EQ(run.recorded->targets, "/a, /b");
    std::vector<std::string> recorded;
    for (const Detection& d : run.recorded->detections)
        recorded.push_back(d.path.native());
    // Events kept the order of arrival, with /b/3 first. The record is sorted by the index given
    // to on_detections, so the two detections of index 0 precede the one of index 2.
    EXPECT_EQ(recorded, (std::vector<std::string>{"/a/1", "/a/2", "/b/3"}));
}

TEST(ScanJob, EmptyScanFinishesCleanWithZeros) {
    JobRun run;
    run.start([](auto&&...) { return Status{}; });
    const auto events = run.collect();
    const auto& f = std::get<FinishedEvent>(events.back());
    EXPECT_EQ(f.outcome, ScanOutcome::Clean);
    EXPECT_EQ(f.stats.files_scanned + f.stats.bytes_scanned + f.stats.threats_found, 0u);
    // Any number of progress events may come before Finished, even none. std::get throws on any
    // other kind, so a stray detection or skipped event fails the test.
    for (size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_EQ(std::get<ProgressEvent>(events[i]).stats, ScanStats{});
}

TEST(ScanJob, NoProgressAfterTheCancelAndOutcomeCancelled) {
    JobRun run;
    std::atomic<bool> saw_progress{false};
    run.start(
        [&](const ScanRequest&, const SignatureSet&, ScanObserver& o, ScanProgress& p) -> Status {
            p.add_file(1);
            // Waiting here ensures that at least one progress event was received before the
            // cancel.
            while (!saw_progress)
                std::this_thread::sleep_for(100us);
            p.cancel();
            // Counted after the cancel: no Progress event may carry these.
            for (int i = 0; i < 1000; ++i)
                p.add_file(1);
            std::this_thread::sleep_for(20ms);  // many reporter intervals
            o.on_detections(0, {found("/a/1", "X")});
            return {};
        });
    const auto events = run.collect([&](const ScanEvent& e) {
        if (std::holds_alternative<ProgressEvent>(e)) saw_progress = true;
    });
    for (const auto& e : events) {
        if (auto* p = std::get_if<ProgressEvent>(&e)) {
            // The bound leaves room for a report already under way at the cancel. One taken after
            // the loop would show 1001.
            EXPECT_LT(p->stats.files_scanned, 1000u);
        }
    }
    const auto& f = std::get<FinishedEvent>(events.back());
    // A threat was reported too, yet the cancel decides the outcome.
    EXPECT_EQ(f.outcome, ScanOutcome::Cancelled);
    EXPECT_EQ(f.stats.files_scanned, 1001u);  // the totals reached
    EXPECT_EQ(f.stats.threats_found, 1u);
    // A cancelled scan is still recorded, unlike the failed ones in the next test.
    EXPECT_EQ(run.recorded->calls, 1);
}

// A scan that throws, or fails (abandoned: what it found cannot be trusted), ends with its error
// and leaves no record.
TEST(ScanJob, ScanThatThrowsOrFailsFinishesCancelledWithTheErrorAndNoRecord) {
    const std::pair<ScanFunction, const char*> cases[] = {
        {[](auto&&...) -> Status { throw std::runtime_error("boom"); }, "boom"},
        {[](const ScanRequest&, const SignatureSet&, ScanObserver& o, ScanProgress&) -> Status {
             // Reporting a detection before failing shows that even a found threat leaves no
             // record.
             o.on_detections(0, {found("/a/1", "X")});
             // The message and its context are expected to be joined with a colon and a space, in
             // the order given here.
             return unexpected(Error{"scan abandoned", {"cut short", "really"}});
         },
         "scan abandoned: cut short: really"},
    };
    for (const auto& [scan, error] : cases) {
        JobRun run;
        run.start(scan);
        const auto events = run.collect();
        const auto& f = std::get<FinishedEvent>(events.back());
        EXPECT_EQ(f.outcome, ScanOutcome::Cancelled);
        EXPECT_EQ(f.error, error);
        EXPECT_EQ(run.recorded->calls, 0);
        EXPECT_TRUE(run.woken);
    }
}

TEST(ScanJob, GoneReceiverStillRecordsAndRecordErrorsTravelInFinished) {
    {
        JobRun run;
        run.start(
            [](const ScanRequest&, const SignatureSet&, ScanObserver& o, ScanProgress&) -> Status {
                // The pause gives the test time to drop the receiver before the detection is sent.
                std::this_thread::sleep_for(5ms);
                o.on_detections(0, {found("/x", "X")});
                return {};
            },
            Status{});
        run.rx.reset();  // the window has gone
        // Joined by hand, since collect needs the receiver that was just dropped.
        run.thread.join();
        EXPECT_EQ(run.recorded->calls, 1);
        EXPECT_EQ(run.recorded->detections.size(), 1u);
    }
    JobRun run;
    run.start([](auto&&...) { return Status{}; }, unexpected(Error{"database is locked", {}}));
    const auto events = run.collect();
    EXPECT_EQ(std::get<FinishedEvent>(events.back()).record_error, "database is locked");
    // A failed record is reported beside the outcome and does not change it.
    EXPECT_EQ(std::get<FinishedEvent>(events.back()).outcome, ScanOutcome::Clean);
}

// Once asked, the pool's workers run at background priority; the calling thread keeps its own.
TEST(ScanPool, WorkersCanBePutInTheBackground) {
    run_pool_workers_in_background();
    const auto caller = std::this_thread::get_id();
    // Nice values run from -20 to 19, so -100 can only mean that no worker took an item.
    std::atomic<int> worker_nice{-100};
    tbb::parallel_for(0, 64, [&](int) {
        // Without the pause the calling thread might finish all 64 items before a worker joins in.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The calling thread takes part in parallel_for as well and must be left out. Linux keeps
        // a nice value per thread, so the kernel's thread id is what getpriority needs here.
        if (std::this_thread::get_id() != caller)
            worker_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    if (worker_nice == -100) GTEST_SKIP() << "the pool has no worker on this machine";
    EXPECT_GE(worker_nice.load(), 10);
    // An id of 0 asks about the calling thread. This expects the test itself to have been started
    // at a nice value below 10.
    EXPECT_LT(getpriority(PRIO_PROCESS, 0), 10);
}

}  // namespace
}  // namespace halvorne
