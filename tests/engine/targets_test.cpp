// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "db/grammar.hpp"
#include "engine/driver.hpp"
#include "engine/inspect.hpp"
#include "engine/matchers.hpp"
#include "engine/scan_service.hpp"
#include "engine/targets.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The map is captured by value, so the returned Environment keeps its own copy and callers can
// pass a temporary. A name not in the map reads as unset, and the second callable reports no value
// whatever the map holds. The real environment of the test run is not consulted.
Environment fake_env(std::map<std::string, std::string> vars) {
    return Environment{[vars](const char* name) -> std::optional<std::string> {
                           auto it = vars.find(name);
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                       },
                       [] { return std::optional<std::string>(); }};
}

// A tree with files, subdirectories, special files and links.
struct Tree {
    // Declared before root, whose initializer uses it; members are initialized in declaration
    // order.
    TempDir tmp;
    fs::path root = tmp / "root";
    Tree() {
        // Ten bytes, exactly the limit set in options_for, while big.bin has eleven. The pair pins
        // both sides of the size check.
        write_file(root / "a.txt", "0123456789");
        write_file(root / "big.bin", "0123456789A");
        write_file(root / "sub/b.txt", "b");
        write_file(root / "sub/deep/c.txt", "c");
        write_file(root / "skipme/x.txt", "x");
        // Shares the leading text "skipme" with the excluded folder without being inside it, which
        // shows that exclusions compare text and not path components.
        write_file(root / "skipmetoo/y.txt", "y");
        write_file(root / ".hidden/h.txt", "h");
        // A second path to sub, a link to a file, a link from sub back up to the root that makes a
        // cycle, and a link to nothing. The last two must not add files or warnings even when
        // links are followed.
        fs::create_symlink(root / "sub", root / "link_dir");
        fs::create_symlink(root / "a.txt", root / "link_file");
        fs::create_symlink(root, root / "sub/loop");
        fs::create_symlink(root / "missing", root / "dangling");
        // Inside the tree the fifo is passed over without a warning; given as a location of its
        // own it is reported as an error.
        mkfifo((root / "fifo").c_str(), 0600);
    }
    std::vector<std::string> skipped;  // the warnings of the last walk, root as "R"

    // Collected paths relative to the root, sorted.
    std::vector<std::string> walk(const ScanOptions& o, ScanProgress& p, fs::path location = {},
                                  std::vector<FolderId> never_enter = {}, bool parallel = false) {
        // Each call starts skipped afresh but leaves p as it was, so p.errors adds up over calls
        // that share one ScanProgress.
        std::vector<fs::path> out;
        skipped.clear();
        const SkipSink sink = [&](SkippedItem item) {
            std::string text = skipped_text(item);
            // The temporary directory differs from run to run, so the first mention of the root
            // becomes "R" and the expected warnings can be written as constants.
            if (const size_t at = text.find(root.native()); at != std::string::npos)
                text.replace(at, root.native().size(), "R");
            skipped.push_back(std::move(text));
        };
        collect_files(o, location.empty() ? root : location, 0, p, out, sink, never_enter, nullptr,
                      parallel);
        // lexically_relative works on the text alone, so a file reached through link_dir keeps
        // that name instead of being resolved to sub.
        std::vector<std::string> rel;
        for (const auto& f : out)
            rel.push_back(f.lexically_relative(root).native());
        // Sorting drops the order of the walk. Tests that care about the order call collect_files
        // themselves.
        std::sort(rel.begin(), rel.end());
        return rel;
    }
};

// Adds to the default options a ten byte limit and the absolute path of skipme, which as a text
// prefix also covers skipmetoo.
ScanOptions options_for(const Tree& t) {
    ScanOptions o = default_scan_options();
    o.max_file_size = 10;
    o.excluded_paths.push_back((t.root / "skipme").native());
    return o;
}

TEST(Walk, CasesOfTheWalk) {
    Tree t;
    using Files = std::vector<std::string>;
    const ScanOptions base = options_for(t);
    struct Case {
        const char* what;
        ScanOptions options;
        Files files;
        // Cases that leave this out expect the one warning about big.bin; a case that expects none
        // has to pass an empty list explicitly.
        Files skipped = {"skipped R/big.bin: larger than 10 bytes"};
    };
    ScanOptions follow = base;
    follow.follow_symlinks = true;
    ScanOptions depth1 = base;
    // The root counts as depth 0 and its subdirectories as depth 1, so sub/deep at depth 2 is left
    // out, and no warning is given for it.
    depth1.max_depth = 1;
    ScanOptions bigger = base;
    bigger.max_file_size = 11;
    ScanOptions no_excludes = base;
    // Drops the default entries along with skipme, so both skipme and skipmetoo come back into the
    // result.
    no_excludes.excluded_paths.clear();
    const Case cases[] = {
        {"defaults: links, specials, big files and excluded prefixes skipped",
         base,
         {".hidden/h.txt", "a.txt", "sub/b.txt", "sub/deep/c.txt"}},
        {"size limit is inclusive",
         bigger,
         {".hidden/h.txt", "a.txt", "big.bin", "sub/b.txt", "sub/deep/c.txt"},
         {}},
        {"depth 1 lists the root and its subdirectories only",
         depth1,
         {".hidden/h.txt", "a.txt", "sub/b.txt"}},
        {"following links enters them once and stops at the cycle",
         follow,
         {".hidden/h.txt", "a.txt", "link_dir/b.txt", "link_dir/deep/c.txt", "link_file",
          "sub/b.txt", "sub/deep/c.txt"}},
        {"without exclusions",
         no_excludes,
         {".hidden/h.txt", "a.txt", "skipme/x.txt", "skipmetoo/y.txt", "sub/b.txt",
          "sub/deep/c.txt"}},
    };
    for (const bool parallel : {false, true}) {
        for (const auto& c : cases) {
            // A fresh ScanProgress for each run, so that its error count can be compared with the
            // warnings of that run alone.
            ScanProgress p;
            EXPECT_EQ(t.walk(c.options, p, {}, {}, parallel), c.files) << c.what;
            EXPECT_EQ(t.skipped, c.skipped) << c.what;
            EXPECT_EQ(p.errors, c.skipped.size()) << c.what;
        }
    }
}

// Subdirectories walked side by side give the files, sizes and skipped items of the walk on one
// thread, in the same order.
TEST(Walk, SideBySideInTheOrderOfOneWalk) {
    Tree t;
    // Sixty directories with an "f" and a "g/h" each. The size of "f" is i + j, from 0 to 15
    // bytes, so d0/e0/f is empty and still collected, while a sum of 11 or more goes over the
    // limit of 10. The sum is a multiple of 4 in 15 directories, which also get a 20 byte file.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 5; ++j) {
            const fs::path d = t.root / ("d" + std::to_string(i)) / ("e" + std::to_string(j));
            write_file(d / "f", std::string(static_cast<size_t>(i + j), 'f'));
            write_file(d / "g/h", "h");
            if ((i + j) % 4 == 0) write_file(d / "large", std::string(20, 'x'));
        }
    ScanOptions o = options_for(t);
    o.follow_symlinks = true;
    struct Walked {
        std::vector<fs::path> files;
        std::vector<uint64_t> sizes;
        std::vector<std::string> skipped;
        uint64_t errors;
    };
    // Runs collect_files directly and keeps its output unsorted, so the comparisons below also
    // fail when only the order differs. Sizes are gathered in a list of their own, next to the
    // files.
    auto walk = [&](bool parallel) {
        Walked w;
        ScanProgress p;
        const SkipSink sink = [&](SkippedItem item) { w.skipped.push_back(skipped_text(item)); };
        collect_files(o, t.root, 0, p, w.files, sink, {}, &w.sizes, parallel);
        w.errors = p.errors;
        return w;
    };
    const Walked one = walk(false), side = walk(true);
    EXPECT_EQ(side.files, one.files);
    EXPECT_EQ(side.sizes, one.sizes);
    EXPECT_EQ(side.skipped, one.skipped);
    EXPECT_EQ(side.errors, one.errors);
    // 120 new files and the tree's 7 (links followed), less 15 of the "f" files over the limit;
    // those, the 15 "large" files and big.bin skipped.
    EXPECT_EQ(one.files.size(), 112u);
    // 15 "f" files, 15 "large" files and big.bin.
    EXPECT_EQ(one.skipped.size(), 31u);
}

TEST(Walk, AFolderNeverEnteredWhateverPathLeadsToIt) {
    Tree t;
    ScanOptions o = options_for(t);
    o.follow_symlinks = true;
    // The folder is known by its id rather than its path, which is why the link to it is kept out
    // as well. folder_id returns an optional, dereferenced here because the Tree has just created
    // sub.
    const std::vector<FolderId> own{*folder_id(t.root / "sub")};
    ScanProgress p;
    // Neither under its own name nor through the link to it, nor as a location itself.
    EXPECT_EQ(t.walk(o, p, {}, own),
              (std::vector<std::string>{".hidden/h.txt", "a.txt", "link_file"}));
    // The same p is used again, so the count of 1 checked next is still the big.bin of the first
    // walk and shows that this one added nothing.
    EXPECT_EQ(t.walk(o, p, t.root / "link_dir", own), std::vector<std::string>{});
    EXPECT_EQ(p.errors, 1u);  // big.bin only: a folder kept out is no error
    // The folder itself counts as inside, and so does a path that reaches it through a link. A
    // path that does not exist is not inside, and with an empty list nothing is.
    EXPECT_TRUE(lies_inside(t.root / "sub/deep/c.txt", own));
    EXPECT_TRUE(lies_inside(t.root / "link_dir/deep", own));
    EXPECT_TRUE(lies_inside(t.root / "sub", own));
    EXPECT_FALSE(lies_inside(t.root / "a.txt", own));
    EXPECT_FALSE(lies_inside(t.root / "nowhere/x", own));
    EXPECT_FALSE(lies_inside(t.root / "sub/deep/c.txt", {}));
}

TEST(Walk, SubdirectoryFilesComeBeforeLaterEntries) {
    Tree t;
    for (int i = 0; i < 20; ++i)
        write_file(t.root / ("d" + std::to_string(i)) / "f", "f");
    std::vector<fs::path> out;
    ScanProgress p;
    collect_files(options_for(t), t.root, 0, p, out);
    // Depth first: the files of one directory are never interleaved with another's.
    std::vector<fs::path> parents;
    // A parent is added when it differs from the one before it, so a directory that the walk left
    // and came back to would be listed twice.
    for (const auto& f : out)
        if (parents.empty() || parents.back() != f.parent_path())
            parents.push_back(f.parent_path());
    std::vector<fs::path> unique = parents;
    std::sort(unique.begin(), unique.end());
    // std::unique finds adjacent duplicates only, hence the sort first; it returns the end when
    // there are none.
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

TEST(Walk, LocationsThatAreNotDirectories) {
    Tree t;
    const ScanOptions o = options_for(t);
    // Shared by the walks up to the cancelled one, so the errors build up: 1 for nowhere, 2 with
    // big.bin, 3 with the fifo. Collecting a.txt adds none.
    ScanProgress p;
    EXPECT_EQ(t.walk(o, p, t.root / "nowhere"), std::vector<std::string>{});
    EXPECT_EQ(p.errors, 1u);
    EXPECT_EQ(t.skipped, std::vector<std::string>{
                             "cannot scan R/nowhere: No such file or directory (os error 2)"});
    // A file given as a location is collected like any file, within the size limit.
    EXPECT_EQ(t.walk(o, p, t.root / "a.txt"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(t.walk(o, p, t.root / "big.bin"), std::vector<std::string>{});
    EXPECT_EQ(t.skipped, std::vector<std::string>{"skipped R/big.bin: larger than 10 bytes"});
    EXPECT_EQ(t.walk(o, p, t.root / "fifo"), std::vector<std::string>{});
    EXPECT_EQ(t.skipped,
              std::vector<std::string>{"cannot scan R/fifo: not a directory or regular file"});
    EXPECT_EQ(p.errors, 3u);
    // A root is never tested against the exclusions.
    EXPECT_EQ(t.walk(o, p, t.root / "skipme"), std::vector<std::string>{"skipme/x.txt"});
    // Cancelled before the walk: nothing is listed.
    ScanProgress cancelled;
    // Stops the walk before it reaches big.bin, so not even that error is counted.
    cancelled.cancel();
    EXPECT_EQ(t.walk(o, cancelled), std::vector<std::string>{});
    EXPECT_EQ(cancelled.errors, 0u);
}

TEST(Exclusions, ExactOrTextPrefixOfAbsoluteEntries) {
    const std::vector<std::string> list = default_scan_options().excluded_paths;
    ASSERT_EQ(list.size(), 12u);
    // The last two entries are pinned by position and length, so a change in the order of the
    // default list can fail here.
    EXPECT_EQ(list[10].size(), 16u);
    EXPECT_EQ(list[11].size(), 8u);
    // An absolute entry matches by leading text, so "/procfoo" is excluded along with "/proc". The
    // match has to begin at the start of the path, which lets "/home/u/x/proc" through, and a path
    // shorter than the entry, such as "/var/lib", does not match.
    const std::pair<const char*, bool> cases[] = {
        {"/proc", true},           {"/processes", true},      {"/procfoo", true},
        {"/home/u/x/proc", false}, {"/node_modules/a", true}, {"/home/u/node_modules", false},
        {"/var/lib/clamav", true}, {"/var/lib", false},       {"/tmp", false},
    };
    for (const auto& [path, excluded] : cases)
        EXPECT_EQ(is_excluded(path, list), excluded) << path;
    // A relative entry matches the identical text but not the paths below it, unlike an absolute
    // one.
    EXPECT_TRUE(is_excluded("rel", {"rel"}));
    EXPECT_FALSE(is_excluded("rel/x", {"rel"}));
    EXPECT_FALSE(is_excluded("/x", {""}));
}

TEST(QuickScan, ExistingLocationsSortedOnce) {
    TempDir tmp;
    fs::create_directories(tmp / "home/Documents");
    fs::create_directories(tmp / "home/Public");
    // Orders by path components, as the result is expected to be. The expected list is sorted here
    // rather than written in order, because the place of the temporary directory among the others
    // depends on where it was created.
    auto sorted = [](std::vector<fs::path> v) {
        std::sort(v.begin(), v.end(), [](const fs::path& a, const fs::path& b) {
            return path_components(a.native()) < path_components(b.native());
        });
        return v;
    };
    // Documents and Public are the two folders made under this home, so they are the ones expected
    // from it.
    const auto expected = sorted({tmp / "home/Documents", tmp / "home/Public", "/tmp", "/var/tmp"});
    EXPECT_EQ(quick_scan_locations(fake_env({{"HOME", tmp / "home"}})), expected);
    // "/tmp/" and "/tmp" are one location; the first of them is kept.
    auto with_slash = quick_scan_locations(fake_env({{"HOME", tmp / "home"}, {"TMPDIR", "/tmp/"}}));
    ASSERT_EQ(with_slash.size(), 4u);
    // Compared by components because the kept entry may be spelled "/tmp/", which is a different
    // fs::path from "/tmp".
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(path_components(with_slash[i].native()), path_components(expected[i].native()));
    // With TMPDIR set to the home folder there are five locations: a folder nested in another
    // location is still listed.
    EXPECT_EQ(
        quick_scan_locations(fake_env({{"HOME", tmp / "home"}, {"TMPDIR", tmp / "home"}})),
        sorted({tmp / "home", tmp / "home/Documents", tmp / "home/Public", "/tmp", "/var/tmp"}));
    EXPECT_EQ(quick_scan_locations(fake_env({})), (std::vector<fs::path>{"/tmp", "/var/tmp"}));
}

TEST(Targets, ResolutionAndNames) {
    // The paths of a custom target come back untouched: the given order, the repeated "/b" and the
    // missing path all stay.
    const ScanTarget custom{ScanKind::Custom, {"/b", "/a", "/b", "/missing"}};
    EXPECT_EQ(resolve_targets(custom), custom.paths);
    EXPECT_EQ(resolve_targets({ScanKind::SingleFile, {"/f"}}), std::vector<fs::path>{"/f"});
    EXPECT_EQ(display_name(ScanKind::Quick), "Quick scan");
    EXPECT_EQ(display_name(ScanKind::Full), "Full scan");
    EXPECT_EQ(display_name(ScanKind::Custom), "Custom scan");
    EXPECT_EQ(display_name(ScanKind::SingleFile), "Single file");
}

// One pattern rule, "Hit", for the bytes "HITH", with its matchers.
SignatureSet hit_set() {
    SignatureSet set;
    parse_body_line("Hit:0:*:48495448", set);
    // Index 0 is the rule just parsed, the first in the set. The matchers are built last, from the
    // set as it stands, so a rule added after that would not be in them.
    set.literal_index.push_back(0);
    set.matchers = std::move(*build_pattern_matchers(set));
    return set;
}

// Records what the scan service tells it, in the order it is told.
class Recorder : public ScanObserver {
  public:
    void on_detections(uint64_t order, std::vector<Detection> found) override {
        // All three callbacks append to the same vector, so each takes the lock and the recorder
        // holds up when they are called from different threads.
        std::lock_guard lock(mutex);
        // One event per detection, so an empty vector leaves no trace. The file name alone is
        // recorded, which keeps the temporary directory out of the text.
        for (const Detection& d : found)
            events.push_back("detection " + std::to_string(order) + " " +
                             d.path.filename().native());
    }
    void on_skipped(const SkippedItem& item) override {
        std::lock_guard lock(mutex);
        events.push_back(skipped_text(item));
    }
    void on_finished(const ScanStats& s, bool cancelled) override {
        std::lock_guard lock(mutex);
        events.push_back(fmt::format("finished {} files, {} errors{}", s.files_scanned, s.errors,
                                     cancelled ? ", cancelled" : ""));
    }
    std::mutex mutex;
    // The tests read this without the lock, after execute_scan has returned.
    std::vector<std::string> events;
};

TEST(ScanService, EveryEventInItsPlaceAndTheDataDirectoryLeftOut) {
    TempDir tmp;
    const SignatureSet set = hit_set();
    const fs::path root = tmp / "home";
    write_file(root / "a/evil", "..HITH..");
    write_file(root / "a/huge", std::string(64, 'x'));
    // Holds the pattern, so it would show up as a detection if the data directory were scanned. It
    // can be reached in two ways, through the link in "a" and as a location of the request, and
    // both must be shut.
    write_file(root / "data/signatures/compiled-signatures.bin", "HITH");
    fs::create_directory_symlink(root / "data", root / "a/link-to-data");
    ScanOptions options = default_scan_options();
    options.max_file_size = 32;
    // Without this the link to the data directory would not be followed and that way in would go
    // untested.
    options.follow_symlinks = true;
    ScanRequest request = make_scan_request({root / "a", root / "data/signatures", tmp / "gone"},
                                            options, root / "data");
    // The same events whether the scan walks itself or is handed a walk done beforehand.
    for (const Workers workers : {Workers::CallingThread, Workers::Pool}) {
        for (const bool walked_before : {false, true}) {
            Recorder r;
            ScanProgress progress;
            if (walked_before) {
                // The walk tells the observer nothing. What it skipped travels in the result and
                // is reported by execute_scan, while the same progress carries the error count
                // over to the final event.
                WalkedFiles walked = walk_request(request, progress, workers);
                EXPECT_TRUE(r.events.empty());
                execute_scan(request, set, r, progress, std::move(walked), workers);
            } else {
                execute_scan(request, set, r, progress, workers);
            }
            const std::string t = tmp.path().native();
            // Skipped items come first, in the order of the locations, then the detections, then
            // the end. The two errors are the huge file and the missing location; one file is left
            // to scan, and it has order 0.
            EXPECT_EQ(r.events,
                      (std::vector<std::string>{
                          "skipped " + t + "/home/a/huge: larger than 32 bytes",
                          "cannot scan " + t + "/gone: No such file or directory (os error 2)",
                          "detection 0 evil", "finished 1 files, 2 errors"}))
                << walked_before;
        }
    }
    ScanProgress cancelled;
    cancelled.cancel();
    Recorder r;
    // A scan cancelled beforehand still reports its end, once, and does not mention the huge file
    // or the missing location.
    execute_scan(request, set, r, cancelled);
    EXPECT_EQ(r.events, std::vector<std::string>{"finished 0 files, 0 errors, cancelled"});
}

TEST(Driver, DetectionsInFileOrderWhateverTheWorkersDo) {
    TempDir tmp;
    const SignatureSet set = hit_set();
    // Uneven cost: every seventh file is large, every third carries the pattern.
    for (const char* dir : {"first", "second"}) {
        for (int i = 0; i < 150; ++i) {
            // 100 bytes, or 3 MiB when i is a multiple of 7. Large and small files are mixed so
            // that workers finish out of order unless the results are put back in place.
            std::string content(i % 7 ? 100 : 3 << 20, 'z');
            // Written over the middle of the content, so the size stays the same. With i from 0 to
            // 149 this gives 50 files per directory, the 100 detections expected below.
            if (i % 3 == 0) content.replace(content.size() / 2, 4, "HITH");
            write_file(tmp / dir / ("f" + std::to_string(i)), content);
        }
    }
    ScanProgress progress;
    const std::vector<fs::path> locations{tmp / "first", tmp / "second", tmp / "missing"};
    const auto found = scan_locations(default_scan_options(), set, locations, progress);

    // The reference result: the same locations walked one after another and each file inspected in
    // turn on this thread. It uses its own progress objects, so the counts checked below come from
    // scan_locations alone.
    std::vector<fs::path> files;
    ScanProgress walk_progress;
    for (const auto& l : locations)
        collect_files(default_scan_options(), l, 0, walk_progress, files);
    std::vector<Detection> sequential;
    ScanProgress seq_progress;
    for (const auto& f : files)
        for (auto& d : inspect_file(f, default_scan_options(), set, seq_progress))
            sequential.push_back(d);
    EXPECT_EQ(found, sequential);
    EXPECT_EQ(found.size(), 100u);
    EXPECT_EQ(progress.files_scanned, 300u);
    // The missing location.
    EXPECT_EQ(progress.errors, 1u);
    // Everything of the first location comes before the second.
    const auto first_second = std::find_if(found.begin(), found.end(), [&](const Detection& d) {
        return d.path.parent_path() == tmp / "second";
    });
    // Starts at the first detection from "second", so any detection from "first" after that point
    // fails the check.
    EXPECT_TRUE(std::all_of(first_second, found.end(), [&](const Detection& d) {
        return d.path.parent_path() == tmp / "second";
    }));

    ScanProgress cancelled;
    cancelled.cancel();
    // The same locations gave 100 detections above; cancelled beforehand, they give none.
    EXPECT_TRUE(scan_locations(default_scan_options(), set, locations, cancelled).empty());
}

}  // namespace
}  // namespace halvorne
