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

// The summary after a scan and the detection blocks (or "No threats found.").
std::string scan_summary(double elapsed_secs, uint64_t files_scanned, uint64_t bytes_scanned,
                         const std::vector<Detection>& detections);

// One line for the result of quarantining one detection.
std::string quarantine_line(const Detection& detection, const Result<QuarantineEntry>& result);

// The ten-line block of `info`.
// The quarantine list for the console: one block per entry in the given order (id, name,
// path, severity, size, time), or "Quarantine is empty.".
std::string quarantine_list_report(const std::vector<QuarantineEntry>& entries);

std::string info_report(const std::filesystem::path& signature_dir, const SignatureSet& set);

}  // namespace halvorne
