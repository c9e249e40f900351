#include "engine/driver.hpp"

#include "engine/scan_service.hpp"

namespace halvorne {

namespace fs = std::filesystem;

std::vector<Detection> scan_locations(const ScanOptions& options, const SignatureSet& set,
                                      const std::vector<fs::path>& locations,
                                      ScanProgress& progress) {
    CollectingObserver observer;
    execute_scan(make_scan_request(locations, options, {}), set, observer, progress);
    return observer.detections();
}

}  // namespace halvorne
