// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The state behind the desktop window: the current scan and its results, the lists loaded
// from the record store, the status line and the activity log. Owned by the window's thread;
// the controller's operations (app/controller.hpp) are the only writers.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/store_slot.hpp"
#include "core/channel.hpp"
#include "db/cvd.hpp"
#include "dbupdate/bootstrap.hpp"
#include "dbupdate/mirror.hpp"
#include "engine/scan_job.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"
#include "storage/config.hpp"
#include "storage/guard_status.hpp"
#include "storage/store.hpp"

namespace halvorne {

enum class ActivityLevel { Info, Warn, Error };

// "info", "warn", "error".
std::string_view level_text(ActivityLevel level);

struct LogEntry {
    ActivityLevel level = ActivityLevel::Info;
    std::string message;
    bool operator==(const LogEntry&) const = default;
};

inline constexpr size_t kActivityLogCap = 500;

// The background jobs on the signature set: getting one at start (importing the system's,
// downloading or compiling the databases as needed, then loading them), importing the
// databases of a folder the user chose and loading them, and updating them from the mirrors.
enum class SignatureJobKind { Prepare, Import, Update };

struct SignatureJobRequest {
    SignatureJobKind kind = SignatureJobKind::Prepare;
    std::filesystem::path signature_dir;
    std::filesystem::path import_from;  // Import: the folder chosen
    // Prepare: where a system installation keeps its databases, imported into an empty
    // signature directory.
    std::filesystem::path system_dir = kSystemSignatureDir;
};

// How a signature job ended: one outcome per database file downloaded (or why none could be
// tried), and the new set when one loaded.
struct UpdateReport {
    Result<std::vector<UpdateOutcome>> outcomes;
    SignatureSetHandle signatures;    // empty: nothing new was loaded
    std::optional<Error> load_error;  // why no set loaded, when one was tried
    std::vector<CvdInfo> databases;   // the headers of the loaded set's files
};

// What a running signature job is doing, for the window: "Downloading main.cvd (2 of 3)...".
struct SignatureStage {
    std::string text;
};

using SignatureEvent = std::variant<SignatureStage, UpdateReport>;

// What the controller reaches outside itself, replaceable by tests.
struct AppServices {
    // Runs `body` on a new thread, handed back to be joined; fails with the OS error when none
    // can be created.
    std::function<Result<std::thread>(std::function<void()> body)> start_thread;
    // Starts a signature job in the background, which sends
    // its stages and its report, waking the window after each; the thread is asked to stop and
    // joined when the state goes away.
    std::function<std::jthread(SignatureJobRequest, Sender<SignatureEvent>,
                               std::function<void()> wake)>
        start_signature_job;
    ScanFunction scan;  // empty: execute_scan
    std::chrono::milliseconds report_every = kProgressInterval;
    std::function<void()> wake;  // wakes the window's loop when a scan finishes
    // Tells the user through the desktop (a notification) when the window is not in front;
    // empty: nothing is sent.
    std::function<void(const std::string& title, const std::string& body)> notify;
};

enum class ThreadPriority { Normal, Background };

// The services of a real window: std::threads, a signature job thread, execute_scan; the
// threads they start run at `priority` (see lower_thread_priority).
AppServices default_services(ThreadPriority priority = ThreadPriority::Normal);

struct AppState {
    std::optional<Receiver<ScanEvent>> events;  // present while a scan runs
    // The unresolved threats: those of earlier runs that still stand (loaded at start) and
    // those found since, until quarantined or ignored; newest last.
    std::vector<Detection> results;
    std::unordered_set<std::string> result_keys;  // result_key of every entry of results
    std::unordered_set<std::string> scan_keys;    // the keys found by the running or last scan
    // Why the last action on a result failed, by its key, in plain words; shown on its card.
    std::map<std::string, std::string> result_errors;
    std::vector<QuarantineEntry> quarantine;      // newest first
    std::map<int64_t, std::string> entry_errors;  // the same for quarantine entries, by id
    std::vector<ScanRecord> history;              // the 50 newest scans
    // What real-time protection (a `halvorne guard` on this data directory) last said of
    // itself, and whether it runs; read from its status file every few seconds.
    std::optional<GuardStatus> guard;
    bool guard_running = false;
    std::vector<AllowEntry> allow_list;  // oldest first
    UserConfig config;                   // as last read or saved
    std::filesystem::path config_file;   // where it is kept; empty: nowhere
    std::string scan_type;
    std::vector<std::filesystem::path> locations;
    ScanOptions options = default_scan_options();
    std::string custom_path;
    std::string status = "Ready";
    std::deque<LogEntry> activity;  // oldest first, at most kActivityLogCap
    std::optional<std::chrono::steady_clock::time_point> scan_start;
    SignatureSetHandle signatures;   // empty until a set is loaded: nothing can be scanned
    std::vector<CvdInfo> databases;  // the headers of the files `signatures` came from
    // Why there is no signature set, in plain words, once the job that looked for one ended.
    std::string signature_problem;
    std::mutex store_mutex;  // guards `store`
    Store store;
    ScanStats live;
    std::filesystem::path live_folder;  // where the running scan is
    std::shared_ptr<ScanProgress> cancel_handle;
    bool scanning = false;
    bool window_focused = true;                     // whether the user is looking at the window
    std::optional<SignatureJobKind> signature_job;  // the one running
    std::string job_stage;                          // what it does now
    bool last_update_failed = false;                // the last update got nothing new
    std::optional<ScanOutcome> last_outcome;
    bool last_failed = false;  // the last scan ended on an error (its outcome: Cancelled)
    // The last single quarantine, which the window offers to undo for a few seconds; `serial`
    // tells one offer from the next.
    struct UndoOffer {
        int64_t entry_id = 0;
        Detection detection;
        uint64_t serial = 0;
    };
    std::optional<UndoOffer> undo;
    uint64_t undo_serial = 0;

    std::shared_ptr<StoreSlot> slot;  // what scan jobs record through
    AppServices services;
    std::thread scan_thread;  // the running or last scan's job; joined when it finishes
    std::jthread job_thread;  // the signature job, if one was asked for
    std::optional<Receiver<SignatureEvent>> job_events;  // present while a job runs

    AppState(Store s, SignatureSetHandle set, std::shared_ptr<StoreSlot> sl, AppServices sv)
        : signatures(std::move(set)),
          store(std::move(s)),
          slot(std::move(sl)),
          services(std::move(sv)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // Cancels a running scan and waits for its thread, then for the update's (asked to stop).
    ~AppState();
};

}  // namespace halvorne
