// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// False positives through the executable: the databases' own corrections (files listed as
// clean, withdrawn rules), the user's allow-list and exclusions.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <regex>
#include <set>

#include "core/text.hpp"
#include "engine/digest.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::run_halvorne;
using testing::write_file;

// Runs the executable on small temporary data directories and checks which detections reach the
// scan report. A test writes files whose text matches known rules, scans them, and has
// detections_of turn the report into (file, rule) pairs to compare with the expected set.
// CorrectedHome carries corrections inside its databases, while Home has plain rules that the
// allow-list and exclusion tests then silence. Within a test, successive runs share state only
// through the files in that home, such as the allow-list and the configuration, so the order of
// the steps matters. Digests are computed from the same text that is written to the files.
std::string md5_text(std::string_view s) {
    return hex_lower(md5_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}
std::string sha_text(std::string_view s) {
    return hex_lower(sha256_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

// (file name, rule) of every detection block of a scan report.
std::set<std::pair<std::string, std::string>> detections_of(const std::string& out) {
    // A set makes the comparison independent of report order. Files with the same base name in
    // different folders would merge into one entry, so tests that use this need distinct base
    // names.
    std::set<std::pair<std::string, std::string>> found;
    // Group 1 is the rule from the heading line and group 2 the base name from the path line below
    // it. The last part cannot hold a slash, so the greedy part before it runs to the final one: a
    // path ending in files/evil.txt gives evil.txt.
    const std::regex block("  \\[[A-Za-z]+\\] ([^\n]+)\n      path  [^\n]*/([^/\n]+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), block);
         it != std::sregex_iterator(); ++it)
        found.insert({(*it)[2], (*it)[1]});
    return found;
}

// Both texts contain a word that a pattern rule matches, so without their clean listing they would
// be reported.
const std::string kKnownGood = "a known-good file that says EVIL";
const std::string kKnownGood2 = "another that says BAD! somewhere";

// One database holding both rules and their corrections. Its parts depend on the files of the test
// below: the hash rule is for the three bytes "abc", and the clean entries are for the two
// known-good texts.
struct CorrectedHome : testing::DataHome {
    CorrectedHome()
        : DataHome({{"main.hdb", md5_text("abc") + ":3:Test.Hash-1\n"},
                    {"main.ndb",
                     "Evil.Pattern-1:0:*:4556494c\nBad.Pattern-2:0:*:42414421\n"
                     "Gone.Pattern-3:0:*:474f4e45\n"},
                    {"main.cdb", "Test.Name-1:x:.pdf.exe\n"},
                    // Known-good files: by MD5 with the size, by SHA-256 of any size; lines
                    // that do not parse are skipped.
                    {"main.fp", fmt::format("{}:{}:Clean.One\nnot-a-digest:3:X\n\n",
                                            md5_text(kKnownGood), kKnownGood.size())},
                    {"main.sfp", sha_text(kKnownGood2) + ":*:Clean.Two\n"},
                    // Withdrawn rules, with further fields ignored, a comment and one that
                    // names no rule at all.
                    {"main.ign2", "Gone.Pattern-3\nTest.Hash-1:" + md5_text("abc") +
                                      "\n# a comment\nNo.Such.Rule-9\n"}}) {}
};

TEST(DatabaseCorrections, DetectionsDisappearExactlyAsListed) {
    CorrectedHome h;
    // The table separates the two kinds of correction. A withdrawn rule is silent everywhere but
    // hides nothing else, so both.txt keeps its other detection. A clean listing goes by content,
    // so the known-good text is also cleared as invoice.pdf.exe, where a file-name rule matches
    // too.
    const std::pair<const char*, std::string> files[] = {
        {"evil.txt", "xxEVILxx"}, {"known-good.txt", kKnownGood},  {"known-good2.bin", kKnownGood2},
        {"gone.txt", "GONE"},     {"both.txt", "GONE and EVIL"},   {"abc.txt", "abc"},
        {"bad.txt", "BAD!"},      {"invoice.pdf.exe", kKnownGood}, {"clean.txt", "nothing"},
    };
    for (const auto& [name, content] : files)
        write_file(h.tmp / "files" / name, content);
    auto r = run_halvorne({"scan", (h.tmp / "files").native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    using D = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(detections_of(r.out), (D{{"evil.txt", "Evil.Pattern-1"},
                                       {"both.txt", "Evil.Pattern-1"},
                                       {"bad.txt", "Bad.Pattern-2"}}))
        << r.out;
    // known-good (pattern), known-good2 (pattern), gone, both's withdrawn rule, abc's
    // withdrawn hash, and the name rule and pattern of the listed invoice.pdf.exe.
    EXPECT_NE(r.out.find("  threats found  3\n  allowed        7\n"), std::string::npos) << r.out;

    // The same from the compiled form that the first run wrote.
    auto again = run_halvorne({"scan", (h.tmp / "files").native()}, h.env);
    EXPECT_EQ(detections_of(again.out), detections_of(r.out));
    EXPECT_NE(again.out.find("  allowed        7\n"), std::string::npos) << again.out;

    // Two clean files, because the line that does not parse is not counted. Three withdrawn rules,
    // because the count includes the name that matches no rule, but not the comment.
    auto info = run_halvorne({"info"}, h.env);
    EXPECT_NE(info.out.find("  name rules     1\n  allow-listed files 2\n  withdrawn rules 3\n"
                            "  load time      "),
              std::string::npos)
        << info.out;
}

// Two rules, so that one file can have two detections at once and allowing a single rule can be
// told from allowing all.
struct Home : testing::DataHome {
    Home()
        : DataHome(std::vector<CvdMember>{
              {"main.ndb", "Evil.Pattern-1:0:*:4556494c\nBad.Pattern-2:0:*:42414421\n"}}) {}
    // Each call is a new process on the same home, so it sees the allow-list entries and
    // configuration that earlier steps left behind.
    ProcessResult scan(std::vector<std::string> args) {
        args.insert(args.begin(), "scan");
        return run_halvorne(args, env);
    }
};

TEST(AllowCommand, AnAllowedFileIsReportedAgainOnceItChanges) {
    Home h;
    const fs::path file = h.tmp / "files/tool.bin";
    // This file is never allowed, so its detection in each later scan shows that an entry does not
    // reach beyond its own file.
    const fs::path other = h.tmp / "files/other.bin";
    write_file(file, "EVIL and BAD! both");
    write_file(other, "EVIL too");
    EXPECT_EQ(run_halvorne({"allow", "list"}, h.env).out, "The allow-list is empty.\n");

    // For one rule: the other rule still reports it.
    auto add =
        run_halvorne({"allow", "add", file.native(), "--signature", "Evil.Pattern-1"}, h.env);
    EXPECT_EQ(add.exit_code, 0) << add.err;
    EXPECT_EQ(add.out, "added allow-list entry 1 for " + file.native() + "\n");
    using D = std::set<std::pair<std::string, std::string>>;
    auto r = h.scan({(h.tmp / "files").native()});
    EXPECT_EQ(detections_of(r.out),
              (D{{"tool.bin", "Bad.Pattern-2"}, {"other.bin", "Evil.Pattern-1"}}))
        << r.out;
    // There are three matches in all: two in tool.bin and one in other.bin. One of them is
    // allowed, so two remain as threats.
    EXPECT_NE(r.out.find("  threats found  2\n  allowed        1\n"), std::string::npos) << r.out;

    // For every rule; adding it twice keeps one entry.
    EXPECT_EQ(run_halvorne({"allow", "add", file.native()}, h.env).out,
              "added allow-list entry 2 for " + file.native() + "\n");
    // The reply names entry 2, not 1: an entry for one rule and an entry for every rule are
    // separate, even for the same file.
    EXPECT_EQ(run_halvorne({"allow", "add", file.native()}, h.env).out,
              file.native() + " is on the allow-list already (entry 2)\n");
    r = h.scan({(h.tmp / "files").native()});
    EXPECT_EQ(detections_of(r.out), (D{{"other.bin", "Evil.Pattern-1"}})) << r.out;
    const std::string list = run_halvorne({"allow", "list"}, h.env).out;
    // The size is that of "EVIL and BAD! both", 18 bytes. The time of adding varies, so only its
    // characters are checked. The pattern has to match the whole output, and since a dot does not
    // match a newline, the last group lists both to take up the rest.
    EXPECT_TRUE(
        std::regex_match(list, std::regex("1  Evil.Pattern-1\n      path      " + file.native() +
                                          "\n      sha256    " + sha_text("EVIL and BAD! both") +
                                          "\n      size      18 B\n      added     [-0-9: ]+\n\n"
                                          "2  every rule\n(.|\n)*")))
        << list;

    // Changed content is scanned again; the entry for the old content stays listed.
    write_file(file, "EVIL and BAD! both, changed");
    // The path is the same, but the entries were made for the old content, so neither silences
    // anything now and both rules report the file again.
    r = h.scan({(h.tmp / "files").native()});
    EXPECT_EQ(detections_of(r.out), (D{{"tool.bin", "Evil.Pattern-1"},
                                       {"tool.bin", "Bad.Pattern-2"},
                                       {"other.bin", "Evil.Pattern-1"}}))
        << r.out;
    // An entry whose file is gone is harmless, and can be removed.
    fs::remove(file);
    EXPECT_EQ(h.scan({(h.tmp / "files").native()}).exit_code, 0);
    EXPECT_EQ(run_halvorne({"allow", "remove", "2"}, h.env).out, "removed allow-list entry 2\n");
    // A well-formed id that is not in the list is a failed command with status 1, unlike the "x"
    // further down, which is refused as a usage error with status 2.
    auto again = run_halvorne({"allow", "remove", "2"}, h.env);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "Error: no allow-list entry with id 2\n");

    // What cannot be allowed.
    auto missing = run_halvorne({"allow", "add", file.native()}, h.env);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with("Error: allowing " + file.native() + "\n")) << missing.err;
    // A folder is refused as well; only the status is checked.
    EXPECT_EQ(run_halvorne({"allow", "add", (h.tmp / "files").native()}, h.env).exit_code, 1);
    EXPECT_EQ(run_halvorne({"allow", "remove", "x"}, h.env).exit_code, 2);
}

TEST(AllowCommand, TwoProcessesAddingAtOnceLeaveOneEntry) {
    Home h;
    const fs::path file = h.tmp / "f.bin";
    write_file(file, "EVIL");
    // Creating the store beforehand keeps the race to the adding itself, not to setting up the
    // database.
    ASSERT_EQ(run_halvorne({"allow", "list"}, h.env).exit_code, 0);  // the store exists
    std::vector<std::future<ProcessResult>> runs;
    // Four processes compete. The async policy gives each its own thread; under the default policy
    // the calls might wait for get() and run one after another, with no race at all.
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return run_halvorne({"allow", "add", file.native()}, h.env);
        }));
    int added = 0;
    for (auto& r : runs) {
        const ProcessResult p = r.get();
        // Those that come too late succeed as well: finding the entry already there is not a
        // failure.
        EXPECT_EQ(p.exit_code, 0) << p.err;
        added += p.out.starts_with("added");
    }
    EXPECT_EQ(added, 1);
    const std::string list = run_halvorne({"allow", "list"}, h.env).out;
    // One entry takes five lines: the heading, path, sha256, size and time of adding. A second
    // entry would raise the count.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
}

// Exclusions from the command line and from the configuration file, by base name or full path.
TEST(Exclusions, PatternsLeaveOutWhatTheyMatchAndNothingElse) {
    Home h;
    const fs::path root = h.tmp / "tree";
    // Every file holds the detected text, so each one that is scanned appears in the report, and
    // one that is missing from it was left out. The base names are all different because the
    // report is reduced to them.
    for (const char* f : {"a.iso", "b.txt", "deep/c.iso", "deep/d.txt", "node_modules/e.txt",
                          "src/node_modules/f.txt", ".hidden/g.txt", "keep/.h.txt", "vm/disk.img",
                          "vm/notes.txt", "x[1].txt"})
        write_file(root / f, "EVIL");
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> left_out;
    };
    const std::string r = root.native();
    // A pattern without a slash is compared with the base name at any depth, so "*.iso" takes
    // a.iso and deep/c.iso. One with a slash is compared with the full path, so the root's own
    // node_modules is left out while the one under src stays. A backslash makes the bracket in
    // x[1].txt an ordinary character. "?.txt" wants exactly one character before the dot, so
    // .h.txt stays.
    const Case cases[] = {
        {{}, {}},
        {{"--exclude", "*.iso"}, {"a.iso", "c.iso"}},
        {{"--exclude", "b.txt"}, {"b.txt"}},
        {{"--exclude", r + "/deep/*"}, {"c.iso", "d.txt"}},
        {{"--exclude", "*/deep/*.txt"}, {"d.txt"}},
        {{"--exclude", "**/vm/**"}, {"disk.img", "notes.txt"}},
        {{"--exclude-dir", "node_modules"}, {"e.txt", "f.txt"}},
        {{"--exclude-dir", r + "/node_modules"}, {"e.txt"}},
        {{"--exclude-dir", ".*"}, {"g.txt"}},
        {{"--exclude", ".*"}, {".h.txt"}},
        {{"--exclude", "x\\[1].txt"}, {"x[1].txt"}},
        {{"--exclude", "?.txt", "--exclude-dir", "vm"},
         {"b.txt", "d.txt", "e.txt", "f.txt", "g.txt", "disk.img", "notes.txt"}},
        // A folder pattern leaves files alone, and a file pattern folders.
        {{"--exclude-dir", "*.iso"}, {}},
        {{"--exclude", "deep"}, {}},
    };
    // Must list the base name of each file created above; one that is missing here would show up
    // as an unexpected detection.
    const std::set<std::string> all = {"a.iso",    "b.txt",     "c.iso",   "d.txt",
                                       "e.txt",    "f.txt",     "g.txt",   ".h.txt",
                                       "disk.img", "notes.txt", "x[1].txt"};
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(r);
        auto out = h.scan(args);
        EXPECT_EQ(out.exit_code, 0) << out.err;
        // Comparing with the complement catches both mistakes: a file left out wrongly and a file
        // scanned in spite of its pattern.
        std::set<std::string> expected;
        for (const std::string& f : all)
            if (!c.left_out.contains(f)) expected.insert(f);
        std::set<std::string> seen;
        for (const auto& [file, rule] : detections_of(out.out))
            seen.insert(file);
        EXPECT_EQ(seen, expected) << fmt::format("{}", fmt::join(c.args, " "));
        // What is left out is not counted as scanned.
        EXPECT_NE(out.out.find(fmt::format("  files scanned  {}\n", expected.size())),
                  std::string::npos)
            << out.out;
    }

    // The same from the configuration file, added to those of the command line.
    write_file(h.config,
               "[exclusions]\nfiles = [\"*.iso\"]\nfolders = [\"node_modules\", \"vm\"]\n");
    // The configuration is written only after the loop, as it would have changed the cases there.
    // Of 11 files, the patterns "*.iso", node_modules and vm take two each and the command line
    // takes b.txt, which leaves 4.
    auto out = h.scan({"--exclude", "b.txt", r});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("  files scanned  4\n"), std::string::npos) << out.out;
}

TEST(Exclusions, BadPatternsAndConfigurationFilesAreClearErrors) {
    Home h;
    write_file(h.tmp / "f.txt", "EVIL");
    const std::string shown = "Error: reading configuration " + h.config.native() + "\n";
    // The setup is a function so that it runs inside the loop, after the previous case's
    // configuration has been cleared, and not while the table is built.
    struct Case {
        std::function<void()> make;
        std::vector<std::string> extra;
        std::string err;  // the report's start, or a warning it contains (exit 0)
        int status;
    };
    // The positions point at the offending value: column 9 is where the text stands in place of a
    // list, and column 18 in the folders case is the opening quote of the second pattern. Where
    // the expected text stops early, the rest of the message is left open.
    const Case cases[] = {
        {[] {},
         {"--exclude", "[abc"},
         "Error: exclusion pattern \"[abc\"\n\nCaused by:\n    a \"[\" without its \"]\"\n",
         1},
        {[] {},
         {"--exclude-dir", "x\\"},
         "Error: exclusion pattern \"x\\\"\n\nCaused by:\n    it ends in a backslash\n",
         1},
        {[] {}, {"--exclude", ""}, "Error: exclusion pattern \"\"\n", 1},
        {[&] { write_file(h.config, "[exclusions]\nfiles = [\"*.iso\"\n"); },
         {},
         shown + "\nCaused by:\n    line 2, column 18: ",
         1},
        {[&] { write_file(h.config, "[exclusions]\nfiles = \"*.iso\"\n"); },
         {},
         shown + "\nCaused by:\n    line 2, column 9: exclusions.files must be a list of texts\n",
         1},
        {[&] { write_file(h.config, "[exclusions]\nfolders = [\"ok\", \"[bad\"]\n"); },
         {},
         shown + "\nCaused by:\n    line 2, column 18: exclusion pattern \"[bad\": a \"[\" without "
                 "its \"]\"\n",
         1},
        {[&] {
             // The loop has just removed this folder, and mkfifo does not create missing parents.
             fs::create_directories(h.config.parent_path());
             // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait
             // forever; the run has to report it instead.
             ASSERT_EQ(mkfifo(h.config.c_str(), 0600), 0);
         },
         {},
         shown + "\nCaused by:\n    not a regular file\n",
         1},
        {[&] { fs::create_directories(h.config); }, {}, shown, 1},
        {[&] {
             write_file(h.config, "");
             // Growing an empty file gives it a size of 100 MiB without writing any data, which
             // keeps the case quick.
             fs::resize_file(h.config, 100 << 20);
         },
         {},
         shown + "\nCaused by:\n    larger than 1 MiB\n",
         1},
        {[&] { write_file(h.config, "colour = \"blue\"\n[exclusions]\nfile = []\n"); },
         {},
         "unknown key \"exclusions.file\" ignored",
         0},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Cases leave a file, a FIFO or a directory at the same path, so it is cleared before each
        // one. With the error code passed in, a failure here does not throw.
        fs::remove_all(h.config.parent_path(), ec);
        c.make();
        std::vector<std::string> args = c.extra;
        args.push_back((h.tmp / "f.txt").native());
        // If the program hangs, timeout ends it after 20 seconds with status 124, which no case
        // expects, so the hang shows as a failure.
        const auto r = testing::run_halvorne_under(
            {"timeout", "20"},
            [&] {
                std::vector<std::string> a{"scan"};
                a.insert(a.end(), args.begin(), args.end());
                return a;
            }(),
            h.env);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        // Unknown keys only bring warnings, and the scan goes on. The check for "colour" fits the
        // single case with status 0; another such case would need its own.
        if (c.status == 0) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("unknown key \"colour\" ignored"), std::string::npos) << r.err;
        } else {
            // The report has to be the first thing on standard error, so a log line printed ahead
            // of it would fail the case.
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        }
    }
}

}  // namespace
}  // namespace halvorne
