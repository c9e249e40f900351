// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/driver.hpp"

#include "engine/scan_service.hpp"

namespace halvorne {

namespace fs = std::filesystem;

std::vector<Detection> scan_locations(const ScanOptions& options, const SignatureSet& set,
                                      const std::vector<fs::path>& locations,
                                      ScanProgress& progress) {
    CollectingObserver observer;
    // A scan abandoned half-way is counted as an error of the scan.
    if (!execute_scan(make_scan_request(locations, options, {}), set, observer, progress))
        progress.add_error();
    return observer.take_detections();
}

}  // namespace halvorne
