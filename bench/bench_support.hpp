// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What the benchmark programs share: timing, the process's memory figures, running work over
// items on threads, the hashing floor, and loading a database directory with its matchers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "engine/digest.hpp"
#include "engine/driver.hpp"

namespace halvorne::bench {

using Clock = std::chrono::steady_clock;

// Seconds since `t`.
inline double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A figure of /proc/self/status in MiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
inline double status_mib(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024;
    return 0;
}

// Runs `work(item)` for every item on `threads` threads, each taking the next one; wall seconds.
template <class Items, class Work>
double run_parallel(const Items& items, unsigned threads, Work&& work) {
    const auto t = Clock::now();
    for_each_index(items.size(), threads, [&](size_t i) { work(items[i]); });
    return since(t);
}

// The hashing floor of a file of `size` bytes at `path`: read into a reused per-thread buffer,
// then its MD5 and SHA-256 computed (both digests, as a scanner that always needs them would).
inline void hash_floor(const std::filesystem::path& path, uint64_t size) {
    thread_local std::vector<uint8_t> buf;
    if (buf.size() < size + 1) buf.resize(size + 1);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t len = 0;
    for (ssize_t n; (n = read(fd, buf.data() + len, buf.size() - len)) > 0;)
        len += static_cast<size_t>(n);
    close(fd);
    const std::span<const uint8_t> c(buf.data(), len);
    volatile auto a = md5_of(c)[0];
    volatile auto b = sha256_of(c)[0];
    (void)a, (void)b;
}

// The .cvd files of `dir`, loaded and compiled with their matchers; exits the program with the
// loader's message when they cannot be.
inline SignatureSet load_database_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> dbs;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".cvd") dbs.push_back(e.path());
    std::sort(dbs.begin(), dbs.end());
    auto loaded = load_databases(dbs);
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
        std::exit(1);
    }
    return compile_signature_set(std::move(*loaded));
}

}  // namespace halvorne::bench
