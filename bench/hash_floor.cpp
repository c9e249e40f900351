// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The floor a whole scan is measured against: every regular file (not a link, under 512 MiB)
// under the given folders read and its MD5 and SHA-256 computed, on one thread per core.
// Prints "files bytes seconds".
//   hash_floor FOLDER...
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tools/file_walk.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hash_floor FOLDER...\n");
        return 2;
    }
    struct File {
        fs::path path;
        uint64_t size;
    };
    std::vector<File> files;
    uint64_t bytes = 0;
    for (const fs::path& p :
         halvorne::tools::regular_files_under(std::vector<std::string>(argv + 1, argv + argc))) {
        std::error_code ec;
        const uint64_t size = fs::file_size(p, ec);
        if (ec || size >= (uint64_t{512} << 20)) continue;
        files.push_back({p, size});
        bytes += size;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const double seconds = halvorne::bench::run_parallel(
        files, threads, [](const File& f) { halvorne::bench::hash_floor(f.path, f.size); });
    std::printf("%zu %llu %.3f\n", files.size(), static_cast<unsigned long long>(bytes), seconds);
}
