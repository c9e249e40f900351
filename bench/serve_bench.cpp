// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The scanning daemon against the in-process scan, side by side in one run:
//   - start: how long `halvorne serve` takes to answer PING with the compiled set present;
//   - INSTREAM of a corpus of real files from CLIENTS concurrent clients over a UNIX socket:
//     throughput, and latency percentiles for the files under 1 MiB;
//   - the same files inspected in process on as many threads (the floor the daemon is held to);
//   - a second instance on the same data: its private memory once it has served streams.
// Usage: serve_bench HALVORNE DATA_HOME CORPUS_MIB CLIENTS DIR...
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/inspect.hpp"
#include "sigset/signature_store.hpp"

using namespace halvorne;
using namespace halvorne::bench;
namespace fs = std::filesystem;

namespace {

struct Item {
    fs::path path;
    std::string bytes;
};

// Regular files under `dirs`, in walk order, until `budget` bytes; each read into memory.
std::vector<Item> corpus(const std::vector<fs::path>& dirs, uint64_t budget) {
    std::vector<Item> out;
    uint64_t total = 0;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 dir, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator() && total < budget; it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const uint64_t size = it->file_size(ec);
            if (ec || size == 0 || size > (64u << 20)) continue;
            std::ifstream f(it->path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
            if (bytes.size() != size) continue;
            total += size;
            out.push_back({it->path(), std::move(bytes)});
        }
    }
    return out;
}

int connect_to(const fs::path& socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// One INSTREAM of `bytes` in chunks of 256 KiB (each with its length in one write): the
// daemon's answer.
std::string instream(const fs::path& socket_path, std::string_view bytes) {
    const int fd = connect_to(socket_path);
    if (fd < 0) return "not connected";
    bool ok = send_all(fd, "zINSTREAM", 10);
    constexpr size_t kChunk = 256 * 1024;
    for (size_t at = 0; ok && at < bytes.size(); at += kChunk) {
        const uint32_t n = static_cast<uint32_t>(std::min(kChunk, bytes.size() - at));
        uint32_t be = htonl(n);
        iovec parts[2] = {{&be, 4}, {const_cast<char*>(bytes.data() + at), n}};
        size_t left = 4 + n;
        while (ok && left > 0) {
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = 2;
            ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (w <= 0) {
                ok = false;
                break;
            }
            left -= static_cast<size_t>(w);
            for (iovec& part : parts) {  // what was written leaves the parts
                const size_t used = std::min(part.iov_len, static_cast<size_t>(w));
                part.iov_base = static_cast<char*>(part.iov_base) + used;
                part.iov_len -= used;
                w -= static_cast<ssize_t>(used);
            }
        }
    }
    const uint32_t end = 0;
    ok = ok && send_all(fd, reinterpret_cast<const char*>(&end), 4);
    std::string answer = ok ? read_all(fd) : "send failed";
    close(fd);
    return answer;
}

struct Daemon {
    pid_t pid = -1;
    double ready_secs = 0;
};

// Starts `halvorne serve` on `socket_path` and waits until it answers PING.
Daemon start(const std::string& exe, const fs::path& home, const fs::path& socket_path) {
    Daemon d;
    const auto t = Clock::now();
    d.pid = fork();
    if (d.pid == 0) {
        setenv("HALVORNE_HOME", home.c_str(), 1);
        setenv("HALVORNE_LOG", "warn", 1);
        execl(exe.c_str(), exe.c_str(), "serve", "--socket", socket_path.c_str(),
              "--max-connections", "64", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200000; ++i) {
        const int fd = connect_to(socket_path);
        if (fd >= 0) {
            send_all(fd, "zPING", 6);
            const bool pong = read_all(fd) == std::string("PONG\0", 5);
            close(fd);
            if (pong) break;
        }
        usleep(500);
    }
    d.ready_secs = since(t);
    return d;
}

// Private memory of process `pid` in MiB (smaps_rollup: Private_Clean + Private_Dirty).
double private_mib(pid_t pid, const char* only = nullptr) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    double kib = 0;
    while (std::getline(f, line))
        if (only ? line.starts_with(only)
                 : line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
            kib += std::stod(line.substr(line.find(':') + 1));
    return kib / 1024;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: serve_bench HALVORNE DATA_HOME CORPUS_MIB CLIENTS DIR...\n");
        return 2;
    }
    const std::string exe = argv[1];
    const fs::path home = argv[2];
    const uint64_t budget = std::stoull(argv[3]) << 20;
    const unsigned clients = static_cast<unsigned>(std::stoul(argv[4]));
    std::vector<fs::path> dirs(argv + 5, argv + argc);
    signal(SIGPIPE, SIG_IGN);

    const std::vector<Item> items = corpus(dirs, budget);
    uint64_t bytes = 0;
    for (const Item& i : items)
        bytes += i.bytes.size();
    std::printf("corpus                %zu files, %.1f MiB (read into memory first)\n",
                items.size(), static_cast<double>(bytes) / (1 << 20));

    const fs::path first_socket = home / "bench-1.sock", second_socket = home / "bench-2.sock";
    Daemon first = start(exe, home, first_socket);
    std::printf("serve start           %.3f s until PING is answered (compiled set present)\n",
                first.ready_secs);

    // Streams from `clients` clients at once.
    std::vector<double> small_latency;
    std::mutex m;
    std::atomic<size_t> found_daemon{0};
    const double daemon_secs = run_parallel(items, clients, [&](const Item& item) {
        const auto t = Clock::now();
        const std::string answer = instream(first_socket, item.bytes);
        const double secs = since(t);
        if (answer.find(" FOUND") != std::string::npos) found_daemon.fetch_add(1);
        if (item.bytes.size() < (1u << 20)) {
            std::lock_guard lock(m);
            small_latency.push_back(secs);
        }
    });

    // The same files inspected in this process, on as many threads.
    auto loaded = load_cvd_directory(home / "signatures", home / "signatures" / kCompiledFileName);
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
        return 1;
    }
    const SignatureSet& set = **loaded;
    std::atomic<size_t> found_process{0};
    const ScanOptions options = default_scan_options();
    const double process_secs = run_parallel(items, clients, [&](const Item& item) {
        ScanProgress progress;
        const auto found = inspect_bytes(
            item.path, {reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size()},
            options, set, progress);
        if (!found.empty()) found_process.fetch_add(1);
    });

    const double mib = static_cast<double>(bytes) / (1 << 20);
    const double ratio = process_secs / daemon_secs;
    const double p50 = percentile(small_latency, 0.5) * 1000,
                 p99 = percentile(small_latency, 0.99) * 1000;
    std::printf("INSTREAM, %u clients  %.2f s, %.0f MiB/s, %zu found\n", clients, daemon_secs,
                mib / daemon_secs, found_daemon.load());
    std::printf("in process, %u threads %.2f s, %.0f MiB/s, %zu found\n", clients, process_secs,
                mib / process_secs, found_process.load());
    std::printf("daemon vs in process  %.2f (target >= 0.70)\n", ratio);
    std::printf(
        "latency under 1 MiB   p50 %.2f ms, p99 %.2f ms over %zu files (target p99 <= 20 ms)\n",
        p50, p99, small_latency.size());

    // A second instance on the same data, after it too has served a share of the streams.
    Daemon second = start(exe, home, second_socket);
    const size_t share = std::min<size_t>(items.size(), 500);
    run_parallel(std::vector<Item>(items.begin(), items.begin() + static_cast<ptrdiff_t>(share)),
                 clients, [&](const Item& item) { instream(second_socket, item.bytes); });
    usleep(1500 * 1000);  // idle, as a second instance mostly is
    const double second_private = private_mib(second.pid);
    std::printf(
        "second instance       ready in %.3f s; private memory %.1f MiB idle after %zu streams "
        "(target <= 50 MiB), %.1f MiB of it anonymous; the first's %.1f MiB\n",
        second.ready_secs, second_private, share, private_mib(second.pid, "Anonymous:"),
        private_mib(first.pid));
    const bool ok = ratio >= 0.7 && p99 <= 20 && first.ready_secs <= 0.3 && second_private <= 50 &&
                    found_daemon == found_process;
    if (found_daemon != found_process) std::printf("MISMATCH: the daemon and the scan disagree\n");
    for (const Daemon& d : {first, second}) {
        kill(d.pid, SIGTERM);
        waitpid(d.pid, nullptr, 0);
    }
    std::printf("%s\n", ok ? "all targets met" : "a target was missed");
    return 0;
}
