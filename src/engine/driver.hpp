// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The scan driver as a plain call: the scan service run with an observer that collects, for
// callers that want the detections at the end (tests, benchmarks).
#pragma once

#include <filesystem>
#include <vector>

#include "engine/detection.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// Runs execute_scan over `locations` with `options` (no folder kept out, no progress reports)
// and returns the detections in file order; the totals stay in `progress`. Never fails:
// problems are counted in progress.errors.
std::vector<Detection> scan_locations(const ScanOptions& options, const SignatureSet& set,
                                      const std::vector<std::filesystem::path>& locations,
                                      ScanProgress& progress);

}  // namespace halvorne
