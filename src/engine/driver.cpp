#include "engine/driver.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "engine/inspect.hpp"
#include "engine/targets.hpp"

namespace halvorne {

namespace fs = std::filesystem;

std::vector<Detection> inspect_files(const ScanOptions& options, const SignatureSet& set,
                                     const std::vector<fs::path>& files, ScanProgress& progress) {
    // One result slot per file keeps the file order; most stay empty.
    std::vector<std::vector<Detection>> per_file(files.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size(), 16),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                              // Once cancelled, files not yet started are skipped; those being
                              // read finish.
                              if (progress.is_cancelled()) return;
                              per_file[i] = inspect_file(files[i], options, set, progress);
                          }
                      });
    std::vector<Detection> out;
    for (auto& list : per_file)
        for (auto& d : list)
            out.push_back(std::move(d));
    return out;
}

std::vector<Detection> scan_locations(const ScanOptions& options, const SignatureSet& set,
                                      const std::vector<fs::path>& locations,
                                      ScanProgress& progress) {
    std::vector<fs::path> files;
    for (const fs::path& location : locations) {
        if (progress.is_cancelled()) break;
        collect_files(options, location, 0, progress, files);
    }
    return inspect_files(options, set, files, progress);
}

}  // namespace halvorne
