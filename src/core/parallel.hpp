// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Work spread over plain threads, for the one-off builds of the signature set (the scan has its
// own pool): each thread takes the next piece as it finishes one. Results never depend on how
// many threads ran or in which order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace halvorne {

// The threads a build may use: every processor, at most `most`.
inline unsigned build_threads(unsigned most = 8) {
    return std::clamp(std::thread::hardware_concurrency(), 1u, most);
}

// Calls `work(i)` for every i in [0, n) on `threads` threads (the caller's included), each
// taking the next i as it finishes one. Returns when all are done. `work` must not throw.
template <class Work>
void for_each_index(size_t n, unsigned threads, Work&& work) {
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            work(i);
    };
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < std::min<size_t>(threads, n); ++t)
        helpers.emplace_back(run);
    run();
}

// Calls `work(c, begin, end)` for the pieces [begin, end) of [0, n), `chunk` long but the last,
// numbered c from 0, on `threads` threads as for_each_index does.
template <class Work>
void for_each_chunk(size_t n, size_t chunk, unsigned threads, Work&& work) {
    for_each_index((n + chunk - 1) / chunk, threads,
                   [&](size_t c) { work(c, c * chunk, std::min(n, (c + 1) * chunk)); });
}

// Sorts [first, last) by `less` on `threads` threads: pieces sorted side by side, then merged
// pairwise. With a total order `less`, the result is the one std::sort gives.
template <class It, class Less>
void parallel_sort(It first, It last, Less less, unsigned threads = build_threads()) {
    const auto n = static_cast<size_t>(last - first);
    constexpr size_t kSmall = size_t{1} << 15;
    size_t pieces = std::clamp<size_t>(n / kSmall, 1, threads);
    if (pieces <= 1) {
        std::sort(first, last, less);
        return;
    }
    std::vector<size_t> bounds(pieces + 1);
    for (size_t p = 0; p <= pieces; ++p)
        bounds[p] = n * p / pieces;
    for_each_index(pieces, threads,
                   [&](size_t p) { std::sort(first + bounds[p], first + bounds[p + 1], less); });
    // Merge neighbours until one piece is left, each round's merges side by side.
    while (pieces > 1) {
        const size_t pairs = pieces / 2;
        for_each_index(pairs, threads, [&](size_t k) {
            std::inplace_merge(first + bounds[2 * k], first + bounds[2 * k + 1],
                               first + bounds[2 * k + 2], less);
        });
        std::vector<size_t> next;
        for (size_t p = 0; p <= pieces; p += 2)
            next.push_back(bounds[p]);
        if (next.back() != n) next.push_back(n);
        bounds = std::move(next);
        pieces = bounds.size() - 1;
    }
}

}  // namespace halvorne
