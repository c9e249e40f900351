// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Load benchmark: time and memory of load_databases over the CVD files of a directory, next to
// the floor of merely decompressing the same payloads (streaming inflate, same run).
//
//   load_bench DIR [--no-floor]   (the second form profiles the load alone)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/log.hpp"
#include "db/cvd.hpp"
#include "db/gzip.hpp"
#include "db/signature_set.hpp"

namespace {

namespace fs = std::filesystem;
using halvorne::bench::Clock;

// Decompresses every payload to the end; returns the decompressed byte count.
uint64_t inflate_all(const std::vector<fs::path>& paths) {
    uint64_t total = 0;
    for (const auto& p : paths) {
        // Opens the file and skips the fixed-size header, so that the reader starts at the
        // compressed payload. If either step fails the program ends, since a floor over part of
        // the files could not be compared with the load.
        const int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0 || lseek(fd, halvorne::kCvdHeaderSize, SEEK_SET) < 0) {
            std::perror(p.c_str());
            std::exit(1);
        }
        halvorne::GzipReader gz(fd);
        while (true) {
            auto chunk = gz.next_chunk();
            if (!chunk) {
                std::fprintf(stderr, "%s: %s\n", p.c_str(), chunk.error().message.c_str());
                std::exit(1);
            }
            // An empty chunk marks the end of the stream, while a failure comes back as an error
            // and is handled above. The data itself is dropped; only its length is kept.
            if (chunk->empty()) break;
            total += chunk->size();
        }
        close(fd);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    halvorne::log::init_from_environment();
    // The option counts only as the second and last argument; other text there leads to the usage
    // message.
    const bool skip_floor = argc == 3 && std::string(argv[2]) == "--no-floor";
    if (argc != 2 && !skip_floor) {
        std::fprintf(stderr, "usage: load_bench DIR [--no-floor]\n");
        return 2;
    }
    std::vector<fs::path> paths;
    uint64_t compressed = 0;
    for (const auto& e : fs::directory_iterator(argv[1]))
        if (e.path().extension() == ".cvd") paths.push_back(e.path());
    // Directory order is unspecified, so sorting gives the same load order from run to run.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths)
        compressed += fs::file_size(p);
    if (paths.empty()) {
        std::fprintf(stderr, "no .cvd files in %s\n", argv[1]);
        return 1;
    }

    // Floor: best of two runs (the first also warms the page cache).
    double floor = 1e9;
    uint64_t payload = 0;
    // With --no-floor the loop runs zero times, leaving payload at 0 and floor at its starting
    // value; in that form, read the load time, rule counts and memory, not the ratios.
    for (int i = 0; i < (skip_floor ? 0 : 2); ++i) {
        const auto t = Clock::now();
        payload = inflate_all(paths);
        floor = std::min(floor, halvorne::bench::since(t));
    }

    const auto t = Clock::now();
    auto set = halvorne::load_databases(paths);
    // The clock stops before the result is checked, so the time covers load_databases and nothing
    // else.
    const double load = halvorne::bench::since(t);
    if (!set) {
        std::fprintf(stderr, "load failed: %s\n", set.error().message.c_str());
        return 1;
    }
    const auto& c = set->counts;
    std::printf("databases        %zu files, %.1f MiB compressed, %.1f MiB payload\n", paths.size(),
                compressed / 1048576.0, payload / 1048576.0);
    std::printf(
        "rules            total %llu: hash %llu, section %llu, pattern %llu, logical %llu, "
        "name %llu\n",
        (unsigned long long)c.total, (unsigned long long)c.hash, (unsigned long long)c.section,
        (unsigned long long)c.pattern, (unsigned long long)c.logical, (unsigned long long)c.name);
    std::printf("floor (inflate)  %.3f s  (%.0f MiB/s of payload)\n", floor,
                payload / 1048576.0 / floor);
    // The ratio is load time over floor time: 3.0 s against a floor of 1.5 s prints 2.00x.
    std::printf("load             %.3f s  (%.2fx the floor, %.0f MiB/s of payload)\n", load,
                load / floor, payload / 1048576.0 / load);
    // The peak covers the whole process, including the floor runs, whereas VmRSS is what is
    // resident now, with the loaded set still alive.
    std::printf("peak RSS         %.0f MiB (resident after load %.0f MiB)\n",
                halvorne::bench::status_mib("VmHWM"), halvorne::bench::status_mib("VmRSS"));
    std::printf("names            %zu entries, %.1f MiB pool\n", set->names.size(),
                set->names.bytes() / 1048576.0);
    return 0;
}
