// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The flows the entry point dispatches to, one per subcommand (or none: the window).
#pragma once

#include <filesystem>
#include <vector>

#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "dbupdate/bootstrap.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"
#include "main/cli.hpp"
#include "storage/config.hpp"

namespace halvorne {

// Scans the command's paths, those of its list and standard input for "-" (the quick-scan
// locations when none) with the user's exclusions and allow-list and prints the report, as
// text or JSON Lines; the exit status: 0, or with --exit-code 1 when something was detected
// and 2 when something could not be scanned. Fails on a load, scan or store error, an
// unreadable list, or a report that could not be written to standard output.
Result<int> run_scan(const ScanCommand& command);

// Prints what the loaded signature set holds.
Status run_info();

// The quarantine flow: lists, restores, deletes or empties the vault of the data directory
// and prints what it did. Fails with the vault's or the record store's error.
Status run_quarantine(const QuarantineCommand& command);

// The allow flow: adds a file to the allow-list, lists it or removes an entry, and prints what
// it did. Fails with the file's or the record store's error, or when there is no such entry.
Status run_allow(const AllowCommand& command);

// The serve flow: the resident daemon on the sockets asked for, with the user's limits, until
// SIGTERM. Fails when its signatures cannot be loaded or a socket cannot be listened on.
Status run_serve(const ServeCommand& command);

// The user's configuration file, its warnings logged. Fails as read_config does.
Result<UserConfig> user_config();

// The signatures and the user's scan options for a resident scanner (the daemon, the guard):
// at its start (`first`) set up as for any command, imported or downloaded on first use; on a
// reload what the signature directory holds then. The configuration and allow-list are read
// again each time. Fails with the first of their errors.
struct ResidentRules {
    SignatureSetHandle set;
    ScanOptions options;
};
Result<ResidentRules> load_resident_rules(const DataDir& data, bool first);

// The guard flow: real-time protection of `command.paths` until SIGTERM, detections logged,
// recorded (a scan row for the session, a threat row each) and with `quarantine` moved to the
// vault; or, with `status`, prints what the running guard says. Fails when another guard runs
// on this data directory, a path is not a folder, or fanotify cannot be used.
Status run_guard(const GuardCommand& command);

// The update-db flow: downloads the databases into the data directory's signature directory
// and prints one line per database. Fails with "one or more databases could not be updated"
// when any file failed.
Status run_update_db();

// The whole program: logger, command line, one flow, exit status and error report.
int run_main(int argc, const char* const* argv);

}  // namespace halvorne
