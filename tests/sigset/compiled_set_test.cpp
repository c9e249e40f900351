// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>

#include "core/log.hpp"
#include "core/process.hpp"
#include "db/cvd_writer.hpp"
#include "engine/anchor_index.hpp"
#include "engine/digest.hpp"
#include "engine/inspect.hpp"
#include "engine/matchers.hpp"
#include "engine/scan_service.hpp"
#include "sigset/compiled_file.hpp"
#include "sigset/compiled_set.hpp"
#include "sigset/signature_store.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        log::set_capture([this](log::Level l, std::string_view, std::string_view m) {
            lines.push_back(std::string(log::level_name(l)) + " " + std::string(m));
        });
    }
    ~LogCapture() { log::set_capture(nullptr); }
    bool has(std::string_view part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// A generated database of every rule kind (large enough for the indexed digest tables, the
// sampled and dense anchor tables) plus hand-made rules that the sample files hit.
class CompiledSetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const fs::path sigs = *dir_ / "sigs";
        const auto r = run_process(
            {HALVORNE_GEN_DB, "--out", sigs.native(), "--scale", "0.02", "--seed", "7"});
        ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
        ASSERT_TRUE(
            write_cvd(sigs / "extra.cvd",
                      {{"x.hdb", "900150983cd24fb0d6963f7d28e17f72:3:Test.Hash-1\n"},  // "abc"
                       {"x.ndb",
                        "Test.Pattern-1:0:*:4556494c\nTest.Wild-1:0:*:41??4243\n"
                        "Test.Short-1:0:*:5a71584a7e5a7157\n"},
                       {"x.ldb", "Test.Logical-1;T;0&1;4b4b4b4b;4c4c4c4c\n"},
                       {"x.cdb", "Test.Name-1:x:.pdf.exe\n"}}));
        paths_ = {sigs / "daily.cvd", sigs / "extra.cvd", sigs / "main.cvd"};
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static SignatureSet fresh() {
        auto tables = load_databases(paths_);
        EXPECT_TRUE(tables) << tables.error().message;
        return compile_signature_set(std::move(*tables));
    }

    // Files that the set's rules hit: its own literals and logical rules written into
    // content, the hand-made rules, and content that hits nothing.
    static std::vector<fs::path> samples(const SignatureSet& set, const fs::path& where) {
        std::vector<std::pair<std::string, std::string>> files{
            {"hash", "abc"},          {"pattern", "..EVIL.."},      {"wild", "xxAzBCyy"},
            {"logical", "LLLL-KKKK"}, {"invoice.pdf.exe", "plain"}, {"clean", "nothing here"},
            {"short", "..ZqXJ~ZqW.."}};
        std::mt19937 rng(3);
        const auto& rules = set.patterns.rules;
        for (size_t i = 0; i < set.literal_index.size(); i += set.literal_index.size() / 40 + 1) {
            const auto bytes = set.patterns.bytes(rules[set.literal_index[i]]);
            files.push_back({fmt::format("lit{}", i),
                             "head " + std::string(bytes.begin(), bytes.end()) + " tail"});
        }
        for (size_t r = 0; r < set.logical.rules.size(); r += set.logical.rules.size() / 20 + 1) {
            std::string content = "<";
            for (uint32_t k = 0; k < set.logical.rules[r].sub_count; ++k) {
                const auto sub = set.logical.sub(set.logical.rules[r], k);
                content += std::string(sub.begin(), sub.end()) + char(rng());
            }
            files.push_back({fmt::format("logic{}", r), content});
        }
        std::vector<fs::path> out;
        for (const auto& [name, content] : files) {
            write_file(where / name, content);
            out.push_back(where / name);
        }
        return out;
    }

    static std::vector<Detection> scan_all(const SignatureSet& set,
                                           const std::vector<fs::path>& files) {
        std::vector<Detection> all;
        ScanProgress progress;
        for (const fs::path& f : files)
            for (Detection& d : inspect_file(f, ScanOptions{}, set, progress))
                all.push_back(std::move(d));
        EXPECT_EQ(progress.errors.load(), 0u);
        return all;
    }

    static std::string key() {
        auto k = compiled_key(paths_);
        EXPECT_TRUE(k) << k.error().message;
        return *k;
    }

    // The databases `paths` loaded into `set`, their key into `key` and the set's compiled
    // form saved as `file`.
    static void save_set(const std::vector<fs::path>& paths, const fs::path& file,
                         std::optional<SignatureSet>& set, std::string& key) {
        auto loaded = load_databases(paths);
        ASSERT_TRUE(loaded) << loaded.error().message;
        set = compile_signature_set(std::move(*loaded));
        const auto k = compiled_key(paths);
        ASSERT_TRUE(k);
        key = *k;
        ASSERT_TRUE(save_compiled_set(*set, key, file));
    }
    // The hand-made database alone (a small set), the same way.
    static void save_small(const fs::path& file, std::optional<SignatureSet>& set,
                           std::string& key) {
        save_set({paths_[1]}, file, set, key);
    }
    // `file` reopened with `key`, after checking that saving the reopened set gives the same
    // bytes (every stored field reads back as written).
    std::optional<SignatureSet> reopen_same_bytes(const fs::path& file, const std::string& key) {
        auto reopened = open_compiled_set(file, key);
        EXPECT_TRUE(reopened) << reopened.error().error.message;
        if (!reopened) return std::nullopt;
        EXPECT_TRUE(save_compiled_set(*reopened, key, tmp_ / "again.bin"));
        EXPECT_TRUE(read_file(file) == read_file(tmp_ / "again.bin"));
        return std::move(*reopened);
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::vector<fs::path> paths_;
    TempDir tmp_;
};

// The hand-made database alone has few anchors, which the scan keeps in other tables (the
// vector filter, 4-byte sampled keys) than those of a large set.
TEST_F(CompiledSetTest, ReopenedSmallSetFindsTheSame) {
    const fs::path file = tmp_ / "compiled.bin";
    std::optional<SignatureSet> small;
    std::string k;
    ASSERT_NO_FATAL_FAILURE(save_small(file, small, k));
    const auto reopened = reopen_same_bytes(file, k);
    ASSERT_TRUE(reopened);
    fs::create_directories(tmp_ / "files");
    const auto files = samples(*small, tmp_ / "files");
    const auto expected = scan_all(*small, files);
    EXPECT_EQ(expected.size(), 9u);  // the six hand-made files and a copy of each body rule
    EXPECT_EQ(scan_all(*reopened, files), expected);
    const std::string_view short_run = "ZqXJ~ZqW";  // Test.Short-1's bytes
    EXPECT_TRUE(AnchorIndex::run_is_sampled(
        {reinterpret_cast<const uint8_t*>(short_run.data()), short_run.size()}));
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                            [](const Detection& d) { return d.virus_name == "Test.Short-1"; }));
}

// Thousands of short literals: the anchors take half keys (probed at even positions), and
// the reopened set finds what the loaded one finds.
TEST_F(CompiledSetTest, ReopenedSetOfManyShortKeysFindsTheSame) {
    std::mt19937 rng(17);
    std::string body;
    for (int r = 0; r < 5000; ++r) {
        body += fmt::format("Short.Literal-{}:0:*:", r);
        for (unsigned i = 0, n = 4 + rng() % 3; i < n; ++i)
            body += fmt::format("{:02x}", rng() % 256);
        body += '\n';
    }
    for (int r = 0; r < 100; ++r)  // runs of 1 or 2 bytes, needed at every position
        body += fmt::format("Short.Wild-{}:0:*:{:02x}??{:02x}{:02x}\n", r, rng() % 256, rng() % 256,
                            rng() % 256);
    ASSERT_TRUE(write_cvd(tmp_ / "short.cvd", {{"s.ndb", body}}));
    const fs::path file = tmp_ / "compiled.bin";
    std::optional<SignatureSet> loaded;
    std::string k;
    ASSERT_NO_FATAL_FAILURE(save_set({tmp_ / "short.cvd"}, file, loaded, k));
    const auto reopened = reopen_same_bytes(file, k);
    ASSERT_TRUE(reopened);
    fs::create_directories(tmp_ / "files");
    const auto files = samples(*loaded, tmp_ / "files");
    const auto expected = scan_all(*loaded, files);
    EXPECT_GE(expected.size(), 40u);  // a copy of each sampled literal, at an odd offset
    EXPECT_EQ(scan_all(*reopened, files), expected);
}

// Two loads of the same databases save the same bytes: nothing stored is left to whatever the
// memory held (struct padding included).
TEST_F(CompiledSetTest, TwoLoadsSaveTheSameBytes) {
    std::optional<SignatureSet> first, second;
    std::string k1, k2;
    ASSERT_NO_FATAL_FAILURE(save_set(paths_, tmp_ / "one.bin", first, k1));
    ASSERT_NO_FATAL_FAILURE(save_set(paths_, tmp_ / "two.bin", second, k2));
    EXPECT_EQ(k1, k2);
    EXPECT_TRUE(read_file(tmp_ / "one.bin") == read_file(tmp_ / "two.bin"));
}

// A packed pool (deflated in blocks, scrambled) unpacks to what was written; blocks whose heads
// do not add up to the array, or an array cut short, are refused without reading past it, and
// a damaged deflate never writes past its block.
TEST_F(CompiledSetTest, PackedPoolsUnpackWholeOrAreRefused) {
    SignatureTables tables;
    std::mt19937 rng(5);
    // Code-like bytes (a few hundred kilobytes: several blocks), and one run that deflates to
    // nothing much.
    for (size_t i = 0; i < 900000; ++i)
        tables.patterns.byte_pool.push_back(
            static_cast<uint8_t>(i % 3000 < 2000 ? "\x48\x89\xe5\x41\x57\xe8"[rng() % 6] : rng()));
    const fs::path file = tmp_ / "part.bin";
    {
        auto pending = PendingFile::create(file);
        ASSERT_TRUE(pending);
        (*pending)->write_part("key", tables);
        ASSERT_TRUE((*pending)->commit());
    }
    EXPECT_LT(fs::file_size(file), tables.patterns.byte_pool.size() * 3 / 4);
    auto checked = open_checked(file, "key");
    ASSERT_TRUE(checked);
    SignatureTables back;
    std::vector<ScrambledBytes> pools;
    ASSERT_TRUE(read_part(*checked, back, &pools));
    ASSERT_EQ(pools.size(), 2u);  // the byte pool, then the subsignature pool
    const ScrambledBytes& stored = pools[0];
    ASSERT_TRUE(stored.packed);
    ASSERT_EQ(stored.size, tables.patterns.byte_pool.size());

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, ScrambledBytes&)> damage;
        bool whole;
    };
    const Case cases[] = {
        {"as written", [](auto&, auto&) {}, true},
        {"a head's size past the array",
         [](std::vector<uint8_t>& b, ScrambledBytes&) { b[1] ^= 0x40; }, false},
        {"a head's deflated size past the array",
         [](std::vector<uint8_t>& b, ScrambledBytes&) { b[6] ^= 0x7F; }, false},
        {"cut short", [](std::vector<uint8_t>&, ScrambledBytes& s) { s.stored -= 100; }, false},
        {"an array said to be larger",
         [](std::vector<uint8_t>&, ScrambledBytes& s) { s.size += 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(stored.at, stored.at + stored.stored);
        ScrambledBytes from = stored;
        c.damage(bytes, from);
        from.at = bytes.data();
        std::vector<uint8_t> out(from.size + 64, 0xEE);
        EXPECT_EQ(unscramble(out.data(), from), c.whole);
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(from.size), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
        if (c.whole) {
            EXPECT_TRUE(std::equal(tables.patterns.byte_pool.begin(),
                                   tables.patterns.byte_pool.end(), out.begin()));
        }
    }
    // Flipped bits inside the deflated bytes: whatever comes out stays inside the array.
    for (size_t at = 40; at < stored.stored; at += stored.stored / 50) {
        std::vector<uint8_t> bytes(stored.at, stored.at + stored.stored);
        bytes[at] ^= 0x10;
        ScrambledBytes from = stored;
        from.at = bytes.data();
        std::vector<uint8_t> out(from.size + 64, 0xEE);
        (void)unscramble(out.data(), from);
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(from.size), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
}

// The file holds the rules' byte strings scrambled, so that the program's own data, or a copy
// of it anywhere, is never a detection; the set read back from it still finds them.
TEST_F(CompiledSetTest, TheCompiledFileHoldsNoneOfTheBytesItsRulesLookFor) {
    const SignatureSet original = fresh();
    const fs::path file = tmp_ / "compiled.bin";
    ASSERT_TRUE(save_compiled_set(original, key(), file));
    // A piece of four known bytes or fewer is met by chance in a few megabytes of anything (the
    // scrambled file is as good as random bytes); a longer one only where it was written.
    const auto long_pieces = [](const std::vector<Detection>& found) {
        std::vector<std::string> out;
        for (const Detection& d : found) {
            const std::string piece = d.detail.value_or("");
            size_t wild = 0;
            for (size_t at = 0; (at = piece.find("??", at)) != std::string::npos; at += 2)
                ++wild;
            if (d.kind != DetectionKind::Pattern || piece.size() / 2 - wild > 4)
                out.push_back(d.virus_name + " " + piece);
        }
        return out;
    };
    EXPECT_EQ(long_pieces(scan_all(original, {file})), std::vector<std::string>{});
    auto reopened = open_compiled_set(file, key());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(long_pieces(scan_all(*reopened, {file})), std::vector<std::string>{});
    // The pools themselves are there, as the loaded set had them.
    EXPECT_TRUE(std::equal(reopened->patterns.byte_pool.begin(), reopened->patterns.byte_pool.end(),
                           original.patterns.byte_pool.begin(), original.patterns.byte_pool.end()));
}

TEST_F(CompiledSetTest, ReopenedSetIsTheSameSetServedFromTheMapping) {
    const SignatureSet original = fresh();
    ASSERT_NE(original.matchers, nullptr);
    const fs::path file = tmp_ / "compiled.bin";
    ASSERT_TRUE(save_compiled_set(original, key(), file));
    auto reopened = open_compiled_set(file, key());
    ASSERT_TRUE(reopened) << reopened.error().error.message;
    EXPECT_TRUE(reopened->whole_file.md5_sized.borrowed());
    EXPECT_FALSE(reopened->patterns.byte_pool.borrowed());  // unscrambled into memory
    EXPECT_EQ(reopened->counts.total, original.counts.total);
    EXPECT_EQ(reopened->database_names, original.database_names);
    for (NameId id = 0; id < original.names.size(); id += 97)
        ASSERT_EQ(reopened->name_of(id), original.name_of(id)) << id;

    // Every stored field reads back as written: saving the reopened set gives the same bytes.
    ASSERT_TRUE(save_compiled_set(*reopened, key(), tmp_ / "again.bin"));
    EXPECT_TRUE(read_file(file) == read_file(tmp_ / "again.bin"));

    // And it finds what the loaded set finds, field for field, in the same order.
    fs::create_directories(tmp_ / "files");
    const auto files = samples(original, tmp_ / "files");
    const auto expected = scan_all(original, files);
    EXPECT_GT(expected.size(), 20u);
    EXPECT_EQ(scan_all(*reopened, files), expected);

    // The mapping outlives the set for as long as its matchers are held.
    auto matchers = reopened->matchers;
    reopened = unexpected(CompiledFailure{CompiledMiss::Missing, {}});
    EXPECT_GE(matchers->first_filename_match(original, "a.pdf.exe"), 0);
}

TEST_F(CompiledSetTest, AnyChangeToTheDatabasesMakesTheFileStale) {
    const SignatureSet original = fresh();
    // Each case changes one thing the key covers, on copies of the databases.
    struct Case {
        const char* what;
        std::function<void(std::vector<fs::path>&)> change;
    };
    auto set_mtime = [](const fs::path& p, long sec, long nsec) {
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const std::vector<Case> cases{
        {"another name",
         [](std::vector<fs::path>& p) {
             fs::rename(p[1], p[1].parent_path() / "other.cvd");
             p[1] = p[1].parent_path() / "other.cvd";
         }},
        {"another size",
         [](std::vector<fs::path>& p) { std::ofstream(p[1], std::ios::app) << "x"; }},
        {"another modification time",
         [&](std::vector<fs::path>& p) {
             struct stat st {};
             ::stat(p[1].c_str(), &st);
             set_mtime(p[1], st.st_mtim.tv_sec, st.st_mtim.tv_nsec + 1);
         }},
        {"another inode, same name, size and time",
         [&](std::vector<fs::path>& p) {
             struct stat st {};
             ::stat(p[1].c_str(), &st);
             fs::copy_file(p[1], p[1].native() + ".new");
             set_mtime(p[1].native() + ".new", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
             fs::rename(p[1].native() + ".new", p[1]);
         }},
        {"one file fewer", [](std::vector<fs::path>& p) { p.pop_back(); }},
        {"another order", [](std::vector<fs::path>& p) { std::swap(p[0], p[2]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir copies;
        std::vector<fs::path> paths;
        for (const fs::path& p : paths_) {
            fs::copy_file(p, copies / p.filename());
            paths.push_back(copies / p.filename());
        }
        const auto before = compiled_key(paths);
        ASSERT_TRUE(before);
        const fs::path file = copies / "compiled.bin";
        ASSERT_TRUE(save_compiled_set(original, *before, file));
        ASSERT_TRUE(open_compiled_set(file, *before));
        c.change(paths);
        const auto after = compiled_key(paths);
        ASSERT_TRUE(after);
        auto opened = open_compiled_set(file, *after);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().miss, CompiledMiss::Stale);
    }

    // The same files reached by another spelling of their folder are the same databases.
    {
        std::vector<fs::path> absolute, relative, through_link;
        const fs::path link = tmp_ / "link-to-dbs";
        fs::create_directory_symlink(paths_[0].parent_path(), link);
        for (const fs::path& p : paths_) {
            absolute.push_back(fs::absolute(p));
            relative.push_back(fs::relative(p));
            through_link.push_back(link / p.filename());
        }
        const auto a = compiled_key(absolute), r = compiled_key(relative),
                   l = compiled_key(through_link);
        ASSERT_TRUE(a && r && l);
        EXPECT_EQ(*a, *r);
        EXPECT_EQ(*a, *l);
    }

    // A file of another format version is stale too, whatever it holds.
    const fs::path file = tmp_ / "compiled.bin";
    ASSERT_TRUE(save_compiled_set(original, key(), file));
    std::string bytes = read_file(file);
    bytes[24] = static_cast<char>(kCompiledFormatVersion + 1);
    write_file(file, bytes);
    auto opened = open_compiled_set(file, key());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().miss, CompiledMiss::Stale);
    EXPECT_EQ(open_compiled_set(tmp_ / "none.bin", key()).error().miss, CompiledMiss::Missing);
}

// Whatever sits at the file's name, a start neither hangs nor reads without end: a FIFO is
// refused at once, and a file grown with holes to a terabyte before its checksum is read.
TEST_F(CompiledSetTest, AFifoOrAGiantAtTheNameIsRefusedAtOnce) {
    const fs::path fifo = tmp_ / "fifo.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto opened = open_compiled_set(fifo, key());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().miss, CompiledMiss::Damaged);
    EXPECT_EQ(opened.error().error.message, "not a regular file");

    const fs::path giant = tmp_ / "giant.bin";
    ASSERT_TRUE(save_compiled_set(fresh(), key(), giant));
    const auto size = fs::file_size(giant);
    fs::resize_file(giant, uint64_t{1} << 40);
    opened = open_compiled_set(giant, key());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().miss, CompiledMiss::Damaged);
    EXPECT_EQ(opened.error().error.message,
              fmt::format("{} bytes where the file says {}", uint64_t{1} << 40, size));
}

// Someone cuts the mapped file short in the middle of a scan: the scan stops starting files
// and fails, and the process lives on.
TEST_F(CompiledSetTest, AFileCutShortDuringAScanAbandonsItInsteadOfKillingTheProcess) {
    const fs::path file = tmp_ / "compiled.bin";
    ASSERT_TRUE(save_compiled_set(fresh(), key(), file));
    auto opened = open_compiled_set(file, key());
    ASSERT_TRUE(opened);
    const SignatureSet& set = *opened;
    const auto some = samples(set, tmp_ / "samples");
    std::vector<fs::path> files;
    for (int copy = 0; copy < 60; ++copy)
        for (const fs::path& f : some) {
            files.push_back(tmp_ / fmt::format("many/{}-{}", copy, f.filename().native()));
            write_file(files.back(), read_file(f));
        }
    struct Cutter : CollectingObserver {
        fs::path file;
        std::once_flag once;
        void on_detections(uint64_t order, std::vector<Detection> found) override {
            std::call_once(once, [&] { EXPECT_EQ(::truncate(file.c_str(), 4096), 0); });
            CollectingObserver::on_detections(order, std::move(found));
        }
    };
    for (const Workers workers : {Workers::CallingThread, Workers::Pool}) {
        ASSERT_TRUE(save_compiled_set(fresh(), key(), file));
        auto set = open_compiled_set(file, key());
        ASSERT_TRUE(set);
        Cutter cutter;
        cutter.file = file;
        ScanProgress progress;
        const auto scanned = execute_scan(make_scan_request({tmp_ / "many"}, ScanOptions{}, {}),
                                          *set, cutter, progress, workers);
        ASSERT_FALSE(scanned);
        EXPECT_EQ(scanned.error().message, "scan abandoned");
        EXPECT_EQ(scanned.error().causes,
                  std::vector<std::string>{"the compiled signatures " + file.native() +
                                           " were cut short while the scan read them; they are "
                                           "rebuilt at the next start"});
        EXPECT_TRUE(set->damaged());
        EXPECT_LT(progress.files_scanned.load(), files.size());
    }
}

TEST_F(CompiledSetTest, FlippedOrMissingBytesAreNeverTrusted) {
    // The hand-made database alone: a small file, so that each flip can be tried quickly.
    const fs::path file = tmp_ / "compiled.bin";
    std::optional<SignatureSet> small;
    std::string k;
    ASSERT_NO_FATAL_FAILURE(save_small(file, small, k));
    auto key = [&] { return k; };
    const std::string good = read_file(file);
    std::vector<size_t> at;
    for (size_t i = 0; i < 64; ++i)
        at.push_back(i);
    for (size_t i = 64; i < good.size(); i += good.size() / 300)
        at.push_back(i);
    at.push_back(good.size() - 1);
    for (const size_t i : at) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
        write_file(file, bad);
        auto opened = open_compiled_set(file, key());
        ASSERT_FALSE(opened) << "byte " << i;
        // The version and key come before the checksum: a flip there reads as stale.
        if (i < 16 || i >= 32 + key().size()) {
            EXPECT_EQ(opened.error().miss, CompiledMiss::Damaged) << i;
        }
    }
    for (const size_t len : {size_t{0}, size_t{7}, size_t{20}, size_t{31}, size_t{200},
                             good.size() / 2, good.size() - 1}) {
        write_file(file, good.substr(0, len));
        auto opened = open_compiled_set(file, key());
        ASSERT_FALSE(opened) << "length " << len;
        EXPECT_NE(opened.error().miss, CompiledMiss::Missing);
    }
    write_file(file, good + "x");
    EXPECT_EQ(open_compiled_set(file, key()).error().miss, CompiledMiss::Damaged);
    write_file(file, good);
    EXPECT_TRUE(open_compiled_set(file, key()));
}

TEST_F(CompiledSetTest, TheLoadWritesUsesAndRepairsTheFile) {
    LogCapture log;
    const fs::path file = tmp_ / "compiled.bin";
    fs::create_directories(tmp_ / "files");
    const SignatureSet plain = fresh();
    const auto files = samples(plain, tmp_ / "files");
    const auto expected = scan_all(plain, files);

    auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // The rules as served: from their parts' files.
    auto rules_mapped = [](const SignatureSet& s) {
        if (s.parts.empty()) return s.patterns.rules.own().borrowed();
        return std::ranges::all_of(s.parts, [](const SignatureTables::Part& p) {
            const auto& own = p.tables->patterns.rules.own();
            return own.empty() || own.borrowed();
        });
    };
    // None yet: loaded, then written, and the tables served from what was written.
    auto first = load_with_compiled_form(paths_, file);
    ASSERT_TRUE(first);
    EXPECT_TRUE(rules_mapped(*first));
    EXPECT_GT(first->load_seconds, 0);
    EXPECT_EQ(scan_all(*first, files), expected);
    const auto written = inode();
    ASSERT_NE(written, 0u);
    auto second = load_with_compiled_form(paths_, file);  // opened as it is
    ASSERT_TRUE(second);
    EXPECT_EQ(inode(), written);
    EXPECT_TRUE(rules_mapped(*second));
    EXPECT_GT(second->load_seconds, 0);
    EXPECT_EQ(scan_all(*second, files), expected);
    EXPECT_FALSE(log.has("WARN"));

    std::string bytes = read_file(file);
    bytes[bytes.size() / 2] ^= 0x20;
    write_file(file, bytes);
    auto repaired = load_with_compiled_form(paths_, file);
    ASSERT_TRUE(repaired);
    EXPECT_NE(inode(), written);
    EXPECT_TRUE(log.has("are damaged (checksum mismatch); compiling them again"));
    EXPECT_EQ(scan_all(*repaired, files), expected);
    EXPECT_TRUE(open_compiled_form(paths_, file));  // written again, whole

    // A damaged part is compiled again from its database, the others used as they are.
    const fs::path part = tmp_ / "compiled.extra.cvd.bin";
    bytes = read_file(part);
    bytes[bytes.size() / 2] ^= 0x20;
    write_file(part, bytes);
    auto part_repaired = load_with_compiled_form(paths_, file);
    ASSERT_TRUE(part_repaired);
    EXPECT_TRUE(log.has("compiled.extra.cvd.bin are damaged (checksum mismatch)"));
    EXPECT_EQ(scan_all(*part_repaired, files), expected);
    EXPECT_TRUE(open_compiled_form(paths_, file));

    // Where the file cannot be written the load still succeeds, with a warning.
    write_file(tmp_ / "plain-file", "x");
    auto unsaved = load_with_compiled_form(paths_, tmp_ / "plain-file" / "compiled.bin");
    ASSERT_TRUE(unsaved);
    EXPECT_FALSE(unsaved->patterns.byte_pool.borrowed());
    EXPECT_EQ(scan_all(*unsaved, files), expected);
    EXPECT_TRUE(log.has("could not save compiled signatures: writing compiled signatures"));

    // A database that cannot be read fails the load as before, whatever the compiled file.
    auto missing = paths_;
    missing.push_back(tmp_ / "gone.cvd");
    EXPECT_FALSE(load_with_compiled_form(missing, file));
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every lookup of `full` (one load of all the databases) answered the same by `set`: sampled
// digest records of every table by their names, the rules' names, bytes and texts, counts.
void expect_same_answers(const SignatureSet& set, const SignatureSet& full) {
    EXPECT_EQ(set.counts.total, full.counts.total);
    EXPECT_EQ(set.counts.hash, full.counts.hash);
    EXPECT_EQ(set.counts.section, full.counts.section);
    EXPECT_EQ(set.counts.withdrawn, full.counts.withdrawn);
    EXPECT_EQ(set.counts.allowed_files, full.counts.allowed_files);
    EXPECT_EQ(set.database_names, full.database_names);
    EXPECT_EQ(set.withdrawn, full.withdrawn);
    using View = DigestView (SignatureTables::*)() const;
    const std::pair<View, DigestTables SignatureTables::*> families[] = {
        {&SignatureTables::file_digests, &SignatureTables::whole_file},
        {&SignatureTables::section_digests, &SignatureTables::sections},
        {&SignatureTables::allowed_digests, &SignatureTables::allowed_files}};
    for (const auto& [view, tables] : families) {
        const DigestView mine = (set.*view)(), theirs = (full.*view)();
        EXPECT_EQ(mine.count(), theirs.count());
        auto same = [&](std::optional<NameId> a, std::optional<NameId> b) {
            ASSERT_EQ(a.has_value(), b.has_value());
            if (a) {
                EXPECT_EQ(set.name_of(*a), full.name_of(*b));
            }
        };
        const DigestTables& t = full.*tables;
        size_t i = 0;
        t.md5_sized.each([&](const auto& r) {
            if (i++ % 97) return;
            same(mine.find_md5(r.digest, r.size), theirs.find_md5(r.digest, r.size));
            same(mine.find_md5(r.digest, r.size + 1), theirs.find_md5(r.digest, r.size + 1));
        });
        t.md5_any.each([&](const auto& r) {
            if (i++ % 13 == 0) same(mine.find_md5_any(r.digest), theirs.find_md5_any(r.digest));
        });
        t.sha256_sized.each([&](const auto& r) {
            if (i++ % 37 == 0)
                same(mine.find_sha256(r.digest, r.size), theirs.find_sha256(r.digest, r.size));
        });
        t.sha256_any.each([&](const auto& r) {
            if (i++ % 13 == 0)
                same(mine.find_sha256_any(r.digest), theirs.find_sha256_any(r.digest));
        });
    }
    ASSERT_EQ(set.patterns.rules.size(), full.patterns.rules.size());
    for (size_t i = 0; i < full.patterns.rules.size(); i += 7) {
        const PatternRule &a = set.patterns.rules[i], &b = full.patterns.rules[i];
        EXPECT_EQ(set.name_of(a.name), full.name_of(b.name));
        EXPECT_EQ(set.patterns.text(a), full.patterns.text(b));
        EXPECT_TRUE(std::ranges::equal(set.patterns.bytes(a), full.patterns.bytes(b)));
        EXPECT_TRUE(std::ranges::equal(set.patterns.mask(a), full.patterns.mask(b)));
    }
    EXPECT_TRUE(std::ranges::equal(set.literal_index, full.literal_index));
    ASSERT_EQ(set.logical.rules.size(), full.logical.rules.size());
    for (size_t i = 0; i < full.logical.rules.size(); ++i) {
        const LogicalRule &a = set.logical.rules[i], &b = full.logical.rules[i];
        EXPECT_EQ(set.name_of(a.name), full.name_of(b.name));
        ASSERT_EQ(a.sub_count, b.sub_count);
        for (uint32_t k = 0; k < a.sub_count; ++k)
            EXPECT_TRUE(std::ranges::equal(set.logical.sub(a, k), full.logical.sub(b, k)));
    }
    ASSERT_EQ(set.filename_rules.size(), full.filename_rules.size());
    for (size_t i = 0; i < full.filename_rules.size(); ++i)
        EXPECT_EQ(set.name_of(set.filename_rules[i].name),
                  full.name_of(full.filename_rules[i].name));
}

// The daily database replaced (twice, by other generated ones), databases added that list a
// digest again under another name, withdraw a rule and list a file as clean, one removed
// again: after each change only the changed databases are compiled again, and the set answers
// every lookup and every scan as one load of all the databases does.
TEST_F(CompiledSetTest, AChangedDatabaseIsCompiledAloneAndTheSetAnswersAsOneLoad) {
    LogCapture log;
    const fs::path sigs = tmp_ / "sigs";
    fs::create_directories(sigs);
    for (const fs::path& p : paths_)
        fs::copy_file(p, sigs / p.filename());
    const fs::path file = sigs / "compiled.bin";
    fs::create_directories(tmp_ / "files");
    auto part_inode = [&](std::string_view db) {
        struct stat st {};
        const fs::path part = sigs / fmt::format("compiled.{}.bin", db);
        return ::stat(part.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const auto paths = *list_database_files(sigs);
        auto loaded = load_databases(paths);
        ASSERT_TRUE(loaded);
        const SignatureSet full = compile_signature_set(std::move(*loaded));
        auto set = load_with_compiled_form(paths, file);
        ASSERT_TRUE(set) << set.error().message;
        ASSERT_FALSE(set->parts.empty());
        expect_same_answers(*set, full);
        fs::remove_all(tmp_ / "files");
        fs::create_directories(tmp_ / "files");
        const auto files = samples(full, tmp_ / "files");
        EXPECT_EQ(scan_all(*set, files), scan_all(full, files));
        // Opened again as written, the same.
        auto reopened = open_compiled_form(paths, file);
        ASSERT_TRUE(reopened) << reopened.error().error.message;
        EXPECT_EQ(scan_all(*reopened, files), scan_all(full, files));
    };
    check("first load");
    for (const char* seed : {"9", "11"}) {
        const auto before_main = part_inode("main.cvd"), before_daily = part_inode("daily.cvd");
        const fs::path gen = tmp_ / fmt::format("gen{}", seed);
        const auto r = run_process(
            {HALVORNE_GEN_DB, "--out", gen.native(), "--scale", "0.01", "--seed", seed});
        ASSERT_TRUE(r && r->success());
        fs::copy_file(gen / "daily.cvd", sigs / "daily.cvd", fs::copy_options::overwrite_existing);
        check(fmt::format("daily replaced by seed {}", seed));
        EXPECT_EQ(part_inode("main.cvd"), before_main);
        EXPECT_NE(part_inode("daily.cvd"), before_daily);
    }
    ASSERT_TRUE(
        write_cvd(sigs / "a.cvd", {{"x.hdb", "900150983cd24fb0d6963f7d28e17f72:3:Dup.Hash-A\n"},
                                   {"x.ign2", "Test.Pattern-1\n"}}));
    ASSERT_TRUE(write_cvd(sigs / "b.cvd",
                          {{"x.hdb", "900150983cd24fb0d6963f7d28e17f72:3:Dup.Hash-B\n"},
                           {"x.fp", hex_lower(md5_of(bytes_of("xxAzBCyy"))) + ":8:Clean-1\n"},
                           {"x.ndb", "Dup.Pattern-B:0:*:4556494c\n"}}));
    check("two databases added");
    {
        auto set = load_with_compiled_form(*list_database_files(sigs), file);
        ASSERT_TRUE(set);
        const Md5 abc = md5_of(bytes_of("abc"));
        EXPECT_EQ(set->name_of(*set->file_digests().find_md5(abc, 3)), "Dup.Hash-A");
        EXPECT_TRUE(set->is_withdrawn("Test.Pattern-1"));
    }
    fs::remove(sigs / "a.cvd");
    check("one removed again");
    EXPECT_EQ(part_inode("a.cvd"), 0u);
    EXPECT_NE(part_inode("b.cvd"), 0u);
    EXPECT_FALSE(log.has("WARN"));
}

TEST_F(CompiledSetTest, TwoStartsAtOnceBothLoadAndLeaveOneWholeFile) {
    testing::DataHome home(std::vector<CvdMember>{{"x.ndb", "Test.Pattern-1:0:*:4556494c\n"}});
    for (const fs::path& p : paths_)
        fs::copy_file(p, home.home / "signatures" / p.filename(),
                      fs::copy_options::overwrite_existing);
    auto run = [&] { return testing::run_halvorne({"info"}, home.env); };
    for (int round = 0; round < 2; ++round) {  // both build, then both open
        auto a = std::async(std::launch::async, run), b = std::async(std::launch::async, run);
        for (auto* f : {&a, &b}) {
            const ProcessResult r = f->get();
            EXPECT_TRUE(r.success()) << r.err;
            EXPECT_NE(r.out.find("  total rules"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
        }
    }
    std::vector<fs::path> paths;
    for (const char* name : {"daily.cvd", "extra.cvd", "main.cvd"})
        paths.push_back(home.home / "signatures" / name);
    EXPECT_TRUE(open_compiled_form(paths, home.home / "signatures/compiled-signatures.bin"));
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(home.home / "signatures"))
        entries.insert(e.path().filename().native());
    // The three databases, the set's file and a part for each, no leftovers.
    EXPECT_EQ(entries, (std::set<std::string>{
                           "daily.cvd", "extra.cvd", "main.cvd", "compiled-signatures.bin",
                           "compiled-signatures.daily.cvd.bin", "compiled-signatures.extra.cvd.bin",
                           "compiled-signatures.main.cvd.bin"}));
}

}  // namespace
}  // namespace halvorne
