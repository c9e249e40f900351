// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Archives through the executable: the report's member line, the switch, warnings, and the
// quarantine of the file on disk.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "engine/digest.hpp"
#include "support/archives.hpp"
#include "support/run_halvorne.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::make_archive;
using testing::run_halvorne;
using testing::write_file;

struct Home : testing::DataHome {
    // Two signatures: a hash of the first 68 bytes of the test text, computed here, and a pattern
    // in hex for the bytes "EVIL". The size field of the hash line has to agree with the number of
    // bytes hashed.
    Home()
        : DataHome(std::vector<CvdMember>{
              {"main.hdb",
               hex_lower(md5_of(
                   {reinterpret_cast<const uint8_t*>(testing::test_file_text().data()), 68})) +
                   ":68:Test.File-1\n"},
              {"main.ndb", "Test.Pattern-1:0:*:4556494c\n"}}) {}
};

TEST(ArchiveScan, TheReportNamesTheMemberAndQuarantineTakesTheArchive) {
    Home h;
    const fs::path zip = h.tmp / "files/invoice.zip";
    // Three layers: a zip holding a gzip-compressed tar holding the test file. The line break in
    // the innermost name is there to test how the report prints it.
    const std::string inner =
        make_archive({"ustar", {"gzip"}}, {{"inv\n.exe", testing::test_file_text()}});
    write_file(zip, make_archive({"zip"}, {{"docs/inv.tar.gz", inner}}));
    write_file(h.tmp / "files/plain.txt", "EVIL");

    auto r = run_halvorne({"scan", (h.tmp / "files").native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Member names are joined with "//" from the outside in, and the line break is printed as a
    // backslash and an "n", so the member stays on one line.
    EXPECT_NE(r.out.find("  [Malicious] Test.File-1\n      path  " + zip.native() +
                         "\n      member  docs/inv.tar.gz//inv\\n.exe\n      kind  Hash match\n"),
              std::string::npos)
        << r.out;
    // A file that is not an archive: its block as it always was.
    EXPECT_NE(r.out.find("      path  " + (h.tmp / "files/plain.txt").native() +
                         "\n      kind  Pattern\n"),
              std::string::npos)
        << r.out;

    // The same zip without looking inside: its own bytes match neither signature.
    auto off = run_halvorne({"scan", "--no-archives", zip.native()}, h.env);
    EXPECT_NE(off.out.find("No threats found."), std::string::npos) << off.out;

    // Comes last because it takes the zip off the disk.
    auto q = run_halvorne({"scan", "--quarantine", zip.native()}, h.env);
    EXPECT_EQ(q.exit_code, 0) << q.err;
    EXPECT_NE(q.out.find("  quarantined " + zip.native() + "\n"), std::string::npos) << q.out;
    EXPECT_FALSE(fs::exists(zip));
}

TEST(ArchiveScan, WhatCouldNotBeSeenIsAWarning) {
    Home h;
    const fs::path secret = h.tmp / "secret.zip";
    // The member would match the pattern if it could be read. As it is encrypted, the run still
    // exits with 0 and names it on the error output.
    write_file(secret,
               make_archive({"zip", {}, {"zip:encryption=zipcrypt"}, "pw"}, {{"s.txt", "EVIL"}}));
    auto r = run_halvorne({"scan", secret.native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(secret.native() + ": encrypted member not scanned: s.txt"),
              std::string::npos)
        << r.err;
}

// The archive limits from the configuration file: a shallower nesting, and values out of range
// refused with their place.
TEST(ArchiveScan, LimitsAreSettings) {
    Home h;
    const fs::path outer = h.tmp / "outer.zip";
    // Both "e" and top.txt carry the pattern, one level apart, so the depth limit decides which of
    // them is reported.
    write_file(outer, make_archive({"zip"}, {{"inner.zip", make_archive({"zip"}, {{"e", "EVIL"}})},
                                             {"top.txt", "EVIL"}}));
    // Depth 1 covers the members of outer.zip but not those of inner.zip. The unknown key brings a
    // warning and does not stop the scan.
    write_file(h.config, "[archives]\nmax_depth = 1\nmax_ratio = 50\nspeed = 3\n");
    auto r = run_halvorne({"scan", outer.native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("      member  top.txt\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("inner.zip//e"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(outer.native() + ": archive not fully scanned: nested more than 1 deep"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("unknown key \"archives.speed\" ignored"), std::string::npos) << r.err;

    // Below the smallest allowed value, so the run fails instead of falling back to a default.
    // Column 13 is the value itself: nine characters of key, a space, the equals sign and another
    // space come before it.
    write_file(h.config, "[archives]\nmax_depth = 0\n");
    r = run_halvorne({"scan", outer.native()}, h.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(
        r.err.find("line 2, column 13: archives.max_depth must be a whole number from 1 to 64"),
        std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace halvorne
