// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "app/controller.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "app/guarded.hpp"
#include "app/signature_jobs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "engine/targets.hpp"
#include "sigset/signature_store.hpp"
#include "storage/allow_list.hpp"
#include "storage/scan_settings.hpp"
#include "storage/unresolved.hpp"
#include "storage/vault.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// Both the level test and the write in log_activity use this name, so the two consult the same log
// filter.
constexpr std::string_view kTarget = "halvorne::app";

using detail::guarded;

// Reloads the quarantine list; the caller holds the store lock.
void reload_quarantine(AppState& app) {
    // The old list is replaced only after a successful read. On an error the window keeps the
    // entries it had and the activity log gets a warning.
    if (auto entries = app.store.list_quarantine()) {
        app.quarantine = std::move(*entries);
    } else {
        log_activity(app, ActivityLevel::Warn,
                     "could not read the quarantine list: " + entries.error().message);
    }
}

// Moves one file into the vault and returns the id of its new entry, which quarantine_one needs
// for its undo offer. The result list is left alone: callers take the result off themselves, and
// on an error they also do the reporting, since nothing is logged here.
Result<int64_t> quarantine_detection(AppState& app, const Detection& d) {
    int64_t id = 0;
    {
        std::lock_guard lock(app.store_mutex);
        auto entry = quarantine_file(app.store, d);
        if (!entry) return unexpected(entry.error());
        id = entry->id;
        // Done under the same lock as the move, so no other holder of the store lock can change
        // the entries between the two.
        reload_quarantine(app);
    }
    log_activity(app, ActivityLevel::Info,
                 fmt::format("quarantined {} ({})", printable_path(d.path), d.virus_name));
    app.status = "Quarantined " + d.virus_name;
    return id;
}

// Lists a finding, or renews the one listed under its key (the newer scan's view of the file);
// the key.
std::string add_result(AppState& app, Detection d) {
    // The key is taken before the detection is moved from, because it is built from the path,
    // members and name inside it.
    std::string key = result_key(d);
    // The results and result_keys must change together: a key is in the set exactly when one
    // listed result has it. A failed insert therefore means the result is already listed, and the
    // loop overwrites it in place, so its position stays the same.
    if (app.result_keys.insert(key).second) {
        app.results.push_back(std::move(d));
    } else {
        for (Detection& listed : app.results)
            if (result_key(listed) == key) listed = std::move(d);
    }
    return key;
}

// Takes the result at `i` off the list.
void drop_result(AppState& app, size_t i) {
    // The key has to be a copy made first: after the erase the result it is built from is gone. A
    // callers' loop that drops while iterating must run from the back, since the results after
    // this one move down by one.
    const std::string key = result_key(app.results[i]);
    app.result_errors.erase(key);
    app.result_keys.erase(key);
    app.results.erase(app.results.begin() + static_cast<ptrdiff_t>(i));
}

// Shows why an action on a result failed, on its card and in the status line.
void note_failure(AppState& app, const Detection& d, std::string_view action, const Error& e) {
    const std::string why = plain_reason(e);
    // Stored under the result's key, so a later failure on the same result replaces the text, and
    // drop_result clears it.
    app.result_errors[result_key(d)] = fmt::format("Could not {} this file: {}", action, why);
    app.status = fmt::format("Could not {} {}: {}", action, printable_path(d.path.filename()), why);
}

// Shows why an action on a quarantine entry failed, on its card and in the status line.
void note_entry_failure(AppState& app, int64_t id, std::string_view action, const Error& e) {
    const std::string why = plain_reason(e);
    app.entry_errors[id] = fmt::format("Could not {} this file: {}", action, why);
    // The name comes from the list in memory. If the id is not listed there, the status line falls
    // back to this, as in "Could not restore the file: ...".
    std::string name = "the file";
    for (const QuarantineEntry& q : app.quarantine)
        if (q.id == id) name = printable_path(fs::path(q.original_path).filename());
    app.status = fmt::format("Could not {} {}: {}", action, name, why);
}

// Lists the threats of earlier runs that still stand.
void load_unresolved(AppState& app) {
    // Declared outside the block so the lock covers only the store reads. Logging and adding to
    // the list come after it is released.
    Result<std::vector<Detection>> found;
    {
        std::lock_guard lock(app.store_mutex);
        auto allow = load_allow_list(app.store);
        // An allow-list that cannot be read does not stop the load: a null pointer is passed in
        // its place.
        found = load_unresolved_threats(app.store, allow ? allow->get() : nullptr);
    }
    if (!found) {
        log_activity(app, ActivityLevel::Warn,
                     "could not read the unresolved threats: " + found.error().message);
        return;
    }
    // Oldest first, as scans add them.
    for (auto it = found->rbegin(); it != found->rend(); ++it)
        add_result(app, std::move(*it));
    if (!app.results.empty())
        log_activity(app, ActivityLevel::Warn,
                     fmt::format("{} threat(s) from earlier scans still need attention",
                                 app.results.size()));
}

}  // namespace

// Compares the fresh status with the stored one before replacing it, and reads the store again
// only when there is reason to. The caller supplies the time, against which guard_running judges
// whether the status still counts as running.
bool poll_guard(AppState& app, int64_t now_seconds) {
    const fs::path file = app.store.data_dir().root / kGuardStatusFile;
    std::optional<GuardStatus> status = read_guard_status(file);
    const bool running = status && guard_running(*status, now_seconds);
    // Must be read before app.guard is overwritten below. Going from 3 detections to 5 while
    // protection was already running reloads the unresolved threats; the same rise seen when it
    // was not running at the last look does not.
    const uint64_t found_before = app.guard ? app.guard->detections : 0;
    const bool was_running = app.guard_running;
    // The counters can be compared only when both statuses exist. The last test covers the rest, a
    // status that has appeared or vanished since the previous call.
    const bool changed = running != was_running ||
                         (status && app.guard &&
                          (status->files_scanned != app.guard->files_scanned ||
                           status->detections != app.guard->detections)) ||
                         status.has_value() != app.guard.has_value();
    app.guard = std::move(status);
    app.guard_running = running;
    if (running != was_running)
        log_activity(app, ActivityLevel::Info,
                     running ? "real-time protection is running" : "real-time protection stopped");
    // What the guard found is in the record store: the list is read again.
    if (app.guard && app.guard->detections > found_before && was_running) load_unresolved(app);
    return changed;
}

namespace {

// The job sends Finished last and then only returns: the wait is short.
void join_scan_thread(AppState& app) {
    // A thread that was never started or is already joined is not joinable, so repeated calls are
    // harmless. The id test is there because a thread joining itself would be a deadlock.
    if (app.scan_thread.joinable() && app.scan_thread.get_id() != std::this_thread::get_id())
        app.scan_thread.join();
}

// Ends a scan on the window's side: joins the thread, releases what belonged to the run, reloads
// the lists, then builds the status line piece by piece. The notification goes last because it
// sends that finished line as its text.
void finish_scan(AppState& app, FinishedEvent f) {
    join_scan_thread(app);
    app.scanning = false;
    // The final figures replace the running ones that drain_scan_events had been collecting.
    app.live = f.stats;
    app.last_outcome = f.outcome;
    app.last_failed = f.error.has_value();
    // A listed file that is gone by now (removed by the user or another program) needs nothing.
    for (size_t i = app.results.size(); i-- > 0;) {
        struct stat st {};
        // Only ENOENT drops a result; with another error, such as a denied permission, the file
        // may still be there. lstat looks at the link itself, so a symbolic link whose target is
        // gone stays listed. Walking from the back keeps the indexes still to visit valid.
        if (lstat(app.results[i].path.c_str(), &st) != 0 && errno == ENOENT) drop_result(app, i);
    }
    // Dropping the channel and the handle makes later calls of drain_scan_events and cancel_scan
    // do nothing until the next scan starts.
    app.events.reset();
    app.cancel_handle.reset();
    app.scan_start.reset();
    if (f.error) log_activity(app, ActivityLevel::Error, "scan failed: " + *f.error);
    if (f.record_error)
        log_activity(app, ActivityLevel::Warn, "could not record the scan: " + *f.record_error);
    refresh_lists(app);
    // Counts the distinct findings of this scan, not the whole list, which may hold older ones.
    // With two results listed before and a scan that finds three, one of them a repeat, the list
    // has four but the message says 3.
    const size_t n = app.scan_keys.size();
    switch (f.outcome) {
        case ScanOutcome::Cancelled:
            // Cancelled also carries failures: the error text is what tells a scan that broke off
            // from one the user stopped.
            if (f.error) {
                app.status = "Scan failed: " + *f.error;
            } else {
                app.status = "Scan cancelled.";
                log_activity(app, ActivityLevel::Warn, "scan cancelled");
            }
            break;
        case ScanOutcome::ThreatsFound:
            app.status = fmt::format("Scan complete. {} threat(s) found.", n);
            log_activity(app, ActivityLevel::Warn,
                         fmt::format("scan complete, {} threats found", n));
            break;
        case ScanOutcome::Clean:
            app.status = "Scan complete. No threats found.";
            log_activity(app, ActivityLevel::Info, "scan complete, no threats found");
            break;
    }
    // Nothing is kept back without a trace.
    if (f.stats.allowed > 0) {
        log_activity(app, ActivityLevel::Info,
                     fmt::format("{} detection(s) allowed by the allow-lists", f.stats.allowed));
        // Appended to the sentence chosen above, so a line can read "Scan complete. No threats
        // found. 2 detection(s) allowed."
        app.status += fmt::format(" {} detection(s) allowed.", f.stats.allowed);
    }
    // A scan that could not read everything is not a clean bill of health.
    if (f.stats.errors > 0) {
        log_activity(app, ActivityLevel::Warn,
                     fmt::format("{} item(s) could not be scanned", f.stats.errors));
        app.status += fmt::format(" {} item(s) could not be scanned.", f.stats.errors);
    }
    // A user who went on with something else hears of the end.
    if (!app.window_focused && app.services.notify) {
        // The first two outcomes are tested before the error, in line with the switch above, so
        // "Scan failed" is reached only for a cancelled outcome that has an error.
        const char* title = f.outcome == ScanOutcome::ThreatsFound ? "Threats found"
                            : f.outcome == ScanOutcome::Clean      ? "Scan complete"
                            : f.error                              ? "Scan failed"
                                                                   : "Scan cancelled";
        app.services.notify(title, app.status);
    }
}

}  // namespace

std::string_view level_text(ActivityLevel level) {
    switch (level) {
        case ActivityLevel::Info:
            return "info";
        case ActivityLevel::Warn:
            return "warn";
        case ActivityLevel::Error:
            return "error";
    }
    // Reached only by a value that is none of the enumerators. Without it such a value would run
    // off the end of the function.
    return "info";
}

// Fills in the two services that start threads. The priority is reduced to a bool that the lambdas
// copy, because they outlive this call and its parameter.
AppServices default_services(ThreadPriority priority) {
    AppServices s;
    const bool background = priority == ThreadPriority::Background;
    // The return type is spelled out because the two returns have different types. std::thread
    // reports a failed start by throwing; turning that into an error lets start_scan refuse the
    // scan in the ordinary way.
    s.start_thread = [background](std::function<void()> body) -> Result<std::thread> {
        try {
            return std::thread([background, body = std::move(body)] {
                // Runs inside the new thread, before the body, so the thread that called
                // start_thread keeps its own priority.
                if (background) lower_thread_priority();
                body();
            });
        } catch (const std::system_error& e) {
            return unexpected(os_error(e.code()));
        }
    };
    s.start_signature_job = [background](SignatureJobRequest request, Sender<SignatureEvent> events,
                                         std::function<void()> wake) {
        // jthread passes its own stop token as the first argument, which is how a stop request,
        // including the one made by its destructor, reaches the job. The lambda is mutable so that
        // the captured values are not const when handed on.
        return std::jthread([background, request = std::move(request), events = std::move(events),
                             wake = std::move(wake)](std::stop_token stop) mutable {
            if (background) lower_thread_priority();
            detail::run_signature_job(request, events, wake, stop);
        });
    };
    return s;
}

AppState::~AppState() {
    // Cancelling must come before the join, or closing the window would wait for the whole scan.
    // The join itself is required: destroying a std::thread that is still joinable terminates the
    // program.
    if (cancel_handle) cancel_handle->cancel();
    join_scan_thread(*this);
    // job_thread: a jthread, asked to stop and joined by its own destructor.
}

// For /a.zip with members x and y and the name N, the key is "/a.zip//x//y:N". The same file found
// under two names therefore gives two results.
std::string result_key(const Detection& d) {
    std::string key = display_path(d.path);
    for (const std::string& m : d.members)
        key += "//" + lossy_utf8(m);
    return key + ":" + d.virus_name;
}

std::unique_ptr<AppState> create_app(Store store, SignatureSetHandle signatures,
                                     std::shared_ptr<StoreSlot> slot, AppServices services) {
    auto app = std::make_unique<AppState>(std::move(store), std::move(signatures), std::move(slot),
                                          std::move(services));
    // The databases are described only when a signature set was handed in; otherwise the field
    // keeps its initial value.
    if (app->signatures) app->databases = describe_databases(app->store.data_dir().signatures);
    refresh_lists(*app);
    // Guarded on its own, so that a failure here still returns a usable state with the lists
    // already loaded.
    guarded(*app, "reading the unresolved threats", [&] { load_unresolved(*app); });
    return app;
}

void log_activity(AppState& app, ActivityLevel level, std::string message) {
    // Checked first so that the text is formatted only when it will be written. The entry's own
    // level goes into the text, since the process log gets info for each of them.
    if (log::enabled(log::Level::Info, kTarget))
        log::write(log::Level::Info, kTarget, fmt::format("{}: {}", level_text(level), message));
    // Making room before the append keeps the log from growing past its cap.
    if (app.activity.size() >= kActivityLogCap) app.activity.pop_front();
    app.activity.push_back(LogEntry{level, std::move(message)});
}

void refresh_lists(AppState& app) {
    guarded(app, "refreshing the lists", [&] {
        // One lock covers all three reads, so the lists show the store at the same moment as far
        // as other holders of this lock are concerned.
        std::lock_guard lock(app.store_mutex);
        reload_quarantine(app);
        detail::reload_allow_list(app);
        if (auto scans = app.store.list_scans()) {
            app.history = std::move(*scans);
        } else {
            log_activity(app, ActivityLevel::Warn,
                         "could not read the scan history: " + scans.error().message);
        }
    });
}

void start_scan(AppState& app, const ScanTarget& target, const ScanOptions& options) {
    guarded(app, "starting the scan", [&] {
        // The checks run in order and each return leaves the previous scan's data in place,
        // changing at most the log and the status line. Scan state is replaced only after the new
        // thread has started.
        if (app.scanning) {
            log_activity(app, ActivityLevel::Warn, "a scan is already running");
            return;
        }
        if (!app.signatures) {
            log_activity(app, ActivityLevel::Warn,
                         "no signature database yet: nothing to scan with");
            app.status = app.signature_job ? "The signatures are not ready yet"
                                           : "No signature database yet";
            return;
        }
        std::vector<fs::path> locations = resolve_targets(target);
        if (locations.empty()) {
            log_activity(app, ActivityLevel::Error, "no valid scan targets");
            app.status = "No valid scan targets";
            return;
        }
        // A path typed by the user that cannot be read must not come back as a clean scan.
        if (target.kind == ScanKind::Custom) {
            // One unreadable location refuses the whole scan, even when the others could be read.
            for (const fs::path& l : locations) {
                if (auto ok = check_location(l); !ok) {
                    log_activity(
                        app, ActivityLevel::Error,
                        fmt::format("cannot scan {}: {}", printable_path(l), ok.error().message));
                    app.status = "Cannot scan " + printable_path(l);
                    return;
                }
            }
        }
        fs::path data_root;
        // A copy, because the user's settings are merged into it and the caller's options must
        // stay as they are.
        ScanOptions settled = options;
        {
            // Held only while the settings are read and released before the thread starts.
            std::lock_guard lock(app.store_mutex);
            data_root = app.store.data_dir().root;
            // The user's exclusions and allow-list, as they are now.
            if (auto applied = apply_user_settings(settled, app.store, app.config); !applied) {
                log_activity(app, ActivityLevel::Error,
                             "cannot start the scan: " + one_line(applied.error()));
                app.status = "Cannot start the scan: " + applied.error().message;
                return;
            }
        }
        auto [sender, receiver] = make_channel<ScanEvent>();
        // Shared by both sides: the job holds one reference, and the window keeps the other as its
        // cancel handle.
        auto progress = std::make_shared<ScanProgress>();
        const std::string name(display_name(target.kind));
        // The job sits behind a shared pointer because start_thread takes a std::function, which
        // needs a copyable callable. Capturing the pointer works even if the job itself can only
        // be moved.
        auto job = std::make_shared<ScanJob>(ScanJob{
            .events = std::move(sender),
            .request = make_scan_request(locations, settled, data_root),
            .scan_type = name,
            .targets = targets_text(locations),
            .started_wall = std::chrono::system_clock::now(),
            .started_mono = std::chrono::steady_clock::now(),
            .signatures = app.signatures,
            .progress = progress,
            .record = record_into(app.slot),
            .scan = app.services.scan,
            .report_every = app.services.report_every,
            .wake = app.services.wake,
        });
        // Has to be read before the thread starts, since the thread moves the job's contents out
        // and reading them afterwards would race with it.
        const auto started_mono = job->started_mono;
        auto started = app.services.start_thread([job] { run_scan_job(std::move(*job)); });
        if (!started) {
            log_activity(app, ActivityLevel::Error,
                         "could not start the scan: " + started.error().message);
            app.status = "Could not start the scan";
            return;
        }
        // Joining is needed before the assignment below, as assigning to a std::thread that is
        // still joinable terminates the program.
        join_scan_thread(app);  // the last scan's, which has ended
        app.scan_thread = std::move(*started);
        app.scanning = true;
        app.live = {};
        app.live_folder.clear();
        // Only the keys of the last scan are forgotten. Its results stay listed until they are
        // dealt with or their files are gone.
        app.scan_keys.clear();
        app.scan_type = name;
        app.locations = std::move(locations);
        app.cancel_handle = std::move(progress);
        // Events the new thread has sent by now are waiting in the channel and are read by the
        // next drain_scan_events.
        app.events = std::move(receiver);
        app.scan_start = started_mono;
        app.last_outcome.reset();
        log_activity(app, ActivityLevel::Info, "started " + name);
        app.status = name + " in progress...";
    });
}

void cancel_scan(AppState& app) {
    // The handle stays set after a request. The scan counts as running until its end is drained,
    // so start_scan goes on refusing a new one in the meantime.
    if (!app.cancel_handle) return;
    app.cancel_handle->cancel();
    log_activity(app, ActivityLevel::Warn, "cancel requested");
    app.status = "Cancelling...";
}

void drain_scan_events(AppState& app) {
    guarded(app, "reading scan events", [&] {
        if (!app.events) return;
        // The end is only noted inside the loop and acted on after it, because finish_scan
        // destroys the channel the loop is reading from.
        std::optional<FinishedEvent> finished;
        while (true) {
            auto r = app.events->try_receive();
            if (r.status == ReceiveStatus::Empty) break;
            if (r.status == ReceiveStatus::Disconnected) {
                // A closed channel is normal once the final event has been read. Without one, an
                // end is made up from the live figures, and its error text makes finish_scan
                // report "Scan failed: scan ended without a result" rather than a cancellation.
                if (!finished) {
                    finished = FinishedEvent{.stats = app.live,
                                             .outcome = ScanOutcome::Cancelled,
                                             .error = "scan ended without a result"};
                }
                break;
            }
            if (auto* p = std::get_if<ProgressEvent>(&*r.value)) {
                // Copied field by field, because threats_found is counted from the detection
                // events and must not be overwritten by a progress report.
                app.live.files_scanned = p->stats.files_scanned;
                app.live.bytes_scanned = p->stats.bytes_scanned;
                app.live.errors = p->stats.errors;
                // An event without a folder leaves the last one showing.
                if (!p->folder.empty()) app.live_folder = std::move(p->folder);
                app.live.elapsed_secs =
                    app.scan_start ? std::chrono::duration<double>(
                                         std::chrono::steady_clock::now() - *app.scan_start)
                                         .count()
                                   : 0.0;
            } else if (auto* d = std::get_if<DetectionEvent>(&*r.value)) {
                // add_result returns the key for a renewed result too, so a threat listed earlier
                // still counts as found by this scan. The set ignores repeats, while the live
                // counter below goes up with every detection event.
                app.scan_keys.insert(add_result(app, std::move(d->detection)));
                ++app.live.threats_found;
            } else if (auto* k = std::get_if<SkippedEvent>(&*r.value)) {
                log_activity(app, ActivityLevel::Warn, skipped_text(k->item));
            } else {
                finished = std::get<FinishedEvent>(std::move(*r.value));
            }
        }
        if (finished) finish_scan(app, std::move(*finished));
    });
}

Status quarantine_one(AppState& app, std::string_view key) {
    try {
        // A cheap test before the search, which builds the key of each result it passes.
        if (!app.result_keys.contains(std::string(key))) return {};
        for (size_t i = 0; i < app.results.size(); ++i) {
            if (result_key(app.results[i]) != key) continue;
            // A copy, since the listed result is erased on success while the undo offer, or the
            // failure note, still needs the detection.
            Detection d = app.results[i];
            auto id = quarantine_detection(app, d);
            if (!id) {
                note_failure(app, d, "quarantine", id.error());
                return unexpected(id.error());
            }
            // The index is still right here: quarantine_detection changes the quarantine list, the
            // log and the status, but not the results.
            drop_result(app, i);
            // Replaces any earlier offer, so only the latest single quarantine can be undone. The
            // serial goes up each time, which tells one offer from the next.
            app.undo = AppState::UndoOffer{*id, std::move(d), ++app.undo_serial};
            return {};
        }
        return {};
    } catch (const std::exception& e) {
        // Exceptions become an error for the caller, as this function returns a status and does
        // not use the guarded wrapper.
        return unexpected(Error{e.what(), {}});
    }
}

void undo_quarantine(AppState& app) {
    guarded(app, "undo", [&] {
        if (!app.undo) return;
        const AppState::UndoOffer offer = std::move(*app.undo);
        // The offer is used up before the restore is tried, so a failed undo cannot be repeated
        // through it.
        app.undo.reset();
        Result<fs::path> restored;
        {
            std::lock_guard lock(app.store_mutex);
            restored = restore_entry(app.store, offer.entry_id);
            if (restored) {
                // The threat is back on disk, so the store is told again that it was detected,
                // under the same lock. The outcome of that marking is ignored: the undo counts as
                // done once the file is restored.
                reload_quarantine(app);
                (void)app.store.mark_detected(display_path(offer.detection.path),
                                              offer.detection.virus_name);
            }
        }
        if (!restored) {
            log_activity(app, ActivityLevel::Error, "undo failed: " + restored.error().message);
            app.status = "Could not undo: " + restored.error().message;
            return;
        }
        log_activity(app, ActivityLevel::Info, "restored " + printable_path(*restored));
        app.status = "Restored " + printable_path(*restored);
        // Listed again only after the restore succeeded, since quarantine_one had taken the result
        // off.
        add_result(app, offer.detection);
    });
}

void dismiss_undo(AppState& app) {
    // Only the offer goes; the file stays in quarantine and can still be brought back with
    // restore_quarantined.
    app.undo.reset();
}

void quarantine_all(AppState& app) {
    guarded(app, "quarantine", [&] {
        size_t done = 0, failed = 0;
        // Going from the back means a drop shifts only results already handled, and a failed one
        // can stay where it is.
        for (size_t i = app.results.size(); i-- > 0;) {
            const Detection d = app.results[i];
            if (auto r = quarantine_detection(app, d); !r) {
                log_activity(app, ActivityLevel::Error, "quarantine failed: " + r.error().message);
                // The status set here is soon overwritten by the tally below; the reason stays
                // under the result's key. With five results and two failures the line ends as
                // "Quarantined 3 item(s), 2 failed".
                note_failure(app, d, "quarantine", r.error());
                ++failed;
                continue;
            }
            drop_result(app, i);
            ++done;
        }
        app.status = fmt::format("Quarantined {} item(s)", done);
        if (failed > 0) app.status += fmt::format(", {} failed", failed);
    });
}

// Unlike undo_quarantine, this does not put a result back on the list.
void restore_quarantined(AppState& app, int64_t id) {
    guarded(app, "restore", [&] {
        Result<fs::path> restored;
        {
            std::lock_guard lock(app.store_mutex);
            restored = restore_entry(app.store, id);
            // Reloaded only on success. After a failure the entry is still in the list in memory,
            // where note_entry_failure looks up its name.
            if (restored) reload_quarantine(app);
        }
        if (!restored) {
            log_activity(app, ActivityLevel::Error,
                         "restore failed: " + one_line(restored.error()));
            note_entry_failure(app, id, "restore", restored.error());
            return;
        }
        // Clears the note an earlier failed attempt may have left for this entry.
        app.entry_errors.erase(id);
        log_activity(app, ActivityLevel::Info, "restored " + printable_path(*restored));
        app.status = "Restored " + printable_path(*restored);
    });
}

void delete_quarantined(AppState& app, int64_t id) {
    guarded(app, "delete", [&] {
        Status deleted;
        {
            std::lock_guard lock(app.store_mutex);
            deleted = delete_entry(app.store, id);
            // The list is read again under the same lock, so the deleted entry disappears from the
            // window at once.
            if (deleted) reload_quarantine(app);
        }
        if (!deleted) {
            log_activity(app, ActivityLevel::Error, "delete failed: " + one_line(deleted.error()));
            note_entry_failure(app, id, "delete", deleted.error());
            return;
        }
        app.entry_errors.erase(id);
        log_activity(app, ActivityLevel::Info, "quarantine entry deleted");
        app.status = "Quarantine entry deleted";
    });
}

void empty_quarantine_all(AppState& app) {
    guarded(app, "emptying the quarantine", [&] {
        Result<size_t> emptied;
        {
            std::lock_guard lock(app.store_mutex);
            emptied = empty_quarantine(app.store);
            // Reloaded whatever the outcome, unlike the single-entry calls, so that the list
            // matches the store even if the emptying stopped partway.
            reload_quarantine(app);
        }
        if (!emptied) {
            log_activity(app, ActivityLevel::Error,
                         "could not empty quarantine: " + one_line(emptied.error()));
            app.status = "Could not empty the quarantine: " + plain_reason(emptied.error());
            return;
        }
        log_activity(app, ActivityLevel::Info,
                     fmt::format("emptied quarantine ({} items)", *emptied));
        app.status = fmt::format("Emptied quarantine ({} items)", *emptied);
    });
}

void set_scan_options(AppState& app, const ScanOptions& options) {
    // A running scan is not affected, as start_scan gave its job a copy of the options.
    app.options = options;
}

void set_custom_path(AppState& app, std::string text) {
    // Stored without any check; a custom path is tested by start_scan when it is used.
    app.custom_path = std::move(text);
}

}  // namespace halvorne
