// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The matcher pass on given files, one thread, content in memory: for each file (largest
// first) its size, the pass's time and speed, the anchor hits compared in full and how many
// matched, and the pattern and logical stages after it; then the totals. The signature set
// comes from a signature directory through its compiled form (written there on first use).
//   match_bench SIGDIR FILE...
// In the environment: ROUNDS=N passes per file (the best kept), SPLIT=0 no file split between
// the pool's workers, TOP=1 the patterns selected most often in each file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/log.hpp"
#include "engine/patterns.hpp"
#include "sigset/signature_store.hpp"

namespace fs = std::filesystem;
using halvorne::bench::Clock;
using halvorne::bench::since;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: match_bench SIGDIR FILE...\n");
        return 2;
    }
    halvorne::log::init_from_environment();
    const fs::path dir = argv[1];
    auto loaded = halvorne::load_cvd_directory(dir, dir / halvorne::kCompiledFileName);
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
        return 1;
    }
    const halvorne::SignatureSet& set = **loaded;
    const auto* m = set.matchers.get();
    if (!m) {
        std::fprintf(stderr, "the set has no matchers\n");
        return 1;
    }
    // SPLIT=0: every file on this thread alone.
    if (const char* split = std::getenv("SPLIT"); split && std::string(split) == "0")
        halvorne::EngineMatchers::split_from = SIZE_MAX;
    const int rounds = std::max(1, std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 1);
    std::vector<std::pair<uint64_t, fs::path>> files;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_regular_file(argv[i], ec)) files.emplace_back(fs::file_size(argv[i]), argv[i]);
    }
    std::sort(files.rbegin(), files.rend());
    halvorne::MatchScratch s;
    std::vector<uint8_t> content;
    double pass_total = 0, stages_total = 0;
    uint64_t bytes_total = 0, checked_total = 0, verified_total = 0, found_total = 0;
    for (const auto& [size, path] : files) {
        content.resize(size);
        std::ifstream(path, std::ios::binary)
            .read(reinterpret_cast<char*>(content.data()), static_cast<long>(size));
        double pass = 1e9, stages = 1e9;
        uint64_t checked = 0, verified = 0, exact = 0;
        size_t found = 0;
        for (int r = 0; r < rounds; ++r) {
            const uint64_t c0 = s.checked, v0 = s.verified, e0 = s.exact_scans;
            auto t = Clock::now();
            m->scan(set, content, {.literal = true, .wildcard = true, .logical = true}, s);
            pass = std::min(pass, since(t));
            checked = s.checked - c0, verified = s.verified - v0, exact = s.exact_scans - e0;
            t = Clock::now();
            const halvorne::DetectionContext ctx{path, size, ""};
            found = halvorne::match_patterns(content, halvorne::detect_file_type(content), set, ctx,
                                             s, true)
                        .size();
            found += halvorne::match_logical(content, set, ctx, s, true).has_value();
            stages = std::min(stages, since(t));
        }
        if (std::getenv("TOP")) {
            std::map<uint32_t, size_t> by;
            for (const auto& l : s.literal)
                ++by[l.pattern];
            std::vector<std::pair<size_t, uint32_t>> v;
            for (auto& [k, c] : by)
                v.push_back({c, k});
            std::sort(v.rbegin(), v.rend());
            std::printf("selected %zu, distinct %zu\n", s.literal.size(), v.size());
            for (size_t i = 0; i < std::min<size_t>(15, v.size()); ++i) {
                const auto& rule = set.patterns.rules[set.literal_index[v[i].second]];
                std::printf("  %zu x len %u: %s\n", v[i].first, (unsigned)rule.bytes_len,
                            set.patterns.text(rule).substr(0, 80).c_str());
            }
        }
        pass_total += pass, stages_total += stages, bytes_total += size;
        checked_total += checked, verified_total += verified, found_total += found;
        std::printf(
            "%10.1f KiB %8.4f s %7.0f MiB/s %9llu checked %8llu matched%s, stages %.4f s, "
            "%zu found  %s\n",
            size / 1024.0, pass, size / 1048576.0 / pass, (unsigned long long)checked,
            (unsigned long long)verified, exact ? " (exact path)" : "", stages, found,
            path.c_str());
    }
    uint64_t md5_bytes = 0, sha_bytes = 0;
    for (const auto& [size, path] : files) {
        if (m->file_md5_can_match(size)) md5_bytes += size;
        if (m->file_sha256_can_match(size)) sha_bytes += size;
    }
    std::printf("whole-file digests needed: MD5 of %.0f%%, SHA-256 of %.0f%% of the bytes\n",
                100.0 * md5_bytes / bytes_total, 100.0 * sha_bytes / bytes_total);
    std::printf(
        "total %.1f MiB: pass %.3f s (%.0f MiB/s), stages %.3f s, %llu checked "
        "(%.0f per MiB), %llu matched, %llu found\n",
        bytes_total / 1048576.0, pass_total, bytes_total / 1048576.0 / pass_total, stages_total,
        (unsigned long long)checked_total, checked_total / (bytes_total / 1048576.0),
        (unsigned long long)verified_total, (unsigned long long)found_total);
}
