// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "main/report.hpp"

namespace halvorne {
namespace {

TEST(HumanSize, UnitsAndRounding) {
    // Units step by 1024 and the unit is picked before rounding, so 1048575 bytes stay in KB
    // although 1023.999 prints as 1024.0. 1280 bytes are exactly 1.25 KB, and the tie goes to the
    // even digit, 1.2. TB is the last unit, so larger values just grow: 3 << 50 bytes are 3072 TB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5ull << 30, "5.0 GB"},
        {3ull << 50, "3072.0 TB"},
        {UINT64_MAX, "16777216.0 TB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(human_size(bytes), text) << bytes;
}

TEST(ScanReport, EmptyScanAndDetectionBlocks) {
    // The byte 0xFF never occurs in valid UTF-8, so it is printed as U+FFFD, whose UTF-8 form is
    // EF BF BD.
    EXPECT_EQ(scan_header({"/a", "/b\xFF"}, 42),
              "Scanning 2 location(s) with 42 rules...\n  /a\n  /b\xEF\xBF\xBD\n");
    EXPECT_EQ(scan_summary(0.01, 0, 0, {}),
              "\nScan complete in 0.01s\n  files scanned  0\n  data scanned   0 B\n"
              "  throughput     0.0 MB/s\n  threats found  0\n\nNo threats found.\n");
    // With zero elapsed time there is no rate to compute; the line must read 0.0 rather than show
    // the infinity that 1 MB divided by 0 s would give.
    EXPECT_NE(scan_summary(0.0, 1, 1048576, {}).find("  throughput     0.0 MB/s\n"),
              std::string::npos);
    // The two entries differ in what they fill in: the empty hash of the first must drop its sha
    // line, and its trailing "exe" gets no line of its own.
    const std::vector<Detection> ds = {
        {"/x/name.exe", "Rule.Name", DetectionKind::NameRule, Severity::Suspicious, "", 0,
         std::nullopt, "exe"},
        {"/x/h", "Rule.Hash", DetectionKind::HashMatch, Severity::Malicious, std::string(64, 'a'),
         9, std::nullopt, std::nullopt},
    };
    // 2097152 bytes in 2 s make 1.0 MB/s, so the rate uses the same 1048576-byte MB as the sizes.
    // Blocks follow each other without a blank line.
    EXPECT_EQ(scan_summary(2.0, 2, 2097152, ds),
              "\nScan complete in 2.00s\n  files scanned  2\n  data scanned   2.0 MB\n"
              "  throughput     1.0 MB/s\n  threats found  2\n\n"
              "  [Suspicious] Rule.Name\n      path  /x/name.exe\n      kind  Name rule\n"
              "  [Malicious] Rule.Hash\n      path  /x/h\n      kind  Hash match\n      sha   " +
                  std::string(64, 'a') + "\n");
}

// Thousands of detections (written in pieces side by side) come out whole and in order.
TEST(ScanReport, ManyDetectionsKeepTheirOrder) {
    std::vector<Detection> ds;
    std::string expected;
    for (int i = 0; i < 2500; ++i) {
        ds.push_back({"/x/f" + std::to_string(i), "Rule-" + std::to_string(i),
                      DetectionKind::Pattern, Severity::Malicious, "", 1, std::nullopt,
                      std::nullopt});
        // Every seventh detection, starting with 0, sits inside nested archives; its members are
        // joined with "//" on a line between path and kind. Blocks of unequal length make a
        // misplaced piece show up.
        if (i % 7 == 0) ds.back().members = {"a.zip", "b.txt"};
        expected += "  [Malicious] Rule-" + std::to_string(i) + "\n      path  /x/f" +
                    std::to_string(i) + "\n" + (i % 7 == 0 ? "      member  a.zip//b.txt\n" : "") +
                    "      kind  Pattern\n";
    }
    const std::string report = scan_summary(1.0, 2500, 0, ds);
    // Must stop the test here: with a shorter report the unsigned subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(report.size(), expected.size());
    // Only the tail is compared, which skips the totals and also proves that nothing follows the
    // last block.
    EXPECT_EQ(report.substr(report.size() - expected.size()), expected);
}

TEST(ScanReport, QuarantineLinesShowThePathAsGivenAndTheTopMessageOnly) {
    const Detection d{.path = "x/h"};
    QuarantineEntry e;
    e.original_path = "/home/u/x/h";
    EXPECT_EQ(quarantine_line(d, e), "  quarantined x/h\n");
    // The nested cause, "No space left", is left out; only the outer message reaches the line.
    EXPECT_EQ(
        quarantine_line(d, unexpected(Error{"writing quarantine blob /q/b", {"No space left"}})),
        "  quarantine failed: writing quarantine blob /q/b\n");
}

TEST(QuarantineReport, OneBlockPerEntryOrAPlainSentence) {
    EXPECT_EQ(quarantine_list_report({}), "Quarantine is empty.\n");
    // 1700000059 is 22:14:19 UTC, and the seconds are cut, not rounded. A report in local time
    // would fail on a machine outside UTC.
    QuarantineEntry a{.id = 7,
                      .original_path = "/home/u/a.exe",
                      .virus_name = "Win.Trojan.A-1",
                      .quarantined_at = WallTime(std::chrono::seconds(1700000059)),
                      .size = 1536,
                      .severity = Severity::Malicious};
    QuarantineEntry b{.id = 3,
                      .original_path = "/home/u/b.pdf.exe",
                      .virus_name = "Name.B-1",
                      .quarantined_at = WallTime(std::chrono::seconds(60)),
                      .size = 12,
                      .severity = Severity::Suspicious};
    // Entries keep the order they are passed in, 7 before 3, with a blank line between them but
    // none after the last.
    EXPECT_EQ(quarantine_list_report({a, b}),
              "7  Win.Trojan.A-1\n"
              "      path      /home/u/a.exe\n"
              "      severity  Malicious\n"
              "      size      1.5 KB\n"
              "      time      2023-11-14 22:14\n"
              "\n"
              "3  Name.B-1\n"
              "      path      /home/u/b.pdf.exe\n"
              "      severity  Suspicious\n"
              "      size      12 B\n"
              "      time      1970-01-01 00:01\n");
}

// A name with a line break or a terminal control must not add or forge a line of a report.
TEST(Reports, HostileNamesStayOnTheirLine) {
    EXPECT_EQ(scan_header({"/t/a\n  /etc/passwd"}, 1),
              "Scanning 1 location(s) with 1 rules...\n  /t/a\\n  /etc/passwd\n");
    // Unescaped, the path would add a line identical to a genuine kind line, and the escape
    // sequence after it would erase the terminal line.
    const Detection d{.path = "/t/x\n      kind  Hash match\x1b[2K",
                      .virus_name = "Rule\r",
                      .kind = DetectionKind::Pattern,
                      .severity = Severity::Malicious};
    const std::string report = scan_summary(1.0, 1, 0, {d});
    // Starts at the first detection block, since no line of the totals contains two spaces
    // followed by a bracket.
    EXPECT_EQ(report.substr(report.find("  [")),
              "  [Malicious] Rule\\r\n"
              "      path  /t/x\\n      kind  Hash match\\x1b[2K\n"
              "      kind  Pattern\n");
    EXPECT_EQ(quarantine_line(d, QuarantineEntry{}),
              "  quarantined /t/x\\n      kind  Hash match\\x1b[2K\n");
    // Error messages can carry a path too, so they need the same escaping as the path itself.
    EXPECT_EQ(
        quarantine_line(d, unexpected(Error{"file no longer exists: /t/x\n  quarantined /y", {}})),
        "  quarantine failed: file no longer exists: /t/x\\n  quarantined /y\n");
    // This path imitates the end of one entry, the blank line and the start of another; escaped,
    // it all stays on one path line.
    QuarantineEntry e{.id = 4,
                      .original_path = "/t/a\n\n9  Forged.Entry\n      path      /t/b",
                      .virus_name = "Win.A\t-1",
                      .quarantined_at = WallTime(std::chrono::seconds(60)),
                      .size = 1,
                      .severity = Severity::Informational};
    EXPECT_EQ(quarantine_list_report({e}),
              "4  Win.A\\t-1\n"
              "      path      /t/a\\n\\n9  Forged.Entry\\n      path      /t/b\n"
              "      severity  Info\n"
              "      size      1 B\n"
              "      time      1970-01-01 00:01\n");
}

TEST(InfoReport, FixedLinesAndTheArchiveFormats) {
    SignatureSet set;
    set.database_names = {"daily.cvd", "main.cvd"};
    // The total comes first, 21 = 1 + 2 + 4 + 6 + 8; the counts all differ, so two swapped lines
    // would be noticed.
    set.counts = {21, 1, 2, 4, 6, 8};
    // The nearest double to 1.005 lies slightly below it, hence 1.00s and not 1.01s.
    set.load_seconds = 1.005;
    EXPECT_EQ(info_report("/d/signatures", set),
              "Halvorne signature database\n"
              "  location       /d/signatures\n"
              "  databases      daily.cvd, main.cvd\n"
              "  total rules    21\n"
              "  hash rules     1\n"
              "  section rules  2\n"
              "  pattern rules  4\n"
              "  logical rules  6\n"
              "  name rules     8\n"
              "  load time      1.00s\n"
              "  archives       zip, 7z, rar, tar, cpio, iso, cab, ar; gz, bz2, xz, lzma, zst\n");
}

}  // namespace
}  // namespace halvorne
