// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Archive benchmark: an archive-heavy corpus (zip, tar.gz and 7z of this machine's own files,
// written once under WORKDIR/archives) inspected member by member, next to the floor of
// unpacking every member with libarchive and computing MD5 + SHA-256 of it, on the same
// number of threads (nested archives unpacked in both); then bombs made at run time, each timed
// with the peak memory it adds.
//
//   archive_bench DBDIR WORKDIR [COMPRESSED_MIB]     (default 1024 MiB of archives)
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tools/file_walk.hpp"
#include "bench_support.hpp"
#include "core/log.hpp"
#include "engine/archive.hpp"
#include "engine/digest.hpp"
#include "engine/driver.hpp"
#include "engine/inspect.hpp"
#include "engine/matchers.hpp"

namespace {

namespace fs = std::filesystem;
using halvorne::bench::Clock;
using halvorne::bench::run_parallel;
using halvorne::bench::since;
using halvorne::bench::status_mib;

// Makes the kernel's peak-RSS mark start again from the current RSS.
void reset_peak() {
    // The temporary stream closes at the end of the statement, so the write has been made by the
    // time the function returns. Without the reset, VmHWM would still hold the peak of the corpus
    // runs, and a bomb's figure would show that instead of its own.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One way of writing an archive. The format, filter and options strings are handed to libarchive
// by name in write_archive, so they must be spelled as libarchive knows them.
struct Format {
    // Becomes the extension of the archive's file name; main counts the zip, tar.gz and 7z
    // archives by that ending.
    const char* name;
    const char* format;
    const char* filter;   // or nullptr
    const char* options;  // or nullptr
};
// Mostly the two that people meet every day, and some 7z (slow to write, written once).
constexpr Format kFormats[] = {{"zip", "zip", nullptr, nullptr},
                               {"tar.gz", "ustar", "gzip", nullptr},
                               {"zip", "zip", nullptr, nullptr},
                               {"tar.gz", "ustar", "gzip", nullptr},
                               {"7z", "7zip", nullptr, "7zip:compression=lzma2"}};

// Writes `files` into one archive at `out`; false on any failure.
bool write_archive(const fs::path& out, const Format& f, const std::vector<fs::path>& files) {
    // The steps are chained so that the first failure skips the rest. The options name the 7zip
    // module, so they can be applied only after the format has been set, and the file is opened
    // last, when the writer is fully configured.
    struct archive* a = archive_write_new();
    bool ok = archive_write_set_format_by_name(a, f.format) == ARCHIVE_OK &&
              (!f.filter || archive_write_add_filter_by_name(a, f.filter) == ARCHIVE_OK) &&
              (!f.options || archive_write_set_options(a, f.options) == ARCHIVE_OK) &&
              archive_write_open_filename(a, out.c_str()) == ARCHIVE_OK;
    // Each file is read whole before its header is written, since the header carries the size. The
    // buffer is kept between files to save allocations.
    std::vector<char> buf;
    // With ok in the condition, the first member that fails ends the loop; the caller then deletes
    // the partial archive.
    for (size_t i = 0; ok && i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        buf.assign(std::istreambuf_iterator<char>(in), {});
        struct archive_entry* e = archive_entry_new();
        // Dropping the root makes the stored name relative: /usr/bin/ls becomes usr/bin/ls.
        archive_entry_copy_pathname(e, files[i].relative_path().c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(buf.size()));
        // An empty file needs only its header. For others, a write of fewer bytes than the header
        // promised counts as a failure.
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             (buf.empty() ||
              archive_write_data(a, buf.data(), buf.size()) == static_cast<la_ssize_t>(buf.size()));
        // The entry is freed on success and on failure alike, since the loop condition is tested
        // only after this.
        archive_entry_free(e);
    }
    // The close stands before "&& ok" so that it runs even after an earlier failure. It also
    // writes the end of the archive, such as a zip's central directory, so an error here makes the
    // whole archive a failure.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// Where the corpus's files come from: the programs, libraries and data of /usr, but not the
// trees the realistic database's signatures were cut from.
std::vector<std::string> roots() {
    std::vector<std::string> out = {"/usr/lib/x86_64-linux-gnu",
                                    "/usr/bin",
                                    "/usr/libexec",
                                    "/usr/include",
                                    "/usr/lib/jvm",
                                    "/usr/lib/postgresql",
                                    "/usr/lib/git-core"};
    // With the error code, a /usr/share that cannot be opened gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share", ec))
        if (!e.path().filename().native().starts_with("perl")) out.push_back(e.path());
    return out;
}

// The archives of the corpus, written on first use: real files of the machine in path order,
// about 48 MiB of them per archive, until the archives hold `budget` bytes.
std::vector<fs::path> ensure_corpus(const fs::path& dir, uint64_t budget, unsigned threads) {
    // The marker's name holds the budget in MiB, done-1024 for the default. A run with another
    // budget finds no marker of its own and writes the corpus anew.
    const fs::path done = dir / ("done-" + std::to_string(budget >> 20));
    if (!fs::exists(done)) {
        // Clears what an interrupted run or another budget left, because the listing at the end
        // takes in whatever archives lie in the directory.
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::printf("writing the archive corpus in %s (once)\n", dir.c_str());
        std::fflush(stdout);
        const auto files = halvorne::tools::regular_files_under(roots(), 1);
        // Starts with one empty group so that groups.back() is valid for the first file.
        std::vector<std::vector<fs::path>> groups(1);
        uint64_t in_group = 0;
        for (const fs::path& p : files) {
            std::error_code ec;
            const uint64_t size = fs::file_size(p, ec);
            // Files over 64 MiB are left out. Unreadable ones must be too: write_archive would
            // read nothing from them and store them as empty members.
            if (ec || size > (64u << 20) || access(p.c_str(), R_OK) != 0) continue;
            groups.back().push_back(p);
            in_group += size;
            // A group is closed by the file that brings it to 48 MiB, so it can end well above
            // that: 47 MiB plus a file of 60 MiB makes 107. The last group holds whatever remains.
            if (in_group >= (48u << 20)) {
                groups.emplace_back();
                in_group = 0;
            }
        }
        std::atomic<size_t> next{0};
        // Counts the compressed size of finished archives only. The threads test it before
        // starting one, so archives already under way can take the corpus past the budget.
        std::atomic<uint64_t> written{0};
        std::vector<std::thread> pool;
        for (unsigned k = 0; k < threads; ++k)
            pool.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < groups.size() && written < budget;) {
                    // The format follows from the group's index, not from the thread, so group 4
                    // is a 7z and group 7 a zip on any number of threads.
                    const Format& f = kFormats[i % std::size(kFormats)];
                    const fs::path out = dir / ("a" + std::to_string(i) + "." + f.name);
                    if (!write_archive(out, f, groups[i])) {
                        std::fprintf(stderr, "could not write %s\n", out.c_str());
                        // A partial archive must go, or the listing below would make it part of
                        // the corpus. Its group is not tried again; the thread moves on to the
                        // next.
                        fs::remove(out);
                        continue;
                    }
                    written += fs::file_size(out);
                }
            });
        for (auto& t : pool)
            t.join();
        // Written only after the threads are joined, so a run stopped halfway leaves no marker and
        // the next one starts over.
        std::ofstream(done) << "";
    }
    std::vector<fs::path> out;
    // Archive names begin with "a", which keeps the done marker out of the list.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().native().rfind("a", 0) == 0) out.push_back(e.path());
    // Directory order is unspecified, so sorting gives each run the same work order. It compares
    // text: a10.zip comes before a2.zip.
    std::sort(out.begin(), out.end());
    return out;
}

// The floor for archive content: unpack every member with libarchive and compute both digests
// of it, and the same for the members of archives inside (as deep as the scan goes). Returns
// the members' bytes.
uint64_t unpack_floor(std::span<const uint8_t> content, uint32_t depth) {
    // The caller passes depth 1 for a file's own content, and each level of nesting adds one.
    // Content that cannot be opened as an archive adds nothing to the total.
    struct archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    // The raw format accepts any bytes as a single member, so it is enabled only for a lone
    // compressed stream, whose unpacked content is then that member.
    if (halvorne::archive_kind(content) == halvorne::ArchiveKind::Compressed)
        archive_read_support_format_raw(a);
    uint64_t total = 0;
    // Shared by the members of this call and grown as they need. A nested call reads its archive
    // straight from this buffer, so it has to have a buffer of its own to unpack into.
    std::vector<uint8_t> member(1 << 20);
    if (archive_read_open_memory(a, content.data(), content.size()) == ARCHIVE_OK) {
        struct archive_entry* e;
        // Any result but ARCHIVE_OK, be it the end or an error, stops the loop; members read up to
        // then stay in the total.
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            size_t have = 0;
            for (la_ssize_t n;
                 (n = archive_read_data(a, member.data() + have, member.size() - have)) > 0;) {
                have += static_cast<size_t>(n);
                // Doubling as soon as the buffer is full keeps the next request above zero bytes,
                // since a read of zero bytes would look like the member's end. A member of 3 MiB
                // takes it from 1 to 2 to 4 MiB.
                if (have == member.size()) member.resize(member.size() * 2);
            }
            const std::span<const uint8_t> c(member.data(), have);
            // The volatile copies keep the compiler from dropping digests whose values nobody
            // uses.
            volatile auto x = halvorne::md5_of(c)[0];
            volatile auto y = halvorne::sha256_of(c)[0];
            (void)x, (void)y;
            // A nested archive counts twice over, as a member and through its own members: an
            // inner zip of 2 MiB that holds 5 MiB adds 7 MiB.
            total += have;
            // Members are opened up to a call at depth 8; an archive found there is still hashed,
            // but not unpacked.
            if (depth < 8 && halvorne::archive_kind(c) != halvorne::ArchiveKind::None)
                total += unpack_floor(c, depth + 1);
        }
    }
    archive_read_free(a);
    return total;
}

// Reads the whole archive into a buffer kept per thread, so that repeated rounds do not measure
// allocation. A file that cannot be opened counts as 0 bytes.
uint64_t unpack_file_floor(const fs::path& path) {
    thread_local std::vector<uint8_t> file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    file.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    size_t len = 0;
    // pread takes its own offset, so the position that lseek left at the end does not matter. The
    // loop ends when the buffer is full, or earlier if the file has become shorter, and len is
    // what was really read.
    for (ssize_t n; (n = pread(fd, file.data() + len, file.size() - len, len)) > 0;)
        len += static_cast<size_t>(n);
    close(fd);
    return unpack_floor({file.data(), len}, 1);
}

// A zip of the given members (stored names, deflated), in memory.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    std::string out;
    // Asks for no padding of the last block; otherwise the output could be filled up to
    // libarchive's full block size.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* o, const void* d, size_t n) -> la_ssize_t {
            // The archive reaches the string piece by piece through the pointer given at opening,
            // so the string must stay in place until the writer is closed.
            static_cast<std::string*>(o)->append(static_cast<const char*>(d), n);
            // Reporting the full count tells libarchive that the block was taken whole; a smaller
            // count would make it offer the rest again.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& [name, content] : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // The central directory is written here, so the string is a complete zip only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: archive_bench DBDIR WORKDIR [COMPRESSED_MIB]\n");
        return 2;
    }
    halvorne::log::init_from_environment();
    const fs::path work = argv[2];
    // The argument is in MiB and the shift turns it into bytes: 1024 becomes 1,073,741,824.
    const uint64_t budget = (argc > 3 ? std::stoull(argv[3]) : 1024) << 20;
    // hardware_concurrency may return 0 when the count is unknown, and with no threads
    // run_parallel would do no work.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

    const halvorne::SignatureSet set = halvorne::bench::load_database_dir(argv[1]);

    const auto archives = ensure_corpus(work / "archives", budget, threads);
    uint64_t compressed = 0;
    size_t zips = 0, tgz = 0, sevens = 0;
    for (const fs::path& p : archives) {
        compressed += fs::file_size(p);
        const std::string n = p.filename();
        zips += n.ends_with(".zip"), tgz += n.ends_with(".tar.gz"), sevens += n.ends_with(".7z");
    }
    std::atomic<uint64_t> unpacked{0};
    // An untimed pass that finds the members' total bytes, on which the MiB/s figures rest. It
    // also brings the archives into the page cache before the timed rounds.
    run_parallel(archives, threads, [&](const fs::path& p) { unpacked += unpack_file_floor(p); });
    std::printf(
        "archive corpus      %zu archives (%zu zip, %zu tar.gz, %zu 7z), %.0f MiB compressed, "
        "%.0f MiB of members; %u threads\n",
        archives.size(), zips, tgz, sevens, compressed / 1048576.0, unpacked / 1048576.0, threads);

    const auto options = halvorne::default_scan_options();
    if (const char* rounds = std::getenv("INSPECT_ONLY")) {
        // For profiling: only the inspection, the given number of times.
        for (int r = std::atoi(rounds); r > 0; --r) {
            const double t = run_parallel(archives, threads, [&](const fs::path& p) {
                // Each file has a progress object of its own, here and in the timed rounds, where
                // the errors of one file are added up right after its inspection.
                halvorne::ScanProgress progress;
                halvorne::inspect_file(p, options, set, progress);
            });
            std::printf("archive inspection  %.2f s\n", t);
        }
        return 0;
    }
    // The floor and the inspection in turns, three pairs; the pair with the middle share is
    // reported, with all three shares.
    std::atomic<uint64_t> detections{0}, errors{0};
    struct Pair {
        double floor, scan;
    };
    std::vector<Pair> pairs;
    std::mutex warnings_mutex;
    std::vector<std::string> warnings;
    for (int round = 0; round < 3; ++round) {
        const double floor = run_parallel(archives, threads, unpack_file_floor);
        // Reset each round, so the printed totals are those of the last round and not three times
        // too large.
        detections = 0, errors = 0;
        const double scan = run_parallel(archives, threads, [&](const fs::path& p) {
            halvorne::ScanProgress progress;
            std::vector<halvorne::SkippedItem> notes;
            detections += halvorne::inspect_file(p, options, set, progress, &notes).size();
            errors += progress.errors.load();
            // Notes are kept from the first round only, or each warning would be printed three
            // times. The threads share the vector, hence the lock, and the order of the warnings
            // can differ between runs.
            if (round == 0) {
                const std::lock_guard lock(warnings_mutex);
                for (const auto& n : notes)
                    warnings.push_back(halvorne::skipped_text(n));
            }
        });
        pairs.push_back({floor, scan});
    }
    // A copy is sorted because the last line prints the pairs in the order they ran. The share is
    // floor over scan: 8 s against 10 s is 80%, and index 1 of the three sorted pairs is the
    // median.
    auto by_share = pairs;
    std::sort(by_share.begin(), by_share.end(),
              [](const Pair& a, const Pair& b) { return a.floor / a.scan < b.floor / b.scan; });
    const Pair mid = by_share[1];
    const double mib = unpacked / 1048576.0;
    std::printf("archive floor       %.2f s, %.0f MiB/s of members (unpack + MD5 + SHA-256)\n",
                mid.floor, mib / mid.floor);
    std::printf(
        "archive inspection  %.2f s, %.0f MiB/s of members, %.0f%% of the floor (target 80%%); "
        "%llu detections, %llu warnings\n",
        mid.scan, mib / mid.scan, 100 * mid.floor / mid.scan,
        static_cast<unsigned long long>(detections.load()),
        static_cast<unsigned long long>(errors.load()));
    for (const std::string& w : warnings)
        std::printf("warning             %s\n", w.c_str());
    std::printf("floor / inspection  three pairs in turn: %.0f%%, %.0f%%, %.0f%% of the floor\n",
                100 * pairs[0].floor / pairs[0].scan, 100 * pairs[1].floor / pairs[1].scan,
                100 * pairs[2].floor / pairs[2].scan);

    // Bombs, made here: each inspected once, its time and the peak memory it adds to the
    // process (the signature set already loaded).
    const fs::path bombs = work / "bombs";
    fs::create_directories(bombs);
    struct Bomb {
        const char* name;
        std::string bytes;
    };
    std::vector<Bomb> list;
    // A single member with an extreme ratio. The string of zeros is a temporary, gone before
    // anything is measured.
    list.push_back(
        {"1 GiB of zeros in one member", zip_of({{"zeros", std::string(1u << 30, '\0')}})});
    {
        // Each of the five rounds packs 16 copies of the level before it, so the file stays small
        // while its content multiplies: 16^5 is 1,048,576 copies of 4 MiB, or 4 TiB if unpacked to
        // the end.
        std::string level = zip_of({{"zeros", std::string(4u << 20, '\0')}});
        for (int depth = 0; depth < 5; ++depth) {
            std::vector<std::pair<std::string, std::string>> copies;
            for (int k = 0; k < 16; ++k)
                copies.push_back({std::to_string(depth) + "-" + std::to_string(k) + ".zip", level});
            level = zip_of(copies);
        }
        list.push_back({"16 copies at each of 5 levels", std::move(level)});
    }
    {
        // Depth alone, with hardly any data: the zip of e.txt is wrapped 40 times, and the
        // outermost archive holds n39.zip.
        std::string level = zip_of({{"e.txt", "plain text"}});
        for (int depth = 0; depth < 40; ++depth)
            level = zip_of({{"n" + std::to_string(depth) + ".zip", level}});
        list.push_back({"nested 40 deep", std::move(level)});
    }
    for (const Bomb& b : list) {
        const fs::path p = bombs / "bomb.zip";
        // The bombs take turns under one file name, each truncating the last. The stream is a
        // temporary, so the file is flushed and closed before the inspection opens it.
        std::ofstream(p, std::ios::binary)
            .write(b.bytes.data(), static_cast<std::streamsize>(b.bytes.size()));
        // The reset comes after the file is written and right before the baseline is read. The
        // bombs' own bytes stay in memory throughout, so they are in both figures and cancel out.
        reset_peak();
        const double before = status_mib("VmRSS");
        std::vector<halvorne::SkippedItem> notes;
        halvorne::ScanProgress progress;
        const auto t = Clock::now();
        halvorne::inspect_file(p, options, set, progress, &notes);
        const double took = since(t);
        // Only the first note is shown, though an inspection may leave several.
        std::printf("bomb                %-30s %7.0f KiB: %.2f s, +%.0f MiB peak; %s\n", b.name,
                    b.bytes.size() / 1024.0, took, status_mib("VmHWM") - before,
                    notes.empty() ? "no warning" : halvorne::skipped_text(notes[0]).c_str());
    }
    return 0;
}
