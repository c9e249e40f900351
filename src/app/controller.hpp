// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The application controller: the operations the window's views invoke, as free functions
// over the AppState. All of them run on the window's thread; none throws (a failure inside
// is logged as "{operation} failed: {}" and leaves the state as it was).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace halvorne {

// The identity of a result, the same as the record store's threat rows: "{path}:{name}" with
// the path as lossy text, and each member of an archive after the path as "//{member}".
std::string result_key(const Detection& d);

// A new state over the window's own store handle, with the lists and the threats of earlier
// runs that still stand loaded.
std::unique_ptr<AppState> create_app(Store store, SignatureSetHandle signatures,
                                     std::shared_ptr<StoreSlot> slot,
                                     AppServices services = default_services());

// Appends to the activity log (dropping the oldest beyond 500) and mirrors the entry to the
// process log as "{level}: {message}" at info level, target "halvorne::app".
void log_activity(AppState& app, ActivityLevel level, std::string message);

// Reloads the quarantine list and the scan history under the store lock; a list whose query
// fails stays as it was, with a warning in the activity log.
void refresh_lists(AppState& app);

// Reads what real-time protection says of itself (its status file in the data directory):
// whether it runs, and, when it has found more since the last look, the unresolved threats
// again. True when anything the window shows changed.
bool poll_guard(AppState& app, int64_t now_seconds);

// Starts a background scan of `target` with `options`. Refused, with the state unchanged,
// while a scan runs, while there is no signature set, when the target resolves to nothing, when a
// Custom path cannot be scanned ("cannot scan {}: {}") or when no thread can be started.
void start_scan(AppState& app, const ScanTarget& target, const ScanOptions& options);

// Asks the running scan to stop; nothing without one.
void cancel_scan(AppState& app);

// Folds every queued event of the running scan into the state, without waiting. A channel
// that ends without Finished is taken as a cancelled scan.
void drain_scan_events(AppState& app);

// Quarantines the result with this key, takes it off the list and offers to undo it. Success
// when there is no such result. Fails with the vault's error (the result stays); the caller
// logs it.
Status quarantine_one(AppState& app, std::string_view key);

// Puts the file of the last single quarantine back and lists its result again; nothing
// without one. A failure is logged and shown.
void undo_quarantine(AppState& app);

// Withdraws the offer to undo the last quarantine.
void dismiss_undo(AppState& app);

// Quarantines every result, newest first; those that succeed leave the list, failures are
// logged and stay listed.
void quarantine_all(AppState& app);

// Restores, deletes or destroys quarantine entries through the vault, under the store lock,
// then reloads the quarantine list. Report through the activity log and the status line.
void restore_quarantined(AppState& app, int64_t id);
void delete_quarantined(AppState& app, int64_t id);
void empty_quarantine_all(AppState& app);

// The options the next scan starts with, and the text of the window's path field.
void set_scan_options(AppState& app, const ScanOptions& options);
void set_custom_path(AppState& app, std::string text);

// Starts getting the signature set in the background, when the state has none: importing the
// system's databases or downloading them into an empty signature directory, compiling them
// when needed, and loading them. Nothing while a signature job runs.
void prepare_signatures(AppState& app);

// Starts copying the database files of `folder` into the signature directory and loading them,
// in the background; nothing while a signature job runs.
void import_signatures(AppState& app, const std::filesystem::path& folder);

// Starts a signature update of the window's signature directory in the background; nothing
// while a signature job runs.
void request_signature_update(AppState& app);

// Folds the running signature job's stages and report into the state, without waiting: each
// stage in the status line; each file's outcome in the activity log; the result in the status
// line ("Updated: daily.cvd, main.cvd", "Update failed: no network connection", "No signature
// database yet: {why}"), and a new set swapped in for the next scan.
void drain_signature_events(AppState& app);

// Reads the configuration file at `path` into the state and remembers where it is kept. A file
// that cannot be read leaves the configuration empty, with the error in the activity log and
// the status line; unknown keys are logged as warnings.
void load_user_config(AppState& app, const std::filesystem::path& path);

// Saves `config` as the configuration (file and state) after checking its patterns; whether it
// was saved. Refused, with the state unchanged and the reason logged and shown, when a pattern
// is bad or the file cannot be written.
bool save_user_config(AppState& app, const UserConfig& config);

// Puts the result with this key on the allow-list (for its rule only, or for every rule), by
// the content the scan saw, and takes it off the result list: it is not reported again while
// the file is unchanged. Nothing when there is no such result; a failure is logged and shown.
void ignore_result(AppState& app, std::string_view key, bool every_rule);

// Takes the entry `id` off the allow-list; a failure is logged and shown.
void remove_allow_entry(AppState& app, int64_t id);

}  // namespace halvorne
