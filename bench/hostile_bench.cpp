// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Rule sets made to defeat per-hit checking, each against content made for it: every case runs
// in its own process and prints its wall time (building the matchers excluded) and its peak
// RSS, next to a plain pass over the same content (the floor: one read of every byte).
//
//   hostile_bench [CASE]     (no argument: every case, one process each)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/grammar.hpp"
#include "engine/matchers.hpp"
#include "engine/patterns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = size_t{1} << 20;

// `make` fills the rule lines and the content it is handed, both empty at first. It runs only
// inside `run_case`, so listing the cases builds none of their data in the parent.
struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&, std::vector<uint8_t>&)> make;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const int count : {10000, 100000})
        out.push_back({fmt::format("{} literals sharing 4 bytes, 1 MiB of them", count),
                       [count](auto& lines, auto& content) {
                           // Every rule begins with 41424344 ("ABCD"), which the content holds at
                           // each fourth offset. The unsigned product wraps modulo 2^32, and its
                           // odd factor keeps the tails distinct: i = 1 gives 9e3779b1.
                           for (int i = 0; i < count; ++i)
                               lines.push_back(
                                   fmt::format("P{}:0:*:41424344{:08x}", i, i * 2654435761u));
                           for (size_t i = 0; i < kMiB; ++i)
                               content.push_back("ABCD"[i % 4]);
                       }});
    for (const size_t mib : {1, 8})
        out.push_back({fmt::format("one literal of 100,001 bytes, {} MiB of its first byte", mib),
                       [mib](auto& lines, auto& content) {
                           // 200,000 hex digits make 100,000 bytes of 0x55, then comes one 0x66.
                           // The content has no 0x66, so a comparison can agree for 100,000 bytes
                           // and still fail.
                           lines.push_back("Long:0:*:" + std::string(200000, '5') + "66");
                           content.assign(mib * kMiB, 0x55);
                       }});
    for (const int count : {1000, 10000})
        out.push_back({fmt::format("{} identical rules, 1 MiB of their bytes", count),
                       [count](auto& lines, auto& content) {
                           for (int i = 0; i < count; ++i)
                               lines.push_back(fmt::format("Same{}:0:*:9090909090909090", i));
                           content.assign(kMiB, 0x90);
                       }});
    for (const size_t kib : {64, 1024})
        out.push_back({fmt::format("one line of 2,000 identical pieces, {} KiB", kib),
                       [kib](auto& lines, auto& content) {
                           // The first piece is already here, so the loop starts at 1. The 2,000
                           // pieces take 8,000 bytes, which fit even in the 64 KiB content.
                           std::string line = "Pieces:0:*:5a5a5a5a";
                           for (int i = 1; i < 2000; ++i)
                               line += "*5a5a5a5a";
                           lines.push_back(line);
                           content.assign(kib * 1024, 0x5a);
                       }});
    out.push_back({"5,000 logical rules on one present key, 1 MiB", [](auto& lines, auto& content) {
                       // The first piece, 30 bytes of 0xaa and then 11223344, is present for every
                       // rule, while `0&1` also demands the second. That ends in i as two bytes,
                       // so only i = 4386 (0x1122) finds it, at offset 24.
                       for (int i = 0; i < 5000; ++i)
                           lines.push_back(fmt::format("L{};T;0&1;{}11223344;{}{:04x}", i,
                                                       std::string(60, 'a'), std::string(12, 'a'),
                                                       i));
                       content.assign(kMiB, 0xaa);
                       std::memcpy(content.data() + 30, "\x11\x22\x33\x44", 4);
                   }});
    return out;
}

int run_case(const Case& c) {
    std::vector<std::string> lines;
    std::vector<uint8_t> content;
    c.make(lines, content);
    halvorne::SignatureSet set;
    // A semicolon marks a logical line; the other cases' lines separate their fields with colons
    // alone.
    for (const auto& line : lines)
        (line.find(';') != std::string::npos ? halvorne::parse_logical_line
                                             : halvorne::parse_body_line)(line, set);
    for (uint32_t i = 0; i < set.patterns.rules.size(); ++i)
        if (!set.patterns.rules[i].has_mask() && set.patterns.rules[i].bytes_len >= 4)
            set.literal_index.push_back(i);
    // Built and moved into the set before either clock reading, so neither time includes it.
    auto built = halvorne::build_pattern_matchers(set);
    if (!built) return 1;
    set.matchers = std::move(*built);

    auto t0 = Clock::now();
    // The sum is used in the final print, which keeps the compiler from dropping the loop being
    // timed.
    uint64_t sum = 0;
    for (const uint8_t b : content)
        sum += b;
    const double floor = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::filesystem::path path = "/bench";
    const std::string sha;
    const halvorne::DetectionContext ctx{path, content.size(), sha};
    halvorne::MatchScratch scratch;
    t0 = Clock::now();
    const auto found = halvorne::match_patterns(content, 0, set, ctx, scratch);
    const auto logical = halvorne::match_logical(content, set, ctx, scratch);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // The logical result adds at most one to the count, however many logical rules match.
    fmt::print("{:<58} {:>8.3f} s {:>4} detections   floor {:.4f} s{}\n", c.name, took,
               found.size() + (logical ? 1 : 0), floor, sum == 1 ? " " : "");
    // A forked child leaves through `_exit`, which does not flush stdio, so without this the line
    // could be lost when output goes to a pipe.
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto all = cases();
    // A given index runs in this process, without the peak RSS line; one past the end returns 2.
    if (argc > 1) {
        const size_t i = std::stoul(argv[1]);
        return i < all.size() ? run_case(all[i]) : 2;
    }
    for (size_t i = 0; i < all.size(); ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(run_case(all[i]));
        int status = 0;
        rusage usage{};
        // Waiting here keeps cases from running at the same time, and `wait4` reports this child's
        // usage alone. Linux gives `ru_maxrss` in KiB, hence the division; the peak includes
        // building the matchers.
        wait4(pid, &status, 0, &usage);
        fmt::print("{:<58} peak RSS {:.1f} MiB{}\n", "", usage.ru_maxrss / 1024.0,
                   WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
        // Emptied before the next fork, or the child would inherit the buffered text and print it
        // again.
        std::fflush(stdout);
    }
    return 0;
}
