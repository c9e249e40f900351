// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The console reports of `scan` and `info`, and the byte-size formatter they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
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

// The block of `info`: ten lines, one more for each kind of the databases' corrections that
// they have, and the archive formats scanned.
std::string info_report(const std::filesystem::path& signature_dir, const SignatureSet& set);

}  // namespace halvorne
