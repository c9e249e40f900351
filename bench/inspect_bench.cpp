// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Inspection benchmark: loads a signature database with its matchers, then inspects a mixed
// corpus (ELF binaries and libraries and text from /usr, synthetic PE files with planted
// detections) and a corpus of small files, next to the floor of reading the same files and
// computing MD5 + SHA-256 of each on the same number of threads.
//
//   inspect_bench DBDIR WORKDIR [CORPUS_MIB]     (default 1200 MiB)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tools/file_walk.hpp"
#include "bench_support.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "engine/archive.hpp"
#include "engine/digest.hpp"
#include "engine/driver.hpp"
#include "engine/exclusions.hpp"
#include "engine/inspect.hpp"
#include "engine/matchers.hpp"
#include "engine/scan_service.hpp"

namespace {

namespace fs = std::filesystem;
using halvorne::SignatureSet;
using halvorne::bench::Clock;
using halvorne::bench::run_parallel;
using halvorne::bench::since;
using halvorne::bench::status_mib;

// The size recorded during the walk is reused later for buffer lengths, digest shares and
// throughput, so the files must stay unchanged while the benchmark runs.
struct File {
    fs::path path;
    uint64_t size;
};

// Regular files under `roots`, in path order, until `budget` bytes.
void add_tree(const std::vector<fs::path>& roots, uint64_t budget, std::vector<File>& out,
              uint64_t& total) {
    const std::vector<std::string> dirs(roots.begin(), roots.end());
    for (const fs::path& path : halvorne::tools::regular_files_under(dirs, 1)) {
        // The caller's running total is tested before a file is added, so the budget counts what
        // earlier calls collected and the last file may overshoot it by just under 64 MiB.
        if (total >= budget) break;
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        // A file whose size can't be read is left out, and so is one of 64 MiB or larger, which
        // bounds both the overshoot and the largest read buffer.
        if (ec || size >= (64u << 20)) continue;
        total += size;
        out.push_back({path, size});
    }
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the next one is generated.
void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// PE files of 64 KiB to 1 MiB; every tenth carries the bytes of a literal rule of the set.
void make_pe_files(const fs::path& dir, const SignatureSet& set, size_t count) {
    fs::create_directories(dir);
    // The fixed seed gives the same files on each fresh build of the directory.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < count; ++i) {
        const fs::path p = dir / ("sample" + std::to_string(i) + ".exe");
        // An existing file is kept and draws nothing from the generator. After a change to this
        // function or to the database, delete the directory, because the planted bytes came from
        // the set loaded when the file was written.
        if (fs::exists(p)) continue;
        // The size runs from 65,536 to 1,048,575 bytes, so the headers and the three sections laid
        // out below fit even in the smallest file.
        std::string c((64u << 10) + rng() % (960u << 10), '\0');
        for (size_t k = 0; k < c.size(); k += 8) {
            const uint64_t v = rng();
            // The minimum guards the tail when the size is not a multiple of 8: with 65,539 bytes
            // the last step, at 65,536, copies 3 bytes.
            std::memcpy(c.data() + k, &v, std::min<size_t>(8, c.size() - k));
        }
        // Positions are drawn with repetition, so a third as many draws as bytes zeroes about 28%
        // of the file, not 33%. This has to come before the headers are written, or it could punch
        // holes in them.
        for (size_t k = 0; k < c.size() / 3; ++k)
            c[rng() % c.size()] = 0;  // real code has zeros
        c[0] = 'M', c[1] = 'Z';
        // Offset 60 of the DOS header holds the position of the PE header, here 0x80 in
        // little-endian order. The explicit length of 4 is needed because the literal contains
        // zero bytes, at which a plain string constructor would stop.
        c.replace(60, 4, std::string("\x80\0\0\0", 4));
        c.replace(0x80, 4, std::string("PE\0\0", 4));
        // The COFF header follows the 4-byte signature at 0x84. Its section count is at 0x86 and
        // must equal the number of turns of the loop below; the optional header's size is at 0x94
        // and must equal the 0xe0 used there.
        c.replace(0x86, 2, std::string("\x03\0", 2));
        c.replace(0x94, 2, std::string("\xe0\0", 2));
        for (int s = 0; s < 3; ++s) {
            // The section table starts after the signature and COFF header (24 bytes) and the
            // optional header: 128 + 24 + 224 = 376, then 416 and 456 for the next two 40-byte
            // entries.
            const size_t h = 0x80 + 24 + 0xe0 + 40 * s;
            // Raw size and raw offset sit at bytes 16 and 20 of an entry. The sections lie end to
            // end from 0x1000 to 0xd000 (53,248), below the minimum file size.
            const uint32_t size = 0x4000, at = 0x1000 + 0x4000 * s;
            std::memcpy(c.data() + h + 16, &size, 4);
            std::memcpy(c.data() + h + 20, &at, 4);
        }
        // With 200 files this plants 20 detections, at i = 0, 10, 20 and so on. The middle of the
        // file is at least 32 KiB in, so the headers stay intact; a set without literal rules
        // leaves the files random.
        if (i % 10 == 0 && !set.literal_index.empty()) {
            const auto& rule =
                set.patterns.rules[set.literal_index[rng() % set.literal_index.size()]];
            const auto bytes = set.patterns.bytes(rule);
            c.replace(c.size() / 2, bytes.size(), reinterpret_cast<const char*>(bytes.data()),
                      bytes.size());
        }
        write_bytes(p, c);
    }
}

void make_small_files(const fs::path& dir, size_t count) {
    fs::create_directories(dir);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < count; ++i) {
        const fs::path p = dir / ("f" + std::to_string(i) + ".txt");
        if (fs::exists(p)) continue;
        // Between 100 and 3,999 bytes, filled with printable ASCII from space (32) to tilde (32 +
        // 94 = 126).
        std::string c(100 + rng() % 3900, 'a');
        for (auto& ch : c)
            ch = static_cast<char>(' ' + rng() % 95);
        write_bytes(p, c);
    }
}

// The floor: read each file into a reused per-thread buffer and compute both digests.
void hash_floor(const File& f) {
    halvorne::bench::hash_floor(f.path, f.size);
}

}  // namespace

// Runs the stages in a fixed order: load, build the corpora, warm the cache, time the matchers
// alone, pair the floor with the inspection, then measure archives, the scan service, the user's
// lists and the small files. Later stages reuse the options, links and timings of earlier ones.
// INSPECT_ONLY and MATCH_ONLY end the run early.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: inspect_bench DBDIR WORKDIR [CORPUS_MIB]\n");
        return 2;
    }
    halvorne::log::init_from_environment();
    const fs::path work = argv[2];
    // The shift turns MiB into bytes. std::stoull makes both arms of the choice 64-bit, so a
    // budget such as 4096 MiB gives 4,294,967,296 instead of overflowing an int.
    const uint64_t budget = (argc > 3 ? std::stoull(argv[3]) : 1200) << 20;
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one
    // thread.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

    const auto t0 = Clock::now();
    const SignatureSet set = halvorne::bench::load_database_dir(argv[1]);
    const double load = since(t0);
    // Null when the set carries no matchers, so each use below is guarded, either at the call or
    // by the condition around matcher_pass.
    const auto* m = set.matchers.get();
    // VmHWM is the process's peak so far, so it has to be read here, before building the corpora
    // and inspecting files can raise it.
    std::printf(
        "load with matchers  %.2f s, peak RSS %.0f MiB, matchers %.1f MiB, %zu literal, "
        "%zu wildcard, %llu logical rules\n",
        load, status_mib("VmHWM"), m ? m->memory_bytes() / 1048576.0 : 0.0,
        set.literal_index.size(), m ? m->wildcard_rules().size() : 0,
        (unsigned long long)set.counts.logical);

    make_pe_files(work / "pe", set, 200);
    make_small_files(work / "small", 10000);
    std::vector<File> mixed;
    uint64_t total = 0;
    add_tree({work / "pe"}, budget, mixed, total);
    // The snapshots of the total between the walks split it by kind; the text share is what
    // remains after PE and binaries are subtracted.
    const uint64_t pe_bytes = total;
    // The limit applies to the total including the PE files. With 1200 MiB, binaries are added
    // until PE and binaries together reach 1020 MiB, which leaves about 180 MiB for text; if /usr
    // has fewer binaries, text may fill the gap.
    add_tree({"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/libexec"}, budget * 85 / 100, mixed,
             total);
    const uint64_t elf_bytes = total - pe_bytes;
    add_tree({"/usr/include", "/usr/share/doc"}, budget, mixed, total);
    std::vector<File> small;
    uint64_t small_total = 0;
    add_tree({work / "small"}, UINT64_MAX, small, small_total);
    std::printf(
        "corpus              %zu files, %.0f MiB (PE %.0f, /usr binaries %.0f, text %.0f); "
        "small: %zu files, %.1f MiB; %u threads\n",
        mixed.size(), total / 1048576.0, pe_bytes / 1048576.0, elf_bytes / 1048576.0,
        (total - pe_bytes - elf_bytes) / 1048576.0, small.size(), small_total / 1048576.0, threads);

    run_parallel(mixed, threads, hash_floor);  // warm the page cache
    // A value that is not a number reads as 0 through atoi, so no round runs and the program still
    // exits here.
    if (const char* rounds = std::getenv("INSPECT_ONLY")) {
        // For profiling: only the mixed inspection, the given number of times.
        halvorne::ScanProgress progress;
        const auto options = halvorne::default_scan_options();
        for (int r = std::atoi(rounds); r > 0; --r) {
            const double t = run_parallel(mixed, threads, [&](const File& f) {
                halvorne::inspect_file(f.path, options, set, progress);
            });
            std::printf("mixed inspection    %.2f s, %.0f MiB/s\n", t, total / 1048576.0 / t);
        }
        return 0;
    }
    // The matcher pass alone on one thread, content already in memory.
    halvorne::MatchScratch scratch;
    // Reads and scans the files one after another, with the clock running only around the scan, so
    // disk and copy time stay out of the result. The counters in scratch add up over calls.
    auto matcher_pass = [&] {
        // One buffer serves the whole pass; once it has grown to the largest file so far, resizing
        // it allocates nothing more.
        std::vector<uint8_t> content;
        double pass = 0;
        for (const File& f : mixed) {
            content.resize(f.size);
            std::ifstream(f.path, std::ios::binary)
                .read(reinterpret_cast<char*>(content.data()), static_cast<long>(f.size));
            const auto tp = Clock::now();
            m->scan(set, content, {.literal = true, .wildcard = true, .logical = true}, scratch);
            pass += since(tp);
        }
        std::printf("matcher pass        %.2f s, %.0f MiB/s on one thread (content in memory)\n",
                    pass, total / 1048576.0 / pass);
    };
    // Without matchers there is nothing to repeat, so the variable is then ignored and the full
    // benchmark goes on.
    if (const char* rounds = std::getenv("MATCH_ONLY"); rounds && m) {
        // For comparing builds: only the matcher pass, the given number of times.
        for (int r = std::atoi(rounds); r > 0; --r)
            matcher_pass();
        return 0;
    }
    if (m) {
        matcher_pass();
        // These ratios hold because exactly one pass has filled scratch by now; a second pass
        // would double the counters while the corpus size they are divided by stayed the same.
        std::printf(
            "anchor hits         %.0f per MiB compared in full, %.2f%% of them matched; %llu of "
            "%zu files on the exact path\n",
            scratch.checked / (total / 1048576.0),
            scratch.checked ? 100.0 * scratch.verified / scratch.checked : 0.0,
            static_cast<unsigned long long>(scratch.exact_scans), mixed.size());
    }
    if (m) {
        // What the inspection must digest: whole-file MD5 only where a rule can match the size.
        uint64_t md5_bytes = 0, sha_bytes = 0;
        // A file counts with its full size or not at all, so the percentages are shares of bytes,
        // not of files.
        for (const File& f : mixed) {
            if (m->file_md5_can_match(f.size)) md5_bytes += f.size;
            if (m->file_sha256_can_match(f.size)) sha_bytes += f.size;
        }
        std::printf("whole-file digests  MD5 of %.0f%%, SHA-256 of %.0f%% of the bytes\n",
                    100.0 * md5_bytes / total, 100.0 * sha_bytes / total);
    }
    run_parallel(small, threads, hash_floor);
    // Shared by the inspections run through the lambda below, so its error count keeps growing;
    // that is why it is copied out after the first round.
    halvorne::ScanProgress progress;
    std::atomic<uint64_t> detections{0};
    const auto options = halvorne::default_scan_options();
    // A plain bool is enough because it changes between parallel runs, while the workers only read
    // it. The detection counter is added to from several threads and has to be atomic.
    bool counting = true;  // the first round's detections and errors
    auto inspect = [&](const File& f) {
        const size_t found = halvorne::inspect_file(f.path, options, set, progress).size();
        if (counting) detections += found;
    };
    // The floor and the inspection in turns, three pairs: this machine's speed drifts from
    // minute to minute, so each inspection is set against the floor measured just before it,
    // and the pair with the middle share is reported (with all three shares).
    struct Pair {
        double floor, scan;
    };
    std::vector<Pair> pairs;
    uint64_t errors = 0;
    for (int round = 0; round < 3; ++round) {
        const double floor = run_parallel(mixed, threads, hash_floor);
        const double scan = run_parallel(mixed, threads, inspect);
        // Errors are read and counting is switched off after round one, so the report gives the
        // figures of a single inspection instead of the sum of three.
        if (counting) errors = progress.errors.load();
        counting = false;
        pairs.push_back({floor, scan});
    }
    // Sorting a copy keeps the pairs in the order they were measured, which the three-share line
    // below prints.
    std::vector<Pair> by_share = pairs;
    std::sort(by_share.begin(), by_share.end(),
              [](const Pair& a, const Pair& b) { return a.floor / a.scan < b.floor / b.scan; });
    // Index 1 is the middle of exactly three pairs, so it must change with the number of rounds.
    // Floors of 6, 5 and 8 s against scans of 10 s give shares of 60%, 50% and 80%, and the first
    // pair is reported.
    const double floor = by_share[1].floor, scan = by_share[1].scan;
    const double mib = total / 1048576.0;
    std::printf("mixed floor         %.2f s, %.0f MiB/s (read + MD5 + SHA-256)\n", floor,
                mib / floor);
    // The share is floor time over inspection time, so more than 100% means the inspection was
    // faster than reading and hashing the files.
    std::printf(
        "mixed inspection    %.2f s, %.0f MiB/s, %.0f%% of the floor; %llu detections, "
        "%llu errors\n",
        scan, mib / scan, 100 * floor / scan, (unsigned long long)detections.load(),
        (unsigned long long)errors);
    std::printf("floor / inspection  three pairs in turn: %.0f%%, %.0f%%, %.0f%% of the floor\n",
                100 * pairs[0].floor / pairs[0].scan, 100 * pairs[1].floor / pairs[1].scan,
                100 * pairs[2].floor / pairs[2].scan);
    // What looking inside archives costs here: the same inspection without it, and how much of
    // the corpus is an archive or a compressed file (the Debian changelogs and manuals under
    // /usr/share are gzip streams).
    {
        auto off = options;
        off.archives = false;
        std::atomic<uint64_t> off_found{0};
        const double t_off = run_parallel(mixed, threads, [&](const File& f) {
            // A progress object of its own keeps this extra run out of the shared counters.
            halvorne::ScanProgress p;
            off_found += halvorne::inspect_file(f.path, off, set, p).size();
        });
        // Measured again rather than taken from the rounds above, so that both sides of the
        // archive comparison ran back to back.
        const double t_on = run_parallel(mixed, threads, inspect);
        size_t archives = 0;
        uint64_t archive_bytes = 0;
        for (const File& f : mixed) {
            std::ifstream in(f.path, std::ios::binary);
            std::string head(40000, '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            // A file shorter than the buffer is cut to the bytes really read, so that the zero
            // padding is not judged as content.
            head.resize(static_cast<size_t>(in.gcount()));
            if (halvorne::archive_kind({reinterpret_cast<const uint8_t*>(head.data()),
                                        head.size()}) != halvorne::ArchiveKind::None) {
                ++archives;
                archive_bytes += f.size;
            }
        }
        std::printf(
            "archives            %zu of the files (%.1f MiB) are archives or compressed; "
            "inspection %.2f s with their members, %.2f s without (%llu detections without)\n",
            archives, archive_bytes / 1048576.0, t_on, t_off, (unsigned long long)off_found.load());
    }

    // The same corpus through the scan driver: a directory of links to the corpus files, walked
    // with links followed, inspected on the work-stealing pool.
    const fs::path links = work / ("links-" + std::to_string(budget >> 20));
    // The marker is written last, so a directory left half built by an interrupted run is removed
    // and rebuilt. The budget in the directory's name keeps corpora of different sizes apart;
    // delete the directory to get new links after the corpus has changed.
    if (!fs::exists(links / "done")) {
        fs::remove_all(links);
        fs::create_directories(links);
        // Numbered names avoid clashes between files of the same name from different folders. The
        // targets are made absolute because a relative link would be resolved from the links
        // directory, not from the working directory.
        for (size_t i = 0; i < mixed.size(); ++i)
            fs::create_symlink(fs::absolute(mixed[i].path), links / ("f" + std::to_string(i)));
        std::ofstream(links / "done") << "";
    }
    auto options_links = options;
    options_links.follow_symlinks = true;
    // Through the scan service as the window runs it: each file's detections are sent over a
    // channel the moment its inspection ends, and a reader thread (the window's place) takes
    // them; how long each waited between the two is the streaming's delay.
    struct Sent {
        // Stamped by the sender and subtracted from the reader's clock, which gives the delay in
        // the channel.
        Clock::time_point at;
        size_t count;
    };
    // Passes detections on twice: a timestamped message for the reader, then the detections
    // themselves to the base class, which collects them for the final count.
    class Streaming : public halvorne::CollectingObserver {
      public:
        explicit Streaming(halvorne::Sender<Sent> tx) : tx_(std::move(tx)) {}
        // The message is built before the vector is moved on, since its size can't be relied on
        // after the move.
        void on_detections(uint64_t order, std::vector<halvorne::Detection> found) override {
            (void)tx_.send(Sent{Clock::now(), found.size()});
            CollectingObserver::on_detections(order, std::move(found));
        }
        // Replacing the sender with that of a new channel drops the old one, which is how the
        // reader learns that nothing more will come.
        void close() { tx_ = halvorne::make_channel<Sent>().first; }

      private:
        halvorne::Sender<Sent> tx_;
    };
    auto [tx, rx] = halvorne::make_channel<Sent>();
    // The reader thread alone writes both vectors, and the main thread reads them after the join,
    // so they need no lock.
    std::vector<double> delays_ms;
    std::vector<double> arrivals;  // seconds after the start
    const auto td = Clock::now();
    std::thread reader([&, rx = std::move(rx)]() mutable {
        while (true) {
            auto r = rx.try_receive();
            if (r.status == halvorne::ReceiveStatus::Disconnected) return;
            if (r.status == halvorne::ReceiveStatus::Empty) {
                // Polling puts a floor under the figures: a message that arrives just after an
                // empty check waits out this sleep of at least 1 ms, and the wait counts as delay.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto now = Clock::now();
            delays_ms.push_back(
                std::chrono::duration<double, std::milli>(now - r.value->at).count());
            arrivals.push_back(std::chrono::duration<double>(now - td).count());
        }
    });
    Streaming streaming(std::move(tx));
    halvorne::ScanRequest request;
    request.locations = {links};
    request.options = options_links;
    halvorne::ScanProgress driver_progress;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    halvorne::execute_scan(request, set, streaming, driver_progress);
    // Time and CPU use are taken before the channel is closed, so the reader's shutdown is not
    // charged to the scan.
    const double driver = since(td);
    getrusage(RUSAGE_SELF, &after);
    // This has to precede the join: the reader returns only on a disconnected channel, so the join
    // would otherwise wait forever.
    streaming.close();
    reader.join();
    const auto driver_found = streaming.detections();
    // User plus system time in seconds: 3 s and 1 s with 250,000 and 500,000 microseconds give
    // 4.75.
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    // The service's own byte count is used, and the comparison with the inspection is made between
    // rates, so it holds even if the two counts differ.
    const double driver_mib = driver_progress.bytes_scanned.load() / 1048576.0;
    std::printf(
        "scan service        %.2f s, %.0f MiB/s (%.0f%% of the inspection), CPU use %.0f%% of "
        "%u cores; %zu detections\n",
        driver, driver_mib / driver, 100 * (driver_mib / driver) / (mib / scan),
        100 * (cpu(after) - cpu(before)) / driver / threads, threads, driver_found.size());
    // The median and the minimum and maximum below need at least one element; a scan without
    // detections prints no streaming line.
    if (!delays_ms.empty()) {
        std::vector<double> sorted = delays_ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf(
            "streaming           %zu files' detections; delay from the end of a file's "
            "inspection to the reader: median %.2f ms, max %.2f ms; first at %.2f s, last at "
            "%.2f s of %.2f s\n",
            sorted.size(), sorted[sorted.size() / 2], sorted.back(),
            *std::min_element(arrivals.begin(), arrivals.end()),
            *std::max_element(arrivals.begin(), arrivals.end()), driver);
    }

    // The user's corrections: 10,000 allow-list entries and 100 exclusion patterns of the
    // shapes people write, none of which matches this corpus, against none at all. Five runs
    // of each in turn; the detections must be the same.
    {
        auto allow = std::make_shared<halvorne::AllowList>();
        std::mt19937_64 rng(11);
        for (int i = 0; i < 10000; ++i) {
            std::string sha;
            // Four 64-bit numbers, each padded to 16 hex digits, make the 64 digits of a SHA-256.
            for (int k = 0; k < 4; ++k)
                sha += fmt::format("{:016x}", rng());
            allow->add(sha, i % 3 ? fmt::format("Win.Trojan.Agent-{}", rng() % 1000000) : "");
        }
        // The lists come to 60 file patterns (25 extensions, 15 paths, 10 names, 10 globs) and 40
        // folders (30 names, 10 paths), the 100 named above.
        std::vector<std::string> files, folders;
        for (const char* ext :
             {"iso", "vmdk", "qcow2", "vdi", "mkv",  "mp4",         "avi",        "mov", "flac",
              "wav", "ova",  "img",   "raw", "dmg",  "part",        "crdownload", "tmp", "swp",
              "bak", "pst",  "ost",   "vhd", "vhdx", "sparseimage", "wim"})
            files.push_back(fmt::format("*.{}", ext));
        for (int i = 0; i < 15; ++i)
            files.push_back(fmt::format("/home/user{}/vm/*", i));
        for (const char* name :
             {"Thumbs.db", "desktop.ini", ".DS_Store", "pagefile.sys", "hiberfil.sys", "swapfile",
              "core", "nohup.out", "dump.rdb", "ib_logfile0"})
            files.push_back(name);
        for (const char* g : {"backup-[0-9]*.tar", "*/cache/*.bin", "*.~lock.*#", "*-journal-?",
                              "*/Trash/*", "*/.local/share/Steam/*", "*[Ss]ample*.mkv",
                              "*/snapshots/*/data", "?.tmp", "*/node_modules/*/test/*"})
            files.push_back(g);
        for (const char* name : {"node_modules",
                                 ".git",
                                 ".hg",
                                 ".svn",
                                 "__pycache__",
                                 ".cache",
                                 ".npm",
                                 ".cargo",
                                 ".rustup",
                                 "target",
                                 "build",
                                 "dist",
                                 ".venv",
                                 "venv",
                                 ".tox",
                                 ".gradle",
                                 ".m2",
                                 ".ivy2",
                                 "bower_components",
                                 "vendor",
                                 ".terraform",
                                 ".next",
                                 ".nuxt",
                                 ".parcel-cache",
                                 "Steam",
                                 "VirtualBox VMs",
                                 ".vagrant.d",
                                 ".docker",
                                 "snap",
                                 ".wine"})
            folders.push_back(name);
        for (int i = 0; i < 10; ++i)
            folders.push_back(fmt::format("/mnt/backup{}", i));
        auto filter = halvorne::PathFilter::make(files, folders);
        if (!filter) {
            std::fprintf(stderr, "bad pattern: %s\n", filter.error().message.c_str());
            return 1;
        }
        // The checks alone, over every corpus path (as a file, and its folder as a folder),
        // and the allow-list's lookups for every detection.
        const auto tc = Clock::now();
        size_t excluded = 0;
        // Both answers are added as 0 or 1, so a single path can contribute 2. Printing the sum
        // also keeps the timed calls from being optimised away.
        for (const File& f : mixed)
            excluded += filter->excludes_file(f.path.native()) +
                        filter->excludes_folder(f.path.parent_path().native());
        const double checks = since(tc);
        const auto ta = Clock::now();
        size_t allowed = 0;
        // The keys are the loop numbers padded to 64 hex digits, and formatting them is part of
        // the measured time. The count is repeated in the text printed below and must be changed
        // in both places.
        for (int i = 0; i < 4208; ++i)
            allowed += allow->allows(fmt::format("{:064x}", i), "Win.Trojan.Agent-1");
        const double lookups = since(ta);
        auto with_lists = options_links;
        with_lists.allow_list = allow;
        // The filter is moved from here, so the direct checks above have to come first.
        with_lists.user_exclusions = std::make_shared<halvorne::PathFilter>(std::move(*filter));
        // Scans the links with a fresh observer and progress, so no run inherits state from
        // another. It returns the seconds and overwrites found, which leaves the detections of the
        // last run for the comparison.
        auto run = [&](const halvorne::ScanOptions& o, std::vector<halvorne::Detection>& found) {
            halvorne::CollectingObserver collect;
            halvorne::ScanProgress progress;
            const auto t = Clock::now();
            (void)halvorne::execute_scan(halvorne::make_scan_request({links}, o, {}), set, collect,
                                         progress);
            found = collect.detections();
            return since(t);
        };
        std::vector<double> plain_s, lists_s;
        std::vector<halvorne::Detection> plain_found, lists_found;
        // Alternating the two variants spreads a drift in machine speed over both instead of
        // charging it to one.
        for (int i = 0; i < 5; ++i) {
            plain_s.push_back(run(options_links, plain_found));
            lists_s.push_back(run(with_lists, lists_found));
        }
        std::sort(plain_s.begin(), plain_s.end());
        std::sort(lists_s.begin(), lists_s.end());
        // Index 2 is the median of five sorted times. Medians of 2.06 s with the lists and 2.00 s
        // without print as +3.0%.
        std::printf(
            "allow-list, globs   %zu files, %zu patterns: %.2f s against %.2f s without "
            "(medians of 5, %+.1f%%); detections %s\n",
            size_t{10000}, files.size() + folders.size(), lists_s[2], plain_s[2],
            100 * (lists_s[2] / plain_s[2] - 1),
            plain_found == lists_found ? "identical" : "DIFFER");
        std::printf(
            "  the checks alone  patterns %.1f ms for %zu paths (%zu excluded), allow-list %.2f ms "
            "for 4208 detections (%zu allowed): %.2f%% of the scan\n",
            1000 * checks, mixed.size(), excluded, 1000 * lookups, allowed,
            100 * (checks + lookups) / plain_s[2]);
    }

    // The small files were already read once before the paired rounds, so this floor doesn't pay
    // for a first read from disk.
    const double small_floor = run_parallel(small, threads, hash_floor);
    detections = 0;
    const double small_scan = run_parallel(small, threads, inspect);
    std::printf("small floor         %.0f files/s\n", small.size() / small_floor);
    std::printf("small inspection    %.0f files/s, %.0f%% of the floor\n",
                small.size() / small_scan, 100 * small_floor / small_scan);
    // The peak covers the whole process, so it reflects the hungriest stage, not the small files
    // just inspected.
    std::printf("peak RSS            %.0f MiB\n", status_mib("VmHWM"));
    return 0;
}
