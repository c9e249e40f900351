// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Walk benchmark: collect_files over a tree of about 200,000 entries (written once), next to
// `find TREE -type f -size -600M` in the same run, both with a warm cache.
//
//   walk_bench WORKDIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.hpp"
#include "engine/targets.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a fixed directory tree on the first run, then times a shell-run find and collect_files
// over it, three runs each, keeping the fastest. Find goes first, so its runs also warm the cache
// for the walk. The last figure is walk time over find time, so below 1 means the walk was faster.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: walk_bench WORKDIR\n");
        return 2;
    }
    const fs::path tree = fs::path(argv[1]) / "tree";
    constexpr int kTop = 20, kSub = 50, kFiles = 198;
    // The marker is written last, so an interrupted build is redone over the files already there.
    // After changing the counts above, delete the tree, or the old one is reused.
    if (!fs::exists(tree / "done")) {
        for (int a = 0; a < kTop; ++a)
            for (int b = 0; b < kSub; ++b) {
                const fs::path dir = tree / ("d" + std::to_string(a)) / ("s" + std::to_string(b));
                fs::create_directories(dir);
                for (int f = 0; f < kFiles; ++f)
                    std::ofstream(dir / ("file" + std::to_string(f) + ".dat")) << f;
            }
        std::ofstream(tree / "done") << "ok";
    }
    // 20 * 50 * 199 = 199,000 files and inner directories, plus 20 outer ones and 1: 199,021.
    const uint64_t entries = uint64_t{kTop} * kSub * (kFiles + 1) + kTop + 1;

    auto best_of = [](int runs, auto&& work) {
        double best = 1e9;
        for (int i = 0; i < runs; ++i) {
            const auto t = Clock::now();
            work();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
        }
        return best;
    };
    const double find = best_of(3, [&] {
        // The path is passed as $0, not pasted into the script, so spaces or quotes need no
        // escaping.
        auto r = halvorne::run_process(
            {"sh", "-c", "find \"$0\" -type f -size -600M >/dev/null", tree.native()});
        if (!r || !r->success()) std::fprintf(stderr, "find failed\n");
    });
    size_t collected = 0;
    const double walk = best_of(3, [&] {
        // Fresh for each run, so results don't add up.
        std::vector<fs::path> files;
        halvorne::ScanProgress progress;
        halvorne::collect_files(halvorne::default_scan_options(), tree, 0, progress, files);
        collected = files.size();
    });
    std::printf("tree     %llu entries, %zu files collected\n", (unsigned long long)entries,
                collected);
    std::printf("find     %.3f s, %.0f entries/s\n", find, entries / find);
    std::printf("walk     %.3f s, %.0f entries/s, %.2fx the time of find\n", walk, entries / walk,
                walk / find);
    return 0;
}
