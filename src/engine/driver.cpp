#include "engine/driver.hpp"

#include "engine/scan_service.hpp"

namespace halvorne {

namespace fs = std::filesystem;

std::vector<Detection> scan_locations(const ScanOptions& options, const SignatureSet& set,
                                      const std::vector<fs::path>& locations,
                                      ScanProgress& progress) {
    ScanRequest request;
    request.locations = locations;
    request.options = options;
    CollectingObserver observer;
    execute_scan(request, set, observer, progress);
    return observer.detections();
}

}  // namespace halvorne
