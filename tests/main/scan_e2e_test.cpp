// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The console program end to end: scan, info and quarantine through the built executable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/process.hpp"
#include "db/cvd_writer.hpp"
#include "support/run_halvorne.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::run_halvorne;
using testing::TempDir;
using testing::write_file;

// Both are digests of the three bytes "abc", the whole content of files/abc.bin. The MD5 goes into
// the hash rule together with the size 3, and the SHA-256 is what the report must print, so that
// sample and these constants change together.
const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A data directory with a crafted database and some sample files.
struct Home : testing::DataHome {
    // Each rule is aimed at one sample. 4b4b4b4b and 4c4c4c4c are "KKKK" and "LLLL", and 0&1 asks
    // for both, which both.txt supplies. The tests below spell out rule counts, byte totals and
    // detection counts, so a new rule or a longer sample means updating those figures too.
    Home()
        : DataHome({{"main.hdb", kMd5Abc + ":3:Test.Hash-1\n"},
                    {"main.ndb", "Test.Pattern-1:0:*:4556494c\n"},  // "EVIL"
                    {"main.ldb", "Test.Logical-1;T;0&1;4b4b4b4b;4c4c4c4c\n"},
                    {"main.cdb", "Test.Name-1:x:.pdf.exe\n"}}) {
        // "ffff" is too short for an MD5, so this line must not become a rule: the tests expect 4
        // rules in all, while info still lists daily.cvd. One bad line must not make the load
        // fail.
        EXPECT_TRUE(write_cvd(home / "signatures/daily.cvd", {{"daily.hdb", "ffff:1:Bad\n"}}));
        write_file(tmp / "files/abc.bin", "abc");
        write_file(tmp / "files/evil.txt", "xxEVILxx");
        write_file(tmp / "files/both.txt", "KKKK LLLL");
        // This sample is hit twice: by name, where the capitals in ".PDF" must still match the
        // rule's ".pdf.exe", and by content through "EVIL". The two-detection cases below rest on
        // it.
        write_file(tmp / "files/Invoice.PDF.exe", "also EVIL");
        write_file(tmp / "files/clean.txt", "nothing");
    }
    std::string file(const char* name) const { return (tmp / "files" / name).native(); }
};

// SHA-256 of a file as the system's sha256sum computes it.
std::string sha_of(const std::string& path) {
    // sha256sum prints 64 hex digits before the file name, hence the cut. If the tool is absent or
    // fails, "?" makes the comparison fail instead of the helper.
    auto r = run_process({"sha256sum", path});
    return r && r->success() ? r->out.substr(0, 64) : "?";
}

// The run-dependent figures (elapsed time, throughput) replaced by placeholders.
std::string normalized(const std::string& out) {
    // For example "Scan complete in 0.03s" becomes "Scan complete in Ts". A line in another form
    // is left as it is, so a change of layout still fails the comparison.
    std::string s =
        std::regex_replace(out, std::regex("Scan complete in [0-9.]+s"), "Scan complete in Ts");
    return std::regex_replace(s, std::regex("throughput     [0-9.]+ MB/s"),
                              "throughput     R MB/s");
}

TEST(ScanCommand, ReportOfSeveralKindsOfDetection) {
    Home h;
    auto r = run_halvorne({"scan", h.file("abc.bin"), h.file("evil.txt"), h.file("both.txt"),
                           h.file("Invoice.PDF.exe"), h.file("clean.txt")},
                          h.env);
    // Finding threats is not a failure: the exit code stays 0 with five detections.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The text is compared whole, so order matters: files come in command line order, and for
    // Invoice.PDF.exe the name rule precedes the pattern. The name detection is only Suspicious
    // and has no sha line. 36 B is 3 + 8 + 9 + 9 + 7, and the five threats are one each from three
    // files and two from the invoice.
    EXPECT_EQ(normalized(r.out),
              "Scanning 5 location(s) with 4 rules...\n"
              "  " +
                  h.file("abc.bin") + "\n  " + h.file("evil.txt") + "\n  " + h.file("both.txt") +
                  "\n  " + h.file("Invoice.PDF.exe") + "\n  " + h.file("clean.txt") +
                  "\n"
                  "\nScan complete in Ts\n"
                  "  files scanned  5\n"
                  "  data scanned   36 B\n"
                  "  throughput     R MB/s\n"
                  "  threats found  5\n\n"
                  "  [Malicious] Test.Hash-1\n      path  " +
                  h.file("abc.bin") +
                  "\n      kind  Hash match\n"
                  "      sha   " +
                  kSha256Abc +
                  "\n"
                  "  [Malicious] Test.Pattern-1\n      path  " +
                  h.file("evil.txt") +
                  "\n      kind  Pattern\n"
                  "      sha   " +
                  sha_of(h.file("evil.txt")) +
                  "\n"
                  "  [Malicious] Test.Logical-1\n      path  " +
                  h.file("both.txt") +
                  "\n      kind  Logical rule\n"
                  "      sha   " +
                  sha_of(h.file("both.txt")) +
                  "\n"
                  "  [Suspicious] Test.Name-1\n      path  " +
                  h.file("Invoice.PDF.exe") +
                  "\n      kind  Name rule\n"
                  "  [Malicious] Test.Pattern-1\n      path  " +
                  h.file("Invoice.PDF.exe") +
                  "\n      kind  Pattern\n"
                  "      sha   " +
                  sha_of(h.file("Invoice.PDF.exe")) + "\n");
}

std::string sql(const fs::path& db, const std::string& q) {
    return testing::sql_rows(db, q);
}

TEST(ScanCommand, CleanScanAndItsHistoryRow) {
    Home h;
    auto r = run_halvorne({"scan", "--quick", h.file("clean.txt")}, h.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(normalized(r.out).ends_with(
        "  files scanned  1\n  data scanned   7 B\n  throughput     R MB/s\n"
        "  threats found  0\n\nNo threats found.\n"))
        << r.out;
    // A location given by hand makes this a "Custom scan" in the history even with --quick. The 7
    // bytes are "nothing".
    EXPECT_EQ(
        sql(h.home / "halvorne.sqlite3",
            "SELECT scan_type, targets, files_scanned, bytes_scanned, threats_found FROM scans"),
        "Custom scan|" + h.file("clean.txt") + "|1|7|0\n");
    // A clean scan leaves its row in scans but none in threats.
    EXPECT_EQ(sql(h.home / "halvorne.sqlite3", "SELECT count(*) FROM threats"), "0\n");
}

TEST(ScanCommand, QuarantineEveryDetectionInReportOrder) {
    Home h;
    auto r = run_halvorne({"scan", "--quarantine", h.file("Invoice.PDF.exe"), h.file("evil.txt")},
                          h.env);
    EXPECT_EQ(r.exit_code, 0);
    // The invoice has two detections. The first moves the file away, so the second finds it gone
    // and reports a failure, and the run must still go on to evil.txt and exit with 0.
    EXPECT_TRUE(r.out.ends_with(
        "\n  quarantined " + h.file("Invoice.PDF.exe") +
        "\n  quarantine failed: file no longer exists: " + h.file("Invoice.PDF.exe") +
        "\n  quarantined " + h.file("evil.txt") + "\n"))
        << r.out;
    EXPECT_FALSE(fs::exists(h.file("evil.txt")));
    // One row per file actually moved: the failed second attempt on the invoice adds none.
    EXPECT_EQ(sql(h.home / "halvorne.sqlite3", "SELECT original_path FROM quarantine ORDER BY id"),
              h.file("Invoice.PDF.exe") + "\n" + h.file("evil.txt") + "\n");
    // Detections are counted here, not files: two for the invoice and one for evil.txt.
    EXPECT_EQ(sql(h.home / "halvorne.sqlite3", "SELECT threats_found FROM scans"), "3\n");
}

TEST(ScanCommand, MissingLocationIsCountedAndNamedOnStandardError) {
    Home h;
    auto r = run_halvorne({"scan", (h.tmp / "typo").native()}, h.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.ends_with("No threats found.\n"));
    EXPECT_NE(
        r.err.find("cannot scan " + (h.tmp / "typo").native() + ": No such file or directory"),
        std::string::npos)
        << r.err;
}

// A scan of a tree that holds the program's own data directory (its compiled signatures hold
// every rule's bytes) reports nothing from it: not under its own name, not through a link, not
// through a bind mount, and not from a copy of the compiled file elsewhere.
TEST(ScanCommand, TheProgramsOwnDataIsNeverADetection) {
    Home h;
    // Running info first builds the compiled signatures, which the copies below need.
    ASSERT_EQ(run_halvorne({"info"}, h.env).exit_code, 0);
    ASSERT_TRUE(fs::exists(h.home / "signatures/compiled-signatures.bin"));
    fs::create_directories(h.tmp / "elsewhere");
    int copies = 0;  // the set's own file and its parts
    for (const auto& e : fs::directory_iterator(h.home / "signatures")) {
        if (!e.path().filename().native().starts_with("compiled-signatures")) continue;
        // The copies are renamed copy0, copy1 and so on, so that they cannot be recognised by file
        // name.
        fs::copy_file(e.path(), h.tmp / "elsewhere" / ("copy" + std::to_string(copies++)));
    }
    EXPECT_GE(copies, 2);
    fs::create_directory_symlink(h.home, h.tmp / "elsewhere/data-link");

    auto whole = run_halvorne({"scan", h.tmp.path().native()}, h.env);
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    // These are the five detections of the sample files alone. A hit through data-link would carry
    // the link's path and slip past the search for the home path below, so this count is what
    // catches it.
    EXPECT_NE(whole.out.find("threats found  5\n"), std::string::npos) << whole.out;
    EXPECT_EQ(whole.out.find(h.home.native()), std::string::npos) << whole.out;
    EXPECT_EQ(whole.out.find("/copy"), std::string::npos) << whole.out;

    // Given as locations, directly or through the link: nothing is read.
    for (const fs::path& location :
         {h.home, h.home / "signatures", h.tmp / "elsewhere/data-link/signatures"}) {
        auto r = run_halvorne({"scan", location.native()}, h.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("files scanned  0\n"), std::string::npos) << location << r.out;
        EXPECT_NE(r.out.find("No threats found."), std::string::npos) << location << r.out;
    }

    // Skipping returns from the test here, after the checks above have run.
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    fs::create_directory(h.tmp / "bound");
    // The private mount namespace keeps the bind mount from reaching the rest of the system, and
    // it goes away with the process. In the shell line $0 is the data directory and $1 the mount
    // point; shift drops $1, leaving the program and its arguments in "$@", and exec makes the
    // program's exit code the one seen here.
    auto bound =
        testing::run_halvorne_under({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                                     h.home.native(), (h.tmp / "bound").native()},
                                    {"scan", (h.tmp / "bound").native()}, h.env);
    if (bound.err.find("unshare") != std::string::npos ||
        bound.err.find("mount") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << bound.err;
    EXPECT_EQ(bound.exit_code, 0) << bound.err;
    EXPECT_NE(bound.out.find("files scanned  0\n"), std::string::npos) << bound.out;
}

// Whatever sits at the compiled form's name, a start neither hangs nor reads without end: a FIFO
// or a file grown with holes to a terabyte is passed over and replaced by a whole file.
TEST(InfoCommand, AFifoOrAGiantAtTheCompiledFormsNameIsReplaced) {
    for (const char* what : {"fifo", "giant"}) {
        Home h;
        const fs::path compiled = h.home / "signatures/compiled-signatures.bin";
        if (std::string(what) == "fifo") {
            // Opening a FIFO to read blocks until a writer comes, which is the hang being tested.
            // The home is fresh, so nothing holds this name yet.
            ASSERT_EQ(mkfifo(compiled.c_str(), 0600), 0);
        } else {
            // The giant starts as a real compiled file, so its beginning is genuine and just the
            // length is wrong. The added part is a hole that reads as zeros and takes hardly any
            // disk space.
            ASSERT_EQ(run_halvorne({"info"}, h.env).exit_code, 0);
            fs::resize_file(compiled, uint64_t{1} << 40);
        }
        // timeout ends a hung run after 30 seconds and exits with a code other than 0, so a hang
        // fails the next check instead of stalling the suite.
        auto r = testing::run_halvorne_under({"timeout", "30"}, {"info"}, h.env);
        EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
        EXPECT_TRUE(fs::is_regular_file(compiled)) << what;
        // The giant is a regular file as well, so the size is what proves it was replaced.
        EXPECT_LT(fs::file_size(compiled), uint64_t{1} << 30) << what;
    }
}

TEST(InfoCommand, CraftedDatabaseAndALockedRecordStore) {
    Home h;
    // info never opens the record store: a directory in its place does not matter.
    fs::create_directories(h.home / "halvorne.sqlite3");
    auto r = run_halvorne({"info"}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        std::regex_replace(r.out, std::regex("load time      [0-9.]+s"), "load time      Ts"),
        "Halvorne signature database\n"
        "  location       " +
            (h.home / "signatures").native() +
            "\n"
            "  databases      daily.cvd, main.cvd\n"
            "  total rules    4\n"
            "  hash rules     1\n"
            "  section rules  0\n"
            "  pattern rules  1\n"
            "  logical rules  1\n"
            "  name rules     1\n"
            "  load time      Ts\n"
            "  archives       zip, 7z, rar, tar, cpio, iso, cab, ar; gz, bz2, xz, lzma, zst\n");
    // scan does open it, and fails before printing anything.
    r = run_halvorne({"scan", h.file("clean.txt")}, h.env);
    // The directory made above still sits at the database's name, and SQLite cannot open a
    // directory.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Error: opening database " + (h.home / "halvorne.sqlite3").native()),
              std::string::npos);
}

TEST(ScanCommand, EmptySignatureDirectoryOfflineEndsWithTheDownloadError) {
    TempDir tmp;
    // With no signatures in the new home, info has to download them first. The only mirror is a
    // loopback port where normally nothing listens, so the attempt fails quickly and without a
    // network.
    auto r = run_halvorne(
        {"info"}, {{"HALVORNE_HOME", tmp / "home"}, {"HALVORNE_MIRRORS", "http://127.0.0.1:9"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with("Updating signature databases in " +
                                  (tmp / "home/signatures").native() + "\n"));
    // Only the end is compared, which leaves room for other messages before the final error.
    EXPECT_TRUE(r.err.ends_with("Error: one or more databases could not be updated\n")) << r.err;
}

}  // namespace
}  // namespace halvorne
