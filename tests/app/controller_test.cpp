// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The application controller over a real record store and vault in a temporary data
// directory, with a tiny signature set loaded through the project's own loader. Scans run on
// real job threads; the scan function walks and inspects without the pool, so these tests
// also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/controller.hpp"
#include "app/signature_jobs.hpp"
#include "core/log.hpp"
#include "db/cvd_writer.hpp"
#include "sigset/signature_store.hpp"
#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

using Harness = testing::AppHarness;

// Drives the controller's free functions the way a window would, then checks the state left in
// h.app, the activity log and the rows in the database. Scan and signature work comes back as
// queued events that reach h.app when the test drains them, so h.finish() or a drain has to come
// before the closing expectations. The Harness constructor takes a function that may replace scan,
// start_thread, wake or notify before the app uses them. For signature work the test plays the job
// itself, reading requests from h.jobs and answering through h.job_events; one test calls the real
// job body directly.
TEST(Controller, EmptyDirectoryIsACleanScanWithItsRow) {
    Harness h;
    fs::create_directories(h.tmp / "empty");
    EXPECT_EQ(h.app->status, "Ready");
    h.scan({h.tmp / "empty"});
    EXPECT_EQ(h.app->status, "Scan complete. No threats found.");
    EXPECT_EQ(h.app->last_outcome, ScanOutcome::Clean);
    EXPECT_EQ(h.log_lines(), (std::vector<std::string>{"info: started Custom scan",
                                                       "info: scan complete, no threats found"}));
    ASSERT_EQ(h.app->history.size(), 1u);
    EXPECT_EQ(h.app->history[0].scan_type, "Custom scan");
    EXPECT_EQ(h.app->history[0].targets, (h.tmp / "empty").native());
    EXPECT_FALSE(h.app->events || h.app->cancel_handle || h.app->scan_start);
}

TEST(Controller, EveryKindIsListedAndEveryInfectedCopyStaysVisible) {
    Harness h;
    // Two files share the content "abc", so one hash signature must give two entries: results are
    // told apart by path as well as by name.
    h.file("t/abc.bin", "abc");
    h.file("t/copy-of-abc.bin", "abc");
    h.file("t/evil.txt", "xxEVILxx");
    h.file("t/both.txt", "KKKK LLLL");
    // The content is the same as in clean.txt, so this hit can come from nothing but the file
    // name.
    h.file("t/Invoice.pdf.exe", "nothing");
    h.file("t/clean.txt", "nothing");
    // The tree twice: the second visit of each file is a true repeat and is dropped.
    h.scan({h.tmp / "t", h.tmp / "t"});
    std::vector<std::string> names;
    for (const Detection& d : h.app->results)
        names.push_back(d.virus_name);
    // Results arrive in the order the walk found them, which depends on the directory listing, so
    // the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Test.Hash-1", "Test.Hash-1", "Test.Logical-1",
                                               "Test.Name-1", "Test.Pattern-1"}));
    EXPECT_EQ(h.app->result_keys.size(), 5u);
    EXPECT_EQ(h.app->status, "Scan complete. 5 threat(s) found.");
    EXPECT_EQ(h.log_lines().back(), "warn: scan complete, 5 threats found");
    EXPECT_EQ(h.app->live.threats_found, 10u);  // as the job counted them: every visit
    // Six files visited in two passes make 12, and five of the six match, so the job counted 10
    // threats while the list holds 5.
    EXPECT_EQ(h.app->live.files_scanned, 12u);
    EXPECT_EQ(h.sql("SELECT count(*) FROM threats"), "5\n");
    // The scans row keeps the job's raw totals, 12 and 10, while the threats table holds the 5
    // distinct entries. The two are not meant to agree when targets overlap.
    EXPECT_EQ(h.sql("SELECT files_scanned, threats_found FROM scans"), "12|10\n");
}

TEST(Controller, SamePathAndNameAcrossTwoScansIsOneThreatRow) {
    Harness h;
    const fs::path f = h.file("t/evil.txt", "EVIL");
    h.scan({f});
    // Puts values into the row that the second scan must overwrite. Without this, an untouched row
    // and a refreshed one could look the same.
    ASSERT_TRUE(testing::sql_exec(h.dir.database,
                                  "UPDATE threats SET detected_at = 5, status = 'restored'"));
    h.scan({f});
    // With a count of 1 both min() calls read that single row. It keeps the id of the scan that
    // first found it, while its status goes back from restored to detected.
    EXPECT_EQ(h.sql("SELECT count(*), min(scan_id), min(status) FROM threats"), "1|1|detected\n");
    EXPECT_NE(h.sql("SELECT detected_at FROM threats"), "5\n");
    EXPECT_EQ(h.app->history.size(), 2u);
}

// A threat stays listed until it is dealt with: through other scans and restarts, but not
// once its file is gone or changed; a quarantine can be undone.
TEST(Controller, UnresolvedThreatsStayUntilDealtWith) {
    Harness h;
    // The two files sit in separate folders so that each scan below sees just one of them, and the
    // other has to survive on the list by itself.
    const fs::path evil = h.file("t/evil.txt", "EVIL"), other = h.file("u/other.txt", "EVIL 2");
    fs::create_directories(h.tmp / "clean");
    h.scan({h.tmp / "t"});
    h.scan({h.tmp / "u"});
    h.scan({h.tmp / "clean"});
    EXPECT_EQ(h.app->status, "Scan complete. No threats found.");
    // The status line speaks of the scan that just ended, the list of what is still unresolved, so
    // a clean scan leaves both earlier entries in place.
    ASSERT_EQ(h.app->results.size(), 2u);

    // Reopening discards the list in memory, so what appears afterwards had to be read back from
    // the record store.
    h.reopen();
    ASSERT_EQ(h.app->results.size(), 2u);
    EXPECT_EQ(h.app->results[0].path, evil);  // oldest first
    EXPECT_EQ(h.app->results[1].path, other);
    EXPECT_EQ(h.log_lines().back(), "warn: 2 threat(s) from earlier scans still need attention");

    // Found again: one entry, not two.
    h.scan({h.tmp / "t"});
    // The list still has two entries because u/other.txt is unresolved, yet the status below says
    // 1: it counts what this scan found.
    EXPECT_EQ(h.app->results.size(), 2u);
    EXPECT_EQ(h.app->status, "Scan complete. 1 threat(s) found.");

    // Quarantined: off the list at once, and back with Undo.
    ASSERT_TRUE(quarantine_one(*h.app, result_key(h.app->results[0])));
    EXPECT_EQ(h.app->results.size(), 1u);
    ASSERT_TRUE(h.app->undo);
    // Undo has to reverse each part of the quarantine: the file returns with its content, the
    // quarantine entry goes, the result is listed again and the undo offer itself is used up.
    undo_quarantine(*h.app);
    EXPECT_FALSE(h.app->undo);
    EXPECT_EQ(testing::read_file(evil), "EVIL");
    EXPECT_TRUE(h.app->quarantine.empty());
    ASSERT_EQ(h.app->results.size(), 2u);
    // A second reopen shows that the undo also reached the database and did not just repair the
    // list in memory.
    h.reopen();
    EXPECT_EQ(h.app->results.size(), 2u);  // the undone one is a threat again

    // Changed and removed files need nothing any more.
    testing::write_file(evil, "cleaned");
    // The new content no longer matches what was recorded for this path, so loading the list at
    // reopen drops the entry.
    h.reopen();
    ASSERT_EQ(h.app->results.size(), 1u);
    fs::remove(other);
    fs::create_directories(h.tmp / "clean");
    // The removed file was not among this scan's targets. Its entry still goes, because the end of
    // a scan checks the older entries again as well.
    h.scan({h.tmp / "clean"});
    EXPECT_TRUE(h.app->results.empty());
}

// A quarantine that fails says why on the result's card and in the status line.
TEST(Controller, AFailedQuarantineIsShownOnItsResult) {
    Harness h;
    const fs::path f = h.file("t/evil.txt", "EVIL");
    h.scan({h.tmp / "t"});
    ASSERT_EQ(h.app->results.size(), 1u);
    // The key is copied before the quarantine attempt, since the error is looked up under it
    // afterwards.
    const std::string key = result_key(h.app->results[0]);
    // The new content still contains EVIL, so the refusal comes from the file differing from what
    // was scanned, not from the match being gone.
    testing::write_file(f, "EVIL, but changed since");
    EXPECT_FALSE(quarantine_one(*h.app, key));
    // The card already shows which file is meant and says "this file"; the status line below
    // stands alone and so names evil.txt. A missing key would give an empty string here and fail
    // the comparison.
    EXPECT_EQ(h.app->result_errors[key],
              "Could not quarantine this file: file changed since it was scanned: " + f.native());
    EXPECT_EQ(h.app->status,
              "Could not quarantine evil.txt: file changed since it was scanned: " + f.native());
    EXPECT_EQ(h.app->results.size(), 1u);
}

TEST(Controller, RefusedStartsChangeNothing) {
    // Declared before the harness because the scan thread reads it by reference; locals are
    // destroyed in reverse order, so the flag outlives the harness.
    std::atomic<bool> release{false};
    Harness h([&](AppServices& s) {
        // Holds the scan open until the test sets release, so the second start below is certain to
        // meet a running scan instead of racing with its end.
        s.scan = [&](auto&&...) -> Status {
            while (!release)
                std::this_thread::sleep_for(100us);
            return {};
        };
    });
    // Nothing to scan, and a path that is not there.
    start_scan(*h.app, {ScanKind::Custom, {}}, h.app->options);
    EXPECT_EQ(h.app->status, "No valid scan targets");
    start_scan(*h.app, {ScanKind::Custom, {h.tmp / "missing"}}, h.app->options);
    EXPECT_EQ(h.app->status, "Cannot scan " + (h.tmp / "missing").native());
    // Neither refusal may leave the scanning state set, or the valid start that follows would be
    // turned away too.
    EXPECT_FALSE(h.app->scanning);
    fs::create_directories(h.tmp / "t");
    start_scan(*h.app, {ScanKind::Custom, {h.tmp / "t"}}, h.app->options);
    ASSERT_TRUE(h.app->scanning);
    EXPECT_EQ(h.app->status, "Custom scan in progress...");
    // A start during a running scan is refused through the log alone. The status and scan_type
    // still describe the Custom scan, whose progress the user is watching.
    start_scan(*h.app, {ScanKind::Quick, {}}, h.app->options);
    EXPECT_EQ(h.app->status, "Custom scan in progress...");
    EXPECT_EQ(h.app->scan_type, "Custom scan");
    release = true;
    h.finish();
    // The log carries the system's reason for the missing path, which the status line leaves out.
    // There is one "started" line for four attempts.
    EXPECT_EQ(h.log_lines(), (std::vector<std::string>{
                                 "error: no valid scan targets",
                                 "error: cannot scan " + (h.tmp / "missing").native() +
                                     ": No such file or directory (os error 2)",
                                 "info: started Custom scan", "warn: a scan is already running",
                                 "info: scan complete, no threats found"}));
}

TEST(Controller, CancelEndsTheScanWithTheTotalsReached) {
    // The fake scan captures this by reference, so it must exist before the harness. Its value is
    // set later, because the path lies inside the harness's temporary directory.
    fs::path seen;
    Harness h([&](AppServices& s) {
        s.scan = [&](const ScanRequest&, const SignatureSet&, ScanObserver& o,
                     ScanProgress& p) -> Status {
            // Runs until it is cancelled, so the test decides when the scan ends and the file
            // count depends on timing.
            for (int i = 0; !p.is_cancelled(); ++i) {
                p.add_file(100);
                std::this_thread::sleep_for(200us);
            }
            // Sent after the cancel was noticed. What a scan reports on its way out must still
            // reach the results.
            o.on_detections(0, {Detection{.path = seen, .virus_name = "X"}});
            return {};
        };
    });
    seen = h.file("t/seen-before", "x");
    start_scan(*h.app, {ScanKind::Custom, {h.tmp / "t"}}, h.app->options);
    // live changes when events are drained, so the loop drains until a first file shows.
    // Cancelling after that makes sure the recorded total is above zero.
    while (h.app->live.files_scanned == 0)
        drain_scan_events(*h.app);
    cancel_scan(*h.app);
    // Cancelling is a request: this text stands until the job has stopped and its last events are
    // drained by finish().
    EXPECT_EQ(h.app->status, "Cancelling...");
    h.finish();
    EXPECT_EQ(h.app->status, "Scan cancelled.");
    EXPECT_EQ(h.app->last_outcome, ScanOutcome::Cancelled);
    EXPECT_EQ(h.app->results.size(), 1u);
    const auto lines = h.log_lines();
    EXPECT_EQ(lines[1], "warn: cancel requested");
    EXPECT_EQ(lines.back(), "warn: scan cancelled");
    // The exact number varies from run to run, so the row is compared with the last live total
    // instead of a constant.
    EXPECT_EQ(h.sql("SELECT files_scanned FROM scans"),
              std::to_string(h.app->live.files_scanned) + "\n");
    cancel_scan(*h.app);  // nothing running: nothing happens
    EXPECT_EQ(h.app->status, "Scan cancelled.");
}

// The real driver: its pool is not instrumented for ThreadSanitizer, so this one stays out of that
// run.
TEST(ControllerPool, CancelDuringTheWalkOfALargeTree) {
    Harness h([](AppServices& s) { s.scan = {}; });  // the real driver
    // 20 folders of 100 files make 2000 matches, enough for a cancel sent right after the start to
    // arrive before the work is done.
    for (int d = 0; d < 20; ++d)
        for (int i = 0; i < 100; ++i)
            h.file("big/" + std::to_string(d) + "/" + std::to_string(i), "EVIL");
    start_scan(*h.app, {ScanKind::Custom, {h.tmp / "big"}}, h.app->options);
    cancel_scan(*h.app);
    h.finish();
    EXPECT_EQ(h.app->last_outcome, ScanOutcome::Cancelled);
    // A scan that ignored the cancel would list 2000 results. How many were reached is a matter of
    // timing, so just the upper bound is checked.
    EXPECT_LT(h.app->results.size(), 2000u);
    // A cancelled scan gets its history entry like a completed one.
    EXPECT_EQ(h.app->history.size(), 1u);
}

TEST(Controller, QuarantineAllReportsWhatHappened) {
    Harness h;
    const fs::path a = h.file("t/a.txt", "EVIL a"), b = h.file("t/b.txt", "EVIL b"),
                   c = h.file("t/c.txt", "EVIL c");
    h.scan({h.tmp / "t"});
    ASSERT_EQ(h.app->results.size(), 3u);
    fs::remove(b);  // its quarantine will fail
    // Newest result first, whatever order the directory listed them in.
    std::vector<std::string> expected;
    // Built before quarantine_all runs, because that call takes the quarantined entries out of
    // results. The reverse walk gives newest first.
    for (auto d = h.app->results.rbegin(); d != h.app->results.rend(); ++d)
        expected.push_back(d->path == b
                               ? "error: quarantine failed: file no longer exists: " + b.native()
                               : "info: quarantined " + d->path.native() + " (Test.Pattern-1)");
    quarantine_all(*h.app);
    // One failure does not stop the rest: a and c are moved although b fails, wherever b falls in
    // the order.
    EXPECT_EQ(h.app->status, "Quarantined 2 item(s), 1 failed");
    ASSERT_EQ(h.app->results.size(), 1u);
    EXPECT_EQ(h.app->results[0].path, b);
    // result_keys must shrink together with results. A key left behind for a or c would make a
    // later find of that file look like a repeat.
    EXPECT_EQ(h.app->result_keys, std::unordered_set<std::string>{result_key(h.app->results[0])});
    EXPECT_EQ(h.app->quarantine.size(), 2u);
    EXPECT_FALSE(fs::exists(a) || fs::exists(c));
    const auto lines = h.log_lines();
    // The scan wrote its own lines first, so the last three are compared, one for each file.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
}

TEST(Controller, QuarantineOneByKeyThenRestoreDeleteAndEmpty) {
    Harness h;
    const fs::path a = h.file("t/a.txt", "EVIL a"), b = h.file("t/b.txt", "EVIL b"),
                   c = h.file("t/c.txt", "EVIL c");
    h.scan({h.tmp / "t"});
    // Spells the key out instead of calling result_key, which pins its form: the path, a colon,
    // then the signature name.
    for (const fs::path& p : {a, b, c})
        ASSERT_TRUE(quarantine_one(*h.app, p.native() + ":Test.Pattern-1"));
    // A key that is not on the list counts as nothing to do. It returns true and leaves the status
    // from the last real quarantine in place.
    EXPECT_TRUE(quarantine_one(*h.app, "no such key"));
    EXPECT_EQ(h.app->status, "Quarantined Test.Pattern-1");
    EXPECT_TRUE(h.app->results.empty());  // each leaves the list at once
    EXPECT_TRUE(h.app->result_keys.empty());
    ASSERT_EQ(h.app->quarantine.size(), 3u);
    // Quarantining it again is nothing to do, not a failure.
    EXPECT_TRUE(quarantine_one(*h.app, a.native() + ":Test.Pattern-1"));
    ASSERT_EQ(h.app->quarantine.size(), 3u);

    // The quarantine list is newest first, so index 0 is the file quarantined last.
    const int64_t newest = h.app->quarantine[0].id;  // c
    restore_quarantined(*h.app, newest);
    EXPECT_EQ(testing::read_file(c), "EVIL c");
    EXPECT_EQ(h.app->status, "Restored " + c.native());
    EXPECT_EQ(h.app->quarantine.size(), 2u);
    // Restoring over a file that is back in place fails and keeps the entry.
    write_file(b, "new b");
    // With c restored, b has moved up to index 0. The id is kept because the entry is addressed
    // again after the list has changed.
    const int64_t b_id = h.app->quarantine[0].id;
    restore_quarantined(*h.app, b_id);
    EXPECT_EQ(h.log_lines().back(), "error: restore failed: restoring to " + b.native() +
                                        ": a file already exists at that path");
    // Said where the user looks, not only in the log.
    EXPECT_EQ(h.app->status, "Could not restore b.txt: a file already exists at that path");
    // The error is stored under the entry's id, so it stays with its entry when positions in the
    // list shift. at() throws if nothing was stored, which fails the test.
    EXPECT_EQ(h.app->entry_errors.at(b_id),
              "Could not restore this file: a file already exists at that path");
    EXPECT_EQ(h.app->quarantine.size(), 2u);
    delete_quarantined(*h.app, b_id);
    EXPECT_EQ(h.log_lines().back(), "info: quarantine entry deleted");
    EXPECT_EQ(h.app->status, "Quarantine entry deleted");
    // The entry went with the first delete, so the same id now gives an error instead of a silent
    // success.
    delete_quarantined(*h.app, b_id);
    EXPECT_EQ(h.log_lines().back(),
              "error: delete failed: no quarantine entry with id " + std::to_string(b_id));
    // Of the three entries c was restored and b deleted, so just a is left, which gives the 1 in
    // the message.
    empty_quarantine_all(*h.app);
    EXPECT_EQ(h.log_lines().back(), "info: emptied quarantine (1 items)");
    EXPECT_EQ(h.app->status, "Emptied quarantine (1 items)");
    EXPECT_TRUE(h.app->quarantine.empty());
}

TEST(Controller, ActivityLogKeepsTheNewest500AndMirrorsToTheProcessLog) {
    Harness h;
    std::vector<std::string> mirrored;
    // The mirror goes through the process log's filter, so info has to be let through for halvorne
    // before the capture can see the entries.
    log::init(log::parse_filter("halvorne=info"), log::ColorMode::Never);
    log::set_capture([&](log::Level l, std::string_view target, std::string_view m) {
        mirrored.push_back(std::string(log::level_name(l)) + " " + std::string(target) + " " +
                           std::string(m));
    });
    // Odd numbers are warnings and even ones errors, so entry 599, the last, is a Warn.
    for (int i = 0; i < 600; ++i)
        log_activity(*h.app, i % 2 ? ActivityLevel::Warn : ActivityLevel::Error,
                     "entry " + std::to_string(i));
    // The capture writes to a local vector, so it has to be removed before that goes out of scope.
    // The line after it sets the log up from the environment again for later tests.
    log::set_capture(nullptr);
    log::init_from_environment();
    ASSERT_EQ(h.app->activity.size(), 500u);
    // 600 entries against a limit of 500 drop the oldest 100, entry 0 to entry 99.
    EXPECT_EQ(h.app->activity.front().message, "entry 100");
    EXPECT_EQ(h.app->activity.back(), (LogEntry{ActivityLevel::Warn, "entry 599"}));
    ASSERT_EQ(mirrored.size(), 600u);
    // Mirrored entries go out at info, and the activity level travels inside the text. An activity
    // error therefore reads "info ... error: entry 0".
    EXPECT_EQ(mirrored[0], "info halvorne::app error: entry 0");
}

// An update says what happened, in the log and the status line, puts the new signatures in
// use, and can be asked for again once it has ended.
TEST(Controller, SignatureUpdatesReportAndSwapInTheNewSet) {
    Harness h;
    request_signature_update(*h.app);
    request_signature_update(*h.app);  // one at a time
    ASSERT_EQ(h.jobs.size(), 1u);
    EXPECT_EQ(h.jobs[0].kind, SignatureJobKind::Update);
    EXPECT_EQ(h.jobs[0].signature_dir, h.dir.signatures);
    EXPECT_EQ(h.app->signature_job, SignatureJobKind::Update);
    EXPECT_EQ(h.app->status, "Updating signatures\u2026");
    prepare_signatures(*h.app);  // nor another job beside it
    EXPECT_EQ(h.jobs.size(), 1u);

    // A stage event replaces the status text as it stands; the job stays pending until a report
    // arrives.
    ASSERT_TRUE(h.job_events->send(SignatureStage{"Downloading main.cvd (2 of 3)\u2026"}));
    drain_signature_events(*h.app);
    EXPECT_EQ(h.app->status, "Downloading main.cvd (2 of 3)\u2026");
    // The set is empty because it is recognised by its pointer: the check below asks whether this
    // very object was put in use.
    auto fresh = std::make_shared<SignatureSet>();
    const std::vector<CvdInfo> headers = {{"daily.cvd", 27480, 1765000000}};
    // A mixed report: one file updated, one failed. The status tells of the success, while the log
    // names both files and the reason for the failure.
    ASSERT_TRUE(h.job_events->send(
        UpdateReport{std::vector<UpdateOutcome>{{"daily.cvd", std::nullopt, 10, true},
                                                {"main.cvd", "no network connection", 0, false}},
                     fresh, std::nullopt, headers}));
    drain_signature_events(*h.app);
    EXPECT_FALSE(h.app->signature_job);
    EXPECT_EQ(h.app->status, "Updated: daily.cvd");
    EXPECT_EQ(h.app->signatures, fresh);
    EXPECT_EQ(h.app->databases, headers);
    const auto lines = h.log_lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"info: updated daily.cvd",
                                        "warn: could not update main.cvd: no network connection",
                                        "info: the new signatures are in use"}));

    // Every file failing for one reason says that reason, and the set in use stays.
    request_signature_update(*h.app);
    // The report cleared signature_job, which is what lets this second request through after the
    // earlier repeat was turned away.
    ASSERT_EQ(h.jobs.size(), 2u);
    // Both files carry the same reason, so the status gives it once. The null set means there is
    // nothing to swap in.
    ASSERT_TRUE(h.job_events->send(
        UpdateReport{std::vector<UpdateOutcome>{{"daily.cvd", "no network connection", 0, false},
                                                {"main.cvd", "no network connection", 0, false}},
                     nullptr,
                     std::nullopt,
                     {}}));
    drain_signature_events(*h.app);
    EXPECT_EQ(h.app->status, "Update failed: no network connection");
    EXPECT_TRUE(h.app->last_update_failed);
    EXPECT_EQ(h.app->signatures, fresh);
    EXPECT_EQ(h.log_lines().back(), "error: signature update failed: no network connection");

    // An update that ends without a word is a failure too.
    request_signature_update(*h.app);
    // Drops the sending end without a report. The drain finds the channel disconnected while a job
    // is still pending and treats that as a failure, so the user is not left with an update that
    // seems to run on.
    h.job_events.reset();
    drain_signature_events(*h.app);
    EXPECT_FALSE(h.app->signature_job);
    EXPECT_EQ(h.app->status, "Update failed: the job ended without a report");
}

// A window opens before its signatures: nothing can be scanned until a set is loaded; a
// failed first load says why in plain words and can be retried, or the set imported.
TEST(Controller, AWindowWithoutSignaturesSaysWhyAndCanRetry) {
    Harness h;
    h.reopen(false);
    prepare_signatures(*h.app);
    ASSERT_EQ(h.jobs.size(), 1u);
    EXPECT_EQ(h.jobs[0].kind, SignatureJobKind::Prepare);
    // The file exists and would match, so the missing signature set is the one thing that stops
    // this scan. The text says "not ready yet" while the job is pending.
    start_scan(*h.app, {ScanKind::Custom, {h.file("a.txt", "EVIL")}}, h.app->options);
    EXPECT_FALSE(h.app->scanning);
    EXPECT_EQ(h.app->status, "The signatures are not ready yet");

    // The load error has a short message and a list of details. The window shows the message, and
    // the log joins both with a colon.
    ASSERT_TRUE(h.job_events->send(
        UpdateReport{std::vector<UpdateOutcome>{{"daily.cvd", "no network connection", 0, false}},
                     nullptr,
                     Error{"no network connection", {"download failed with status exit status: 6"}},
                     {}}));
    drain_signature_events(*h.app);
    EXPECT_FALSE(h.app->signature_job);
    EXPECT_EQ(h.app->signature_problem, "no network connection");
    EXPECT_EQ(h.app->status, "No signature database yet: no network connection");
    EXPECT_EQ(h.log_lines().back(),
              "error: could not load the signatures: no network connection: download failed "
              "with status exit status: 6");
    start_scan(*h.app, {ScanKind::Custom, {h.tmp / "a.txt"}}, h.app->options);
    // With the job ended the wording changes from "not ready yet" to "No signature database yet",
    // since waiting would no longer help.
    EXPECT_EQ(h.app->status, "No signature database yet");

    // This folder is not created: the request is just recorded in h.jobs, so what matters is that
    // the kind and the path are passed on.
    import_signatures(*h.app, h.tmp / "elsewhere");
    ASSERT_EQ(h.jobs.size(), 2u);
    EXPECT_EQ(h.jobs[1].kind, SignatureJobKind::Import);
    EXPECT_EQ(h.jobs[1].import_from, h.tmp / "elsewhere");
    // Loads the harness's own signature files and sends the set as the import's result, so the
    // scan below has real signatures to match with.
    auto set = load_cvd_directory(h.dir.signatures);
    ASSERT_TRUE(set);
    ASSERT_TRUE(
        h.job_events->send(UpdateReport{std::vector<UpdateOutcome>{}, *set, std::nullopt, {}}));
    drain_signature_events(*h.app);
    EXPECT_TRUE(h.app->signature_problem.empty());
    EXPECT_EQ(h.app->status, "Ready");
    // The same file that was refused twice is now scanned and found, which shows the delivered set
    // is in use.
    h.scan({h.tmp / "a.txt"});
    EXPECT_EQ(h.app->results.size(), 1u);
}

// The real job body: each step is told as it starts; a first start without any database and
// without a network ends with the reason, an import loads what the folder holds.
TEST(SignatureJob, AFirstStartOfflineSaysWhyAndAnImportLoads) {
    testing::TempDir tmp;
    // A stand-in curl that fails like a machine without a network.
    testing::write_file(tmp / "bin/curl",
                        "#!/bin/sh\necho 'curl: (6) Could not resolve host' >&2\nexit 6\n");
    fs::permissions(tmp / "bin/curl", fs::perms(0755));
    const testing::ScopedEnv path("PATH", (tmp / "bin").native() + ":/usr/bin:/bin");
    auto run = [&](SignatureJobRequest request) {
        auto [sender, receiver] = make_channel<SignatureEvent>();
        int wakes = 0;
        // Runs on the calling thread, so its events are already queued when it returns and the
        // loop below can stop at the first receive without a value.
        detail::run_signature_job(request, sender, [&] { ++wakes; }, {});
        std::vector<std::string> stages;
        std::optional<UpdateReport> report;
        for (auto r = receiver.try_receive(); r.status == ReceiveStatus::Value;
             r = receiver.try_receive()) {
            if (auto* s = std::get_if<SignatureStage>(&*r.value)) {
                stages.push_back(s->text);
            } else {
                report = std::get<UpdateReport>(std::move(*r.value));
            }
        }
        // One wake for each stage and one for the report: the offline run has 4 stages and so 5
        // wakes. An event without a wake could sit unseen in an idle window.
        EXPECT_EQ(wakes, static_cast<int>(stages.size()) + 1);
        return std::pair(stages, std::move(report));
    };

    const fs::path sigs = tmp / "sigs";
    const fs::path no_system = tmp / "no-system";  // no system installation to import
    // The signature folder does not exist yet and there is no system copy, so Prepare goes on to
    // downloads. It tries each of the three files even though the first already failed.
    auto [stages, report] = run({SignatureJobKind::Prepare, sigs, {}, no_system});
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->signatures);
    ASSERT_TRUE(report->load_error);
    // The failure of curl is turned into plain words; its own error text does not appear in the
    // message.
    EXPECT_EQ(report->load_error->message, "no network connection");
    EXPECT_EQ(stages, (std::vector<std::string>{"Loading signatures\u2026",
                                                "Downloading daily.cvd (1 of 3)\u2026",
                                                "Downloading main.cvd (2 of 3)\u2026",
                                                "Downloading bytecode.cvd (3 of 3)\u2026"}));

    fs::create_directories(tmp / "usb");
    // One signature line in one database file, which is where the total of 1 and the single entry
    // in databases come from.
    ASSERT_TRUE(
        write_cvd(tmp / "usb/main.cvd", {{"t.hdb", "900150983cd24fb0d6963f7d28e17f72:3:T-1\n"}}));
    std::tie(stages, report) = run({SignatureJobKind::Import, sigs, tmp / "usb", no_system});
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->signatures) << (report->load_error ? report->load_error->message : "");
    EXPECT_EQ(report->signatures->counts.total, 1u);
    ASSERT_EQ(report->databases.size(), 1u);
    EXPECT_EQ(report->databases[0].name, "main.cvd");
    EXPECT_EQ(stages,
              (std::vector<std::string>{
                  "Importing signatures from " + (tmp / "usb").native() + "\u2026",
                  "Loading signatures\u2026", "Preparing signatures (first start only)\u2026"}));
    // The next start finds the compiled form: nothing to prepare.
    std::tie(stages, report) = run({SignatureJobKind::Prepare, sigs, {}, no_system});
    // This is the same request that failed offline in the first run. The import has filled the
    // signature folder, so no download is tried.
    ASSERT_TRUE(report && report->signatures);
    EXPECT_EQ(stages, std::vector<std::string>{"Loading signatures\u2026"});
}

// The end of a scan is told through the desktop only while the user looks elsewhere.
TEST(Controller, AScanEndingBehindTheUsersBackIsNotified) {
    std::vector<std::pair<std::string, std::string>> sent;
    Harness h([&](AppServices& s) {
        // Collects title and body instead of showing anything on the desktop. The vector is
        // declared before the harness, so it outlives whatever calls this.
        s.notify = [&](const std::string& t, const std::string& b) { sent.emplace_back(t, b); };
    });
    const fs::path evil = h.file("t/a.txt", "EVIL");
    h.scan({evil});
    EXPECT_TRUE(sent.empty());
    // The flag stays false for both scans that follow, so each sends one notification, while the
    // focused scan above sent none.
    h.app->window_focused = false;
    h.scan({evil});
    h.scan({h.file("clean/b.txt", "fine")});
    // The body is the status line's text, and the title tells a scan with threats from a clean
    // one.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                        {"Threats found", "Scan complete. 1 threat(s) found."},
                        {"Scan complete", "Scan complete. No threats found."}}));
}

TEST(Controller, ScansThatFailEndAndLeaveTheScanningState) {
    // Each case breaks one service through adjust. expected_log is the whole log, so an extra or
    // missing line fails as well.
    struct Case {
        const char* name;
        std::function<void(AppServices&)> adjust;
        std::vector<std::string> expected_log;
        const char* status;
    };
    const std::vector<Case> cases{
        {"scan throws",
         [](AppServices& s) {
             // An exception that left a thread's function would end the process, so the job has to
             // catch it and send its text back as the failure.
             s.scan = [](auto&&...) -> Status { throw std::runtime_error("boom"); };
         },
         {"info: started Custom scan", "error: scan failed: boom"},
         "Scan failed: boom"},
        {"job dropped without running",
         [](AppServices& s) {
             // Reports success but discards the function without running it. What the function
             // held goes with it, so no result can come and the drain has to see that the scan is
             // over.
             s.start_thread = [](std::function<void()>) { return Result<std::thread>(); };
         },
         {"info: started Custom scan", "error: scan failed: scan ended without a result"},
         "Scan failed: scan ended without a result"},
        {"no thread",
         [](AppServices& s) {
             // Here starting the thread itself fails, so the log has no "started" line. The
             // system's reason goes to the log, and the status stays short.
             s.start_thread = [](std::function<void()>) {
                 return Result<std::thread>(unexpected(os_error(EAGAIN)));
             };
         },
         {"error: could not start the scan: Resource temporarily unavailable (os error 11)"},
         "Could not start the scan"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to the failure messages, since the cases share the same
        // expectations.
        SCOPED_TRACE(c.name);
        Harness h(c.adjust);
        fs::create_directories(h.tmp / "t");
        start_scan(*h.app, {ScanKind::Custom, {h.tmp / "t"}}, h.app->options);
        h.finish();
        EXPECT_EQ(h.log_lines(), c.expected_log);
        EXPECT_EQ(h.app->status, c.status);
        EXPECT_FALSE(h.app->events || h.app->cancel_handle);
    }
}

TEST(Controller, UnreadableItemsAndUnrecordedScansAreNotSilent) {
    Harness h([](AppServices& s) {
        s.scan = [](const ScanRequest&, const SignatureSet&, ScanObserver& o,
                    ScanProgress& p) -> Status {
            // Each item is reported twice over: add_error raises the count shown in the status,
            // on_skipped supplies the log line with path and reason.
            p.add_error();
            o.on_skipped(SkippedItem{"/t/locked", SkipReason::CannotRead, "Permission denied"});
            p.add_error();
            o.on_skipped(SkippedItem{"/t/huge", SkipReason::TooLarge, "512 MiB"});
            return {};
        };
    });
    // Without a store the scan must still end normally. The lost record becomes a warning between
    // the skipped items and the closing lines.
    h.slot->store.reset();  // nowhere to record
    fs::create_directories(h.tmp / "t");
    h.scan({h.tmp / "t"});
    EXPECT_EQ(h.app->status, "Scan complete. No threats found. 2 item(s) could not be scanned.");
    EXPECT_EQ(
        h.log_lines(),
        (std::vector<std::string>{
            "info: started Custom scan", "warn: cannot read /t/locked: Permission denied",
            "warn: skipped /t/huge: larger than 512 MiB",
            "warn: could not record the scan: the record store is "
            "not open",
            "info: scan complete, no threats found", "warn: 2 item(s) could not be scanned"}));
    // A list that cannot be read stays as it was.
    h.scan({h.tmp / "t"});
    ASSERT_TRUE(testing::sql_exec(h.dir.database, "DROP TABLE scans"));
    // A made-up entry that the database does not hold. It can still be there after refresh_lists
    // just if the failed read left the list alone.
    h.app->history.push_back(ScanRecord{.id = 42});
    refresh_lists(*h.app);
    ASSERT_EQ(h.app->history.size(), 1u);
    EXPECT_EQ(h.app->history[0].id, 42);
    // Compares the beginning alone, since the database's own error text follows.
    EXPECT_TRUE(h.log_lines().back().starts_with("warn: could not read the scan history: "));
}

TEST(Controller, AFinishedScanWaitsForASlowWindowAndAGoneWindowStillRecords) {
    // Atomic because the wake callback can run on the scan's thread, and declared outside both
    // harnesses so it outlives them.
    std::atomic<int> wakes{0};
    {
        Harness h([&](AppServices& s) { s.wake = [&] { ++wakes; }; });
        h.file("t/e", "EVIL");
        start_scan(*h.app, {ScanKind::Custom, {h.tmp / "t"}}, h.app->options);
        // Waits for the wake without draining, so the events pile up as they would behind a busy
        // window.
        while (wakes == 0)
            std::this_thread::sleep_for(200us);
        // Everything queued while the window was busy is folded in by one drain.
        drain_scan_events(*h.app);
        EXPECT_FALSE(h.app->scanning);
        EXPECT_EQ(h.app->results.size(), 1u);
    }
    // The first harness is gone by now, so nothing of it can still raise the counter after this
    // reset.
    wakes = 0;
    Harness h([&](AppServices& s) { s.wake = [&] { ++wakes; }; });
    h.file("t/e", "EVIL");
    start_scan(*h.app, {ScanKind::Custom, {h.tmp / "t"}}, h.app->options);
    h.app.reset();  // the window closes while the scan runs: it is cancelled and waited for
    // Closing the app waits for the scan, so the counter can be read right away without polling.
    EXPECT_EQ(wakes, 1);
    // The row is there although this test drained nothing: recording a scan does not depend on a
    // window taking in its events.
    EXPECT_EQ(h.sql("SELECT count(*) FROM scans"), "1\n");
}

}  // namespace
}  // namespace halvorne
