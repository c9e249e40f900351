// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Real-time protection's costs, side by side in one run, on a folder the caller has mounted
// (bench/run_guard.sh: a tmpfs in a private mount namespace):
//   - open()+close() of clean files already judged, with `guard --block` against without;
//   - unpacking a tarball of real files into the folder, with the guard against without, and
//     whether every file was scanned;
//   - from close() to the detection's line in the guard's log, for small files;
//   - the idle guard's private memory with the given database.
// Usage: guard_bench HALVORNE DATA_HOME FOLDER TARBALL
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "db/cvd_writer.hpp"

using namespace halvorne::bench;
namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Nanoseconds of each open()+close() over `files`, `rounds` times.
std::vector<double> open_close(const std::vector<fs::path>& files, int rounds) {
    std::vector<double> out;
    for (int r = 0; r < rounds; ++r)
        for (const fs::path& f : files) {
            const auto t = Clock::now();
            const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
            out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
        }
    return out;
}

struct Guard {
    pid_t pid = -1;
    int log = -1;  // its standard error
};

Guard start(const std::string& exe, const fs::path& home, const fs::path& folder, bool block) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    Guard g;
    g.pid = fork();
    if (g.pid == 0) {
        dup2(fds[1], 2);
        setenv("HALVORNE_HOME", home.c_str(), 1);
        if (block)
            execl(exe.c_str(), exe.c_str(), "guard", "--block", folder.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(exe.c_str(), exe.c_str(), "guard", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    g.log = fds[0];
    return g;
}

// Reads the guard's log lines as they come, timestamping each.
class LogReader {
  public:
    explicit LogReader(int fd)
        : thread_([this, fd] {
              std::string pending;
              char buf[4096];
              for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                  pending.append(buf, static_cast<size_t>(n));
                  for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                      std::lock_guard lock(mutex_);
                      lines_.push_back({Clock::now(), pending.substr(0, eol)});
                      pending.erase(0, eol + 1);
                  }
              }
          }) {}
    ~LogReader() { thread_.join(); }
    // When the first line holding `text` arrived, waiting up to `limit`.
    std::optional<Clock::time_point> seen(const std::string& text,
                                          std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [t, line] : lines_)
                    if (line.find(text) != std::string::npos) return t;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return std::nullopt;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::thread thread_;
};

// One private figure of process `pid` in MiB, from smaps_rollup.
double private_mib(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024;
    return 0;
}

std::string status_value(const fs::path& home, const std::string& key) {
    std::ifstream f(home / "guard-status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
    return "";
}

double untar(const fs::path& tarball, const fs::path& into) {
    fs::remove_all(into);
    fs::create_directories(into);
    const auto t = Clock::now();
    const std::string cmd = "tar -xf '" + tarball.native() + "' -C '" + into.native() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "tar failed\n");
    return since(t);
}

void stop(Guard& g) {
    kill(g.pid, SIGTERM);
    waitpid(g.pid, nullptr, 0);
    close(g.log);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: guard_bench HALVORNE DATA_HOME FOLDER TARBALL\n");
        return 2;
    }
    const std::string exe = argv[1];
    const fs::path home = argv[2], folder = argv[3], tarball = argv[4];
    // A sample the guard knows: a byte pattern in a database of the benchmark's own beside the
    // real ones.
    const std::string evil = "HALVORNE-BENCH-SAMPLE";
    std::string hex;
    for (unsigned char c : evil)
        hex += fmt::format("{:02x}", c);
    if (!halvorne::write_cvd(home / "signatures" / "bench.cvd",
                             {{"bench.ndb", "Bench.Sample-1:0:*:" + hex + "\n"}})) {
        std::fprintf(stderr, "cannot write the benchmark's database\n");
        return 1;
    }

    // The compiled form made first, as any start after the first finds it.
    const std::string prepare =
        "HALVORNE_HOME='" + home.native() + "' HALVORNE_LOG=warn '" + exe + "' info >/dev/null";
    if (std::system(prepare.c_str()) != 0) std::fprintf(stderr, "halvorne info failed\n");

    // Clean files, judged once by the guard, then opened again and again.
    std::vector<fs::path> files;
    for (int i = 0; i < 500; ++i) {
        files.push_back(folder / "open" / ("f" + std::to_string(i) + ".txt"));
        fs::create_directories(files.back().parent_path());
        std::ofstream(files.back()) << "clean file number " << i << "\n";
    }
    const std::vector<double> bare = open_close(files, 20);
    const double bare_untar = untar(tarball, folder / "tree");
    // Unpacking under a guard that scans what is written (no blocking).
    double plain_untar = 0;
    {
        Guard plain = start(exe, home, folder, false);
        LogReader plain_log(plain.log);
        if (!plain_log.seen("watching", std::chrono::seconds(120))) return 1;
        plain_untar = untar(tarball, folder / "tree");
        stop(plain);
    }

    Guard g = start(exe, home, folder, true);
    LogReader log(g.log);
    const auto ready_at = Clock::now();
    if (!log.seen("watching", std::chrono::seconds(120))) {
        std::fprintf(stderr, "the guard did not start\n");
        return 1;
    }
    const double ready = since(ready_at);
    open_close(files, 1);  // the first opens fill the verdict cache
    const std::vector<double> guarded = open_close(files, 20);

    // Detection latency: small files with the standard test file's text.
    std::vector<double> latency;
    for (int i = 0; i < 50; ++i) {
        const fs::path f = folder / "drop" / ("sample-" + std::to_string(i) + ".com");
        fs::create_directories(f.parent_path());
        const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        (void)!write(fd, evil.data(), evil.size());
        const auto closed = Clock::now();
        close(fd);
        if (auto seen = log.seen(f.filename().native() + ":", std::chrono::seconds(5)))
            latency.push_back(std::chrono::duration<double, std::milli>(*seen - closed).count());
    }

    const std::string before = status_value(home, "files_scanned");
    const double guarded_untar = untar(tarball, folder / "tree");
    size_t unpacked = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder / "tree"))
        unpacked += e.is_regular_file();
    // Every file unpacked is scanned (the status is written every two seconds).
    const auto until = Clock::now() + std::chrono::seconds(120);
    uint64_t scanned = 0;
    while (Clock::now() < until) {
        const std::string now = status_value(home, "files_scanned");
        scanned = (now.empty() ? 0 : std::stoull(now)) - (before.empty() ? 0 : std::stoull(before));
        if (scanned >= unpacked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle = private_mib(g.pid, "Private_Dirty:");
    const double idle_file = private_mib(g.pid, "Private_Clean:");
    stop(g);

    const double added_median = percentile(guarded, 0.5) - percentile(bare, 0.5);
    const double added_p99 = percentile(guarded, 0.99) - percentile(bare, 0.99);
    const double untar_ratio = guarded_untar / bare_untar;
    std::printf("guard ready              %.2f s\n", ready);
    std::printf("open+close, bare         median %.1f us, p99 %.1f us\n",
                percentile(bare, 0.5) / 1000, percentile(bare, 0.99) / 1000);
    std::printf("open+close, --block      median %.1f us, p99 %.1f us (cached clean files)\n",
                percentile(guarded, 0.5) / 1000, percentile(guarded, 0.99) / 1000);
    std::printf(
        "added                    median %.1f us (target <= 20), p99 %.1f us (target <= 200)\n",
        added_median / 1000, added_p99 / 1000);
    std::printf(
        "unpacking the tarball    %.2f s bare, %.2f s guarded: %.2fx (target <= 1.3), "
        "%.2f s with --block: %.2fx; %zu files, %llu scanned with --block\n",
        bare_untar, plain_untar, plain_untar / bare_untar, guarded_untar, untar_ratio, unpacked,
        static_cast<unsigned long long>(scanned));
    std::printf(
        "close to detection       median %.1f ms, p99 %.1f ms over %zu files (target median <= "
        "100)\n",
        percentile(latency, 0.5), percentile(latency, 0.99), latency.size());
    std::printf(
        "idle guard               %.1f MiB private dirty (target <= 100), and %.1f MiB of the "
        "mapped signatures' pages only it has read (page cache, given back under pressure)\n",
        idle, idle_file);
    const bool ok = added_median <= 20000 && added_p99 <= 200000 &&
                    plain_untar / bare_untar <= 1.3 && scanned >= unpacked && !latency.empty() &&
                    percentile(latency, 0.5) <= 100 && idle <= 100;
    std::printf("%s\n", ok ? "all targets met" : "a target was missed");
    return 0;
}
