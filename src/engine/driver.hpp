// The scan driver: walk every location, then inspect the collected files in parallel.
#pragma once

#include <filesystem>
#include <vector>

#include "db/signature_set.hpp"
#include "engine/detection.hpp"
#include "engine/scan_types.hpp"

namespace halvorne {

// Walks the locations in order (stopping between locations and inside the walk once
// progress.cancelled is set), then inspects every collected file on the process-wide
// work-stealing pool (one worker per processor, created on first use); once cancelled, files
// not yet started are skipped. Returns the
// detections in file order, whatever order the workers finish in; the totals stay in
// `progress`. Never fails: problems are counted in progress.errors.
std::vector<Detection> scan_locations(const ScanOptions& options, const SignatureSet& set,
                                      const std::vector<std::filesystem::path>& locations,
                                      ScanProgress& progress);

// Inspects `files` in parallel as above; the detections in file order.
std::vector<Detection> inspect_files(const ScanOptions& options, const SignatureSet& set,
                                     const std::vector<std::filesystem::path>& files,
                                     ScanProgress& progress);

}  // namespace halvorne
