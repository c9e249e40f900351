// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The controller's operations on the signature set: getting one at start, importing one from a
// folder, updating it, and folding each job's stages and report into the state.
#include "app/signature_jobs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>

#include "app/controller.hpp"
#include "app/guarded.hpp"
#include "core/text.hpp"
#include "dbupdate/bootstrap.hpp"
#include "dbupdate/mirror.hpp"
#include "sigset/signature_store.hpp"

namespace halvorne {

namespace fs = std::filesystem;
using detail::guarded;

namespace {

// True only when at least one file was newly installed. An unchanged file does not count, and
// neither does a call that failed as a whole: one unchanged file plus one failed file gives false.
// An Update job uses this to decide whether a new set is worth building, and the download step of
// a load to decide whether it succeeded.
bool any_installed(const Result<std::vector<UpdateOutcome>>& outcomes) {
    return outcomes && std::any_of(outcomes->begin(), outcomes->end(),
                                   [](const UpdateOutcome& o) { return o.ok && !o.unchanged; });
}

// The failure of downloads of which none succeeded: the reason the failed ones share, else
// the first failed file's.
Error download_failure(const Result<std::vector<UpdateOutcome>>& outcomes) {
    // The call failed as a whole, so there is no list to look at; its own error is the answer, and
    // the dereferences below rely on this return.
    if (!outcomes) return outcomes.error();
    const auto failed = std::find_if(outcomes->begin(), outcomes->end(),
                                     [](const UpdateOutcome& o) { return !o.ok; });
    // Reached when every outcome is ok, or the list is empty; `failed` must not be dereferenced
    // then.
    if (failed == outcomes->end()) return Error{"nothing to update", {}};
    // value_or returns a temporary, which binding it to this const reference keeps alive until the
    // function returns.
    const std::string& first = failed->error.value_or("unknown error");
    // Successful files are passed over in the comparison. If a and b both fail with "timeout" the
    // result is "timeout"; if b fails with another reason it is "a: timeout".
    const bool shared = std::all_of(outcomes->begin(), outcomes->end(), [&](const auto& o) {
        return o.ok || o.error.value_or("unknown error") == first;
    });
    return Error{shared ? first : failed->name + ": " + first, {}};
}

// These names also open the log line that `guarded` writes for an escaped exception, as in
// "signature update failed: ...", so they have to read well before "failed".
std::string_view job_name(SignatureJobKind kind) {
    switch (kind) {
        case SignatureJobKind::Prepare:
            return "loading the signatures";
        case SignatureJobKind::Import:
            return "importing signatures";
        case SignatureJobKind::Update:
            return "signature update";
    }
    return "signature job";
}

}  // namespace

namespace detail {

void run_signature_job(const SignatureJobRequest& request, Sender<SignatureEvent>& events,
                       const std::function<void()>& wake, std::stop_token stop) {
    // Queues the event before waking the window, so that the woken window finds it. A failed send
    // means the receiver is gone and nobody is left to tell. `wake` may be empty, and calling an
    // empty std::function would throw.
    auto send = [&](SignatureEvent e) {
        (void)events.send(std::move(e));
        if (wake) wake();
    };
    auto stage = [&](std::string text) { send(SignatureStage{std::move(text)}); };
    const fs::path& dir = request.signature_dir;
    // Declared outside the try block so that outcomes gathered before an exception still reach the
    // window. It starts with an empty list rather than an error, which finish_load takes as no
    // downloads to log.
    UpdateReport report{std::vector<UpdateOutcome>{}, nullptr, std::nullopt, {}};
    try {
        // `i` counts from zero, so index 0 of 3 is shown as "1 of 3".
        auto on_file = [&](std::string_view name, size_t i, size_t n) {
            stage(fmt::format("Downloading {} ({} of {})\u2026", name, i + 1, n));
        };
        auto compiling = [&] {
            stage(request.kind == SignatureJobKind::Update
                      ? "Preparing the new signatures\u2026"
                      : "Preparing signatures (first start only)\u2026");
        };
        Result<SignatureSetHandle> set = nullptr;
        switch (request.kind) {
            case SignatureJobKind::Update:
                report.outcomes = update_databases(dir, mirror_bases(), stop, on_file);
                // The new set is built here, away from the window, and swapped in by it.
                if (!any_installed(report.outcomes) || stop.stop_requested()) {
                    // Leaves with neither a set nor a load error, so finish_update keeps the set
                    // in use. Returning here also skips the send at the end, which keeps it to one
                    // report per job.
                    send(std::move(report));
                    return;
                }
                set = load_cvd_directory(dir, dir / kCompiledFileName, compiling);
                break;
            case SignatureJobKind::Import:
                stage("Importing signatures from " + printable_path(request.import_from) +
                      "\u2026");
                // A failed import skips the load; its error travels in `set` and becomes the
                // report's load error below.
                if (auto n = import_databases(request.import_from, dir); !n) {
                    set = unexpected(n.error());
                    break;
                }
                // After a successful import the folder is loaded just as for Prepare, with the
                // same download step on offer.
                [[fallthrough]];
            case SignatureJobKind::Prepare:
                stage("Loading signatures\u2026");
                set = load_signature_set(
                    dir,
                    [&]() -> Status {
                        // The outcomes are stored in the report as a side effect, because the
                        // Status returned here carries only one error while finish_load logs each
                        // file.
                        report.outcomes = update_databases(dir, mirror_bases(), stop, on_file);
                        // Only a newly installed file counts as success. If every file is
                        // unchanged, download_failure finds no failed one and the error reads
                        // "nothing to update".
                        if (any_installed(report.outcomes)) return {};
                        return unexpected(download_failure(report.outcomes));
                    },
                    request.system_dir, compiling);
                break;
        }
        if (set) {
            report.signatures = std::move(*set);
            // The description must come from the folder that holds the databases: the user's own
            // if it has any, else the system one.
            report.databases =
                describe_databases(has_database_files(dir) ? dir : request.system_dir);
        } else {
            report.load_error = set.error();
        }
    } catch (const std::exception& e) {
        report.load_error = Error{e.what(), {}};
    }
    send(std::move(report));
}

}  // namespace detail

namespace {

// Starts `request` unless a job runs: `what` in the activity log, `status` in the status line.
void start_job(AppState& app, SignatureJobRequest request, const std::string& what,
               std::string status) {
    guarded(app, job_name(request.kind), [&] {
        // One job at a time: `signature_job` stays set from here until finish_job clears it, and a
        // request made meanwhile is dropped without a log line.
        if (app.signature_job) return;
        log_activity(app, ActivityLevel::Info, what);
        {
            // The lock covers only the reading of the path and is released before the job's thread
            // is started.
            std::lock_guard lock(app.store_mutex);
            request.signature_dir = app.store.data_dir().signatures;
        }
        auto [sender, receiver] = make_channel<SignatureEvent>();
        // Kept in the state because `request` is moved away below, while finish_job needs the kind
        // to choose how to handle the report.
        app.signature_job = request.kind;
        app.job_events = std::move(receiver);
        // Copied here and moved on the next line; the order matters.
        app.job_stage = status;
        app.status = std::move(status);
        app.job_thread = app.services.start_signature_job(std::move(request), std::move(sender),
                                                          app.services.wake);
    });
}

// Each file's outcome in the activity log; the names of those installed.
std::vector<std::string> log_outcomes(AppState& app, const std::vector<UpdateOutcome>& outcomes) {
    std::vector<std::string> updated;
    for (const UpdateOutcome& o : outcomes) {
        // Tested first, since an unchanged file is also ok and would otherwise be reported as
        // updated.
        if (o.ok && o.unchanged) {
            log_activity(app, ActivityLevel::Info, o.name + " is up to date");
        } else if (o.ok) {
            updated.push_back(o.name);
            log_activity(app, ActivityLevel::Info, "updated " + o.name);
        } else {
            log_activity(
                app, ActivityLevel::Warn,
                fmt::format("could not update {}: {}", o.name, o.error.value_or("unknown error")));
        }
    }
    return updated;
}

// Moves the set and its description out of the report together, so that the two always match.
// Callers check first that the report has a set; a null one would replace the set in use.
void take_signatures(AppState& app, UpdateReport& report) {
    app.signatures = std::move(report.signatures);
    app.databases = std::move(report.databases);
    app.signature_problem.clear();
}

void finish_update(AppState& app, UpdateReport report) {
    if (!report.outcomes) {
        const std::string why = one_line(report.outcomes.error());
        log_activity(app, ActivityLevel::Error, "signature update failed: " + why);
        app.status = "Update failed: " + report.outcomes.error().message;
        app.last_update_failed = true;
        return;
    }
    const std::vector<std::string> updated = log_outcomes(app, *report.outcomes);
    // Also true for an empty list, which is therefore reported as up to date.
    const bool all_ok = std::all_of(report.outcomes->begin(), report.outcomes->end(),
                                    [](const UpdateOutcome& o) { return o.ok; });
    // A partial success is not a failure: with one file updated and another failed this is false,
    // with none updated and one failed it is true.
    app.last_update_failed = updated.empty() && !all_ok;
    if (updated.empty() && all_ok) {
        app.status = "Signatures are up to date";
        return;
    }
    if (updated.empty()) {
        const Error why = download_failure(report.outcomes);
        log_activity(app, ActivityLevel::Error, "signature update failed: " + why.message);
        app.status = "Update failed: " + why.message;
        return;
    }
    app.status = "Updated: " + fmt::format("{}", fmt::join(updated, ", "));
    // Neither branch runs when the job was stopped after its downloads: the files are installed,
    // but no set was built and no error recorded, so the status just names them.
    if (report.signatures) {
        take_signatures(app, report);  // the next scan uses them
        log_activity(app, ActivityLevel::Info, "the new signatures are in use");
    } else if (report.load_error) {
        log_activity(app, ActivityLevel::Error,
                     "could not load the new signatures: " + one_line(*report.load_error));
        app.status += " (not loaded: " + report.load_error->message + ")";
    }
}

// A Prepare or Import job's end: the set in use, or why there is none.
void finish_load(AppState& app, UpdateReport report) {
    if (report.outcomes) log_outcomes(app, *report.outcomes);
    if (report.signatures) {
        take_signatures(app, report);
        log_activity(app, ActivityLevel::Info,
                     fmt::format("loaded {} signatures ({:.2f}s)", app.signatures->counts.total,
                                 app.signatures->load_seconds));
        app.status = "Ready";
        return;
    }
    // The fallback text serves a report that has neither a set nor an error.
    const Error why = report.load_error.value_or(Error{"the signatures could not be loaded", {}});
    log_activity(app, ActivityLevel::Error, "could not load the signatures: " + one_line(why));
    // With a set already in use (an import that failed), that set stays.
    if (!app.signatures) app.signature_problem = why.message;
    app.status =
        (app.signatures ? "Could not import the signatures: " : "No signature database yet: ") +
        why.message;
}

void finish_job(AppState& app, UpdateReport report) {
    // Read before the reset below. The job's fields are cleared before the report is handled, and
    // clearing `job_events` is also what ends the loop in drain_signature_events.
    const SignatureJobKind kind = app.signature_job.value_or(SignatureJobKind::Update);
    app.signature_job.reset();
    app.job_events.reset();
    app.job_stage.clear();
    if (app.job_thread.joinable()) app.job_thread.join();  // it has sent: it is ending
    if (kind == SignatureJobKind::Update) {
        finish_update(app, std::move(report));
    } else {
        finish_load(app, std::move(report));
    }
}

}  // namespace

void prepare_signatures(AppState& app) {
    // The signature folder is left empty in the request; start_job fills it in under the store
    // lock.
    start_job(app, {SignatureJobKind::Prepare, {}, {}, kSystemSignatureDir},
              "loading the signatures", "Loading signatures\u2026");
}

void import_signatures(AppState& app, const fs::path& folder) {
    start_job(app, {SignatureJobKind::Import, {}, folder, kSystemSignatureDir},
              "importing signatures from " + printable_path(folder),
              "Importing signatures from " + printable_path(folder) + "\u2026");
}

void request_signature_update(AppState& app) {
    start_job(app, {SignatureJobKind::Update, {}, {}, kSystemSignatureDir},
              "signature update requested", "Updating signatures\u2026");
}

void drain_signature_events(AppState& app) {
    // Taken before the loop, because finish_job clears `signature_job` and the name would then be
    // lost to the error message.
    const std::string_view name = job_name(app.signature_job.value_or(SignatureJobKind::Update));
    guarded(app, fmt::format("reading the report of {}", name), [&] {
        while (app.job_events) {
            auto r = app.job_events->try_receive();
            // Nothing more for now; the job goes on, and a later call picks up from here.
            if (r.status == ReceiveStatus::Empty) return;
            if (r.status == ReceiveStatus::Disconnected) {
                // The sender went away without a report, so one is made up to end the job. The
                // error is given twice because finish_update reads it from the outcomes and
                // finish_load from the load error.
                finish_job(app,
                           UpdateReport{unexpected(Error{"the job ended without a report", {}}),
                                        nullptr,
                                        Error{"the job ended without a report", {}},
                                        {}});
                return;
            }
            if (auto* s = std::get_if<SignatureStage>(&*r.value)) {
                app.job_stage = s->text;
                app.status = std::move(s->text);
            } else {
                finish_job(app, std::get<UpdateReport>(std::move(*r.value)));
            }
        }
    });
}

}  // namespace halvorne
