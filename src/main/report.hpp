// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The console reports of `scan` and `info`, and the byte-size formatter they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "dbupdate/mirror.hpp"
#include "engine/detection.hpp"
#include "engine/signature_set.hpp"
#include "storage/store.hpp"

namespace halvorne {

// "Scanning N location(s) with R rules..." and one indented line per location.
std::string scan_header(const std::vector<std::filesystem::path>& locations, uint64_t total_rules);

// The summary after a scan and the detection blocks (or "No threats found."). Detections an
// allow-list kept back are counted in an "allowed" line when there are any.
std::string scan_summary(double elapsed_secs, uint64_t files_scanned, uint64_t bytes_scanned,
                         const std::vector<Detection>& detections, uint64_t allowed = 0);

// One line for the result of quarantining one detection.
std::string quarantine_line(const Detection& detection, const Result<QuarantineEntry>& result);

// The quarantine list for the console: one block per entry in the given order (id, name,
// path, severity, size, time), or "Quarantine is empty.".
std::string quarantine_list_report(const std::vector<QuarantineEntry>& entries);

// The allow-list for the console: one block per entry (id, rule or "every rule", path,
// SHA-256, size, time added), or "The allow-list is empty.".
std::string allow_list_report(const std::vector<AllowEntry>& entries);

// The line update-db keeps rewriting on a terminal while a database downloads:
// "  main.cvd         45.1 MB of 120.3 MB (37%)", or without a total "  main.cvd  45.1 MB".
std::string download_progress_line(std::string_view name, uint64_t done, uint64_t total);

// update-db's line for one database: "updated (N bytes)", "up to date (version N)" or
// "FAILED: why", after the name in a column.
std::string update_outcome_line(const UpdateOutcome& outcome);

// The block of `info`: ten lines, one more for each kind of the databases' corrections that
// they have, and the archive formats scanned.
std::string info_report(const std::filesystem::path& signature_dir, const SignatureSet& set);

}  // namespace halvorne
