// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <random>

#include <csignal>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/grammar.hpp"
#include "engine/digest.hpp"
#include "engine/inspect.hpp"
#include "engine/matchers.hpp"
#include "engine/patterns.hpp"
#include "engine/pe.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// These digests are written out rather than computed, so the tests that use them do not rest on
// the code they check.
const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
const std::string kMd5MessageDigest = "f96b697d7cb7938d525a2f31aaf161d0";  // "message digest"

// The span does not own the bytes: the string must outlive it. A temporary passed in lasts until
// the end of the full expression, which is enough for a direct call.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A set built from signature lines, with its matchers, as a load would leave it.
SignatureSet set_of(
    std::initializer_list<std::pair<void (*)(std::string_view, SignatureTables&), std::string>>
        lines) {
    // Each line comes with the parser for its kind, so one list can mix hash, section, body,
    // logical and name rules. The parsers fill the set in the order given, and that order decides
    // which rule is reported where several could be.
    SignatureSet set;
    for (const auto& [parse, line] : lines)
        parse(line, set);
    // Sorting, indexing and building follow the last parsed line: the index stores positions in
    // the rule list, and the matchers are built from the finished set.
    set.whole_file.sort();
    set.sections.sort();
    for (uint32_t i = 0; i < set.patterns.rules.size(); ++i)
        if (!set.patterns.rules[i].has_mask() && set.patterns.rules[i].bytes_len >= 4)
            set.literal_index.push_back(i);
    set.matchers = std::move(*build_pattern_matchers(set));
    return set;
}

// A PE image: MZ, e_lfanew 64, one section of the 14 bytes "message digest" at offset 200.
std::string pe_image() {
    // The PE signature is at 64 and the file header follows it to 88. The optional header size at
    // 84 stays 0, so the section table starts at 88 and its one 40-byte entry ends at 128. The
    // section data fills 200 to 213, inside the 220 bytes.
    std::string c(220, '\0');
    c[0] = 'M', c[1] = 'Z', c[60] = 64;
    // The length is given because a plain literal would end at the first NUL and copy two bytes
    // instead of four.
    c.replace(64, 4, std::string("PE\0\0", 4));
    c[70] = 1;                            // one section
    c[88 + 16] = 14;                      // SizeOfRawData
    c[88 + 20] = static_cast<char>(200);  // PointerToRawData
    c.replace(200, 14, "message digest");
    return c;
}

// Renders detections in the order reported, as "Kind:name@offset " with the offset left out where
// there is none. The space after each item is part of the text, so expected strings end in one.
std::string kinds(const std::vector<Detection>& ds) {
    std::string s;
    for (const auto& d : ds) {
        s += std::string(stored_name(d.kind)) + ":" + d.virus_name;
        if (d.offset) s += "@" + std::to_string(*d.offset);
        s += " ";
    }
    return s;
}

// Other tests compute their expected digests with md5_of and sha256_of; here both are held to
// literal values, the empty input included.
TEST(Digests, KnownVectors) {
    EXPECT_EQ(hex_lower(md5_of(bytes_of("abc"))), kMd5Abc);
    EXPECT_EQ(hex_lower(sha256_of(bytes_of("abc"))), kSha256Abc);
    EXPECT_EQ(hex_lower(md5_of({})), kMd5Empty);
    EXPECT_EQ(hex_lower(sha256_of({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Inspect, WholeFileHashEndsTheInspection) {
    TempDir tmp;
    write_file(tmp / "a.bin", "abc");
    // The content is 61 62 63, so the wildcard pattern and both logical subsignatures would match
    // as well. One detection in the result shows that the hash match stopped the later stages.
    const auto set = set_of({{parse_hash_line, kMd5Abc + ":3:Abc.Hash"},
                             {parse_body_line, "Abc.Pattern:0:*:61??63"},
                             {parse_logical_line, "L;T;0&1;61;62"}});
    ScanProgress progress;
    const auto found = inspect_file(tmp / "a.bin", default_scan_options(), set, progress);
    ASSERT_EQ(found.size(), 1u);
    // The rule is an MD5 one, yet the detection carries the SHA-256 of the file. Offset and detail
    // stay unset because a whole-file match has neither.
    const Detection expected{tmp / "a.bin",       "Abc.Hash",  DetectionKind::HashMatch,
                             Severity::Malicious, kSha256Abc,  3,
                             std::nullopt,        std::nullopt};
    EXPECT_EQ(found[0], expected);
    EXPECT_EQ(progress.files_scanned, 1u);
    EXPECT_EQ(progress.bytes_scanned, 3u);
    EXPECT_EQ(progress.errors, 0u);
}

TEST(Inspect, HashLookupOrderAndSizes) {
    TempDir tmp;
    write_file(tmp / "a.bin", "abc");
    write_file(tmp / "empty", "");
    // An empty name means that nothing may be found. A right digest with a wrong size does not
    // count: the file has 3 bytes and the first rule says 4. A "*" accepts any size, and an empty
    // file can match a rule of size 0.
    const struct {
        std::string line, file, name;
    } cases[] = {
        {kMd5Abc + ":4:WrongSize", "a.bin", ""},    {kMd5Abc + ":*:AnySize", "a.bin", "AnySize"},
        {kSha256Abc + ":3:Sha", "a.bin", "Sha"},    {kSha256Abc + ":*:ShaAny", "a.bin", "ShaAny"},
        {kMd5Empty + ":0:Empty", "empty", "Empty"},
    };
    for (const auto& c : cases) {
        // The set holds just the rule of this case, so no other rule can supply the name.
        const auto set = set_of({{parse_hash_line, c.line}});
        ScanProgress progress;
        const auto found = inspect_file(tmp / c.file, default_scan_options(), set, progress);
        EXPECT_EQ(found.empty() ? "" : found[0].virus_name, c.name) << c.line;
    }
}

TEST(Inspect, SectionThenPatternsInStageOrder) {
    TempDir tmp;
    write_file(tmp / "pe.exe", pe_image());
    // All three pattern texts occur in the image, but Elf asks for another file type and is
    // dropped. Pe is listed after Msg and still comes first in the result, as its match at 64 lies
    // before the one at 200. Unlike a file hash, the section hash does not end the inspection.
    const auto set = set_of({{parse_section_line, "14:" + kMd5MessageDigest + ":Sec"},
                             {parse_body_line, "Msg:0:*:6d657373616765"},
                             {parse_body_line, "Pe:CL_TYPE_PE:*:50450000"},
                             {parse_body_line, "Elf:CL_TYPE_ELF:*:64696765"}});
    ScanProgress progress;
    auto found = inspect_file(tmp / "pe.exe", default_scan_options(), set, progress);
    EXPECT_EQ(kinds(found), "SectionHash:Sec@200 Pattern:Pe@64 Pattern:Msg@200 ");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].sha256, hex_lower(sha256_of(bytes_of(pe_image()))));
    // The detail of a pattern match is the matched pattern in hex; a section match carries no
    // detail.
    EXPECT_EQ(found[1].detail, "50450000");
    EXPECT_FALSE(found[0].detail);

    // Without file hashes the same three detections remain, but the SHA-256 text is left empty.
    auto options = default_scan_options();
    options.file_hashes = false;
    found = inspect_file(tmp / "pe.exe", options, set, progress);
    ASSERT_EQ(found.size(), 3u);
    for (const auto& d : found)
        EXPECT_EQ(d.sha256, "");
    // With the other stages switched off too, no rule in the set may report anything.
    options.section_hashes = options.byte_patterns = options.logical_rules = options.name_rules =
        false;
    EXPECT_TRUE(inspect_file(tmp / "pe.exe", options, set, progress).empty());
}

TEST(PeSections, EveryBoundIsChecked) {
    const std::string good = pe_image();
    ASSERT_EQ(pe_sections(bytes_of(good)).size(), 1u);
    // The table ends at 88 + 40 = 128. Content cut right there still lists its section although
    // the data at 200 is gone, so pe_sections answers for the table and leaves the data range to
    // its caller. One byte less and the entry is incomplete.
    const auto table_end = 88 + 40;
    EXPECT_EQ(pe_sections(bytes_of(good.substr(0, table_end))).size(), 1u);
    EXPECT_TRUE(pe_sections(bytes_of(good.substr(0, table_end - 1))).empty());
    // Changes one byte of a copy, so that each check below fails for one reason, and tells whether
    // the section list came back empty.
    auto broken = [&](size_t at, char value) {
        std::string c = good;
        c[at] = value;
        return pe_sections(bytes_of(c)).empty();
    };
    EXPECT_TRUE(broken(1, 'X'));      // not MZ
    EXPECT_TRUE(broken(66, 'X'));     // not PE\0\0
    EXPECT_TRUE(broken(70, 0));       // no sections
    // Byte 63 is the top byte of the little-endian e_lfanew, so the offset becomes 0x7f000040.
    EXPECT_TRUE(broken(63, '\x7f'));  // e_lfanew far beyond the content
    EXPECT_TRUE(broken(84, '\x40'));  // optional header pushes the table past the end
    // The DOS header takes 64 bytes with e_lfanew in the last four; with 63 that field cannot be
    // read whole.
    EXPECT_TRUE(pe_sections(bytes_of(good.substr(0, 63))).empty());
    std::string zero_size = good;
    zero_size[88 + 16] = 0;
    EXPECT_TRUE(pe_sections(bytes_of(zero_size)).empty());  // size 0 sections are dropped
}

TEST(Inspect, SectionBeyondTheContentIsSkipped) {
    TempDir tmp;
    std::string c = pe_image();
    // The data would run from 200 to 230 while the content ends at 220. Hashing it unchecked would
    // read ten bytes that are not there.
    c[88 + 16] = 30;  // runs past the end
    write_file(tmp / "pe.exe", c);
    const auto set = set_of({{parse_section_line, "0:" + kMd5MessageDigest + ":Sec"}});
    ScanProgress progress;
    EXPECT_TRUE(inspect_file(tmp / "pe.exe", default_scan_options(), set, progress).empty());
}

TEST(Inspect, NameRulesMatchTheLowerCasedLastComponent) {
    TempDir tmp;
    write_file(tmp / "Invoice.PDF.exe", "abc");
    // Both "pdf.exe" and "invoice" occur in the lower-cased name. Only the earlier rule is
    // reported, so a file gets one name detection at most and rule order matters.
    const auto set = set_of({{parse_filename_line, "Other:x:nothing"},
                             {parse_filename_line, "Name.Rule:x:pdf.exe"},
                             {parse_filename_line, "Later:x:invoice"}});
    ScanProgress progress;
    const auto found = inspect_file(tmp / "Invoice.PDF.exe", default_scan_options(), set, progress);
    ASSERT_EQ(found.size(), 1u);
    // A name match reads nothing from the content: the digest is empty and the size is 0 although
    // the file has 3 bytes. Its severity is Suspicious, where a hash match is Malicious, and the
    // detail is the rule's text.
    const Detection expected{tmp / "Invoice.PDF.exe",
                             "Name.Rule",
                             DetectionKind::NameRule,
                             Severity::Suspicious,
                             "",
                             0,
                             std::nullopt,
                             "pdf.exe"};
    EXPECT_EQ(found[0], expected);
    // Lower-casing goes beyond ASCII, a trailing slash or "." is passed over, and a path ending in
    // ".." has no name at all. An invalid byte becomes U+FFFD, so the result is valid UTF-8.
    EXPECT_EQ(name_for_rules("/a/B\xC3\x89.TXT/"), "b\xC3\xA9.txt");
    EXPECT_EQ(name_for_rules("/a/b/."), "b");
    EXPECT_EQ(name_for_rules("/a/.."), "");
    EXPECT_EQ(name_for_rules("/"), "");
    EXPECT_EQ(name_for_rules("."), "");
    EXPECT_EQ(name_for_rules("x\xFF"), "x\xEF\xBF\xBD");
}

TEST(Inspect, CountersForWhatIsNotARegularFile) {
    TempDir tmp;
    write_file(tmp / "ten", "0123456789");
    write_file(tmp / "eleven", "0123456789A");
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "ten", tmp / "link");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    // A blocking open of a FIFO for reading waits for a writer, and there is none here. Were the
    // file type not checked without such an open, this case would hang instead of failing.
    mkfifo((tmp / "fifo").c_str(), 0600);
    // Of the paths below, only /proc/self/mem has "mem" in its name, which accounts for the single
    // detection expected there.
    const auto set = set_of({{parse_filename_line, "Mem:x:mem"}});
    auto options = default_scan_options();
    // The limit lies between the two files: 10 bytes pass, 11 do not.
    options.max_file_size = 10;
    const std::string t = tmp.path().native();
    const struct {
        fs::path path;
        uint64_t files, bytes, errors;
        size_t detections;
        std::string skipped;  // the warning, or empty
    } cases[] = {
        {tmp / "ten", 1, 10, 0, 0, ""},  // exactly the limit is inspected
        {tmp / "eleven", 0, 0, 1, 0, "skipped " + t + "/eleven: larger than 10 bytes"},
        {tmp / "link", 1, 10, 0, 0, ""},  // a link is inspected as its target
        // Put where a file was after the walk.
        {tmp / "dir", 0, 0, 1, 0, "skipped " + t + "/dir: not a regular file"},
        {tmp / "fifo", 0, 0, 1, 0, "skipped " + t + "/fifo: not a regular file"},
        {tmp / "missing", 0, 0, 1, 0, "skipped " + t + "/missing: it vanished before it was read"},
        {tmp / "dangling", 0, 0, 1, 0,
         "skipped " + t + "/dangling: it vanished before it was read"},
        // A read error keeps the name detection, but the file is not counted as scanned.
        {"/proc/self/mem", 0, 0, 1, 1,
         "cannot read /proc/self/mem: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        // The counters add up over calls, so each case starts with its own.
        ScanProgress progress;
        std::vector<SkippedItem> skipped;
        const auto found = inspect_file(c.path, options, set, progress, &skipped);
        EXPECT_EQ(progress.files_scanned, c.files) << c.path;
        EXPECT_EQ(progress.bytes_scanned, c.bytes) << c.path;
        EXPECT_EQ(progress.errors, c.errors) << c.path;
        EXPECT_EQ(found.size(), c.detections) << c.path;
        // A path gives one warning at most, and the text is compared whole, reason included.
        ASSERT_LE(skipped.size(), 1u);
        EXPECT_EQ(skipped.empty() ? "" : skipped_text(skipped[0]), c.skipped) << c.path;
    }
}

// A file whose content outgrows its status size while it is read: /proc/PID/environ reports
// size 0. It is read to the end, but never past the size limit, so a file that keeps growing
// cannot hold a worker or its memory.
TEST(Inspect, ContentBeyondTheStatusSizeIsReadUpToTheLimit) {
    // EVIL starts at 5 + 6000 = 6005 and the marker is 6009 bytes long. The kernel shows the
    // variable with its closing NUL, so 6010 bytes are read.
    std::string marker = "MARK=" + std::string(6000, 'a') + "EVIL";
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* envp[] = {marker.data(), nullptr};
    pid_t pid = 0;
    // The marker is the child's whole environment, so it starts at offset 0 of the environ file
    // and the offsets below are exact.
    ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
    const fs::path environ = "/proc/" + std::to_string(pid) + "/environ";
    // Waits at most 200 times 10 ms, about two seconds, so a child that fails to start cannot
    // stall the test.
    for (int i = 0; i < 200 && testing::read_file(environ).size() < marker.size(); ++i)
        usleep(10000);  // the child's environment shows once it has started
    const auto set = set_of({{parse_body_line, "Evil:0:*:4556494c"}});
    auto options = default_scan_options();
    // The reported size is 0, so the file is not refused as too large under any of these limits.
    // It is read up to the limit and counted as scanned without an error: at 4096 bytes the
    // pattern at 6005 is out of reach, and at 0 nothing is read.
    const struct {
        uint64_t limit;
        std::string found;
        uint64_t bytes;  // what was read
    } cases[] = {{1 << 20, "Pattern:Evil@6005 ", marker.size() + 1}, {4096, "", 4096}, {0, "", 0}};
    for (const auto& c : cases) {
        options.max_file_size = c.limit;
        ScanProgress progress;
        EXPECT_EQ(kinds(inspect_file(environ, options, set, progress)), c.found) << c.limit;
        EXPECT_EQ(progress.files_scanned, 1u);
        EXPECT_EQ(progress.bytes_scanned, c.bytes);
        EXPECT_EQ(progress.errors, 0u);
    }
    // The child would sleep for 30 seconds; it is killed, then waited for so that no zombie stays
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Digests are computed only where a rule can match, and the SHA-256 text only when a
// detection carries it: on generated sets and files, the results must be exactly those of the
// same set plus any-size rules that never match, which makes every digest of every file
// (and of the image's section) one that could match, so all of them are computed.
TEST(Inspect, SkippedDigestsChangeNoResult) {
    TempDir tmp;
    // A fixed seed makes a failing round come back with the same files and rules.
    std::mt19937 rng(20261213);
    const std::string pe = pe_image();
    for (int round = 0; round < 300; ++round) {
        // A few files: plain text of random sizes, some with a pattern, and the PE image.
        std::vector<std::string> files;
        for (int i = 0; i < 6; ++i) {
            // Lengths run from 0 to 39 over three letters, so empty and very short files occur
            // too. About one in three then gets the pattern.
            std::string c(rng() % 40, 'a');
            for (char& ch : c)
                ch = static_cast<char>('a' + rng() % 3);
            if (rng() % 3 == 0) c += "EVIL";
            files.push_back(c);
        }
        files.push_back(pe);
        // Rules: digests of some of the files, sized (right or wrong size) or of any size,
        // MD5 or SHA-256, whole-file or section; a pattern; sometimes none of a family.
        std::vector<std::pair<void (*)(std::string_view, SignatureTables&), std::string>> lines;
        for (size_t i = 0; i < files.size(); ++i) {
            const auto b = bytes_of(files[i]);
            // Of the six picks, 0 to 3 give the right size, 4 gives "*" and 5 gives one byte too
            // many: for a 20-byte file "20", "*" and "21".
            const int pick = static_cast<int>(rng() % 6);
            const std::string size =
                pick == 4 ? "*" : std::to_string(files[i].size() + (pick == 5));
            if (rng() % 2)
                lines.push_back({parse_hash_line,
                                 hex_lower(md5_of(b)) + ":" + size + ":M" + std::to_string(i)});
            else
                lines.push_back({parse_hash_line,
                                 hex_lower(sha256_of(b)) + ":" + size + ":S" + std::to_string(i)});
        }
        if (rng() % 2) lines.push_back({parse_section_line, "14:" + kMd5MessageDigest + ":Sec"});
        // This is the digest of a 3-byte text under size 7, so it matches no file, but a 7-byte
        // file still needs its MD5 taken to find that out.
        if (rng() % 2) lines.push_back({parse_hash_line, kMd5Abc + ":7:Other"});
        lines.push_back({parse_body_line, "Evil:0:*:4556494c"});
        lines.push_back({parse_filename_line, "Name:x:.txt"});
        // Both sets get the same lines in the same order, because order decides which rule is
        // reported. The extra rules go into plain afterwards, behind the shared ones.
        SignatureSet fast, plain;
        for (const auto& [parse, line] : lines) {
            parse(line, fast);
            parse(line, plain);
        }
        parse_hash_line(std::string(32, '0') + ":*:NeverMd5", plain);
        parse_hash_line(std::string(64, '0') + ":*:NeverSha", plain);
        // Section rules always have a size: the one of the image's only section.
        parse_section_line("14:" + std::string(32, '0') + ":NeverSecMd5", plain);
        parse_section_line("14:" + std::string(64, '0') + ":NeverSecSha", plain);
        // The same steps as in set_of, which cannot be used here because it takes an initializer
        // list and these lines are made at run time.
        for (SignatureSet* s : {&fast, &plain}) {
            s->whole_file.sort();
            s->sections.sort();
            for (uint32_t i = 0; i < s->patterns.rules.size(); ++i)
                if (!s->patterns.rules[i].has_mask() && s->patterns.rules[i].bytes_len >= 4)
                    s->literal_index.push_back(i);
            s->matchers = std::move(*build_pattern_matchers(*s));
        }
        // Checks that plain does its job. No file or sized rule has 12345 bytes, so a yes can only
        // come from the any-size rule; 14 is the size of the image's section.
        ASSERT_TRUE(plain.matchers->file_md5_can_match(12345));
        ASSERT_TRUE(plain.matchers->section_md5_can_match(14) &&
                    plain.matchers->section_sha256_can_match(14));
        auto options = default_scan_options();
        // About one file in five is inspected without file hashes, so leaving digests out is
        // compared in that mode as well.
        options.file_hashes = rng() % 5 != 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const fs::path p = tmp / ("f" + std::to_string(i) + ".txt");
            write_file(p, files[i]);
            ScanProgress a, b;
            // Whole detections are compared, the SHA-256 text included, so a digest skipped where
            // a detection needs it shows as a difference.
            EXPECT_EQ(inspect_file(p, options, fast, a), inspect_file(p, options, plain, b))
                << "round " << round << " file " << i;
        }
    }
}

TEST(FileType, LeadingBytes) {
    // Near misses stand beside the real magics: eight bytes are needed for d0cf11e0a1b11ae1, six
    // for Rar, three for gzip. After the ELF magic the fifth byte decides, 2 giving 0x100, while 1
    // or a missing byte gives 0x4. The ELF literals are split because \x7f would otherwise take
    // the E as another hex digit.
    const std::pair<std::string, uint32_t> cases[] = {
        {"", 0},
        {"M", 0},
        {"MZ", 0x8},
        {"MZ rest", 0x8},
        {"ab", 0},
        {"\x1f\x8b\x08", 0x8000},
        {"CWS", 0x200},
        {"FWS1", 0},
        {"ZWS1", 0},
        {std::string("\x7f"
                     "ELF",
                     4),
         0x4},
        {std::string("\x7f"
                     "ELF\x02",
                     5),
         0x100},
        {std::string("\x7f"
                     "ELF\x01",
                     5),
         0x4},
        {std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), 0x10},
        {std::string("\xd0\xcf\x11\xe0", 4), 0},
        {std::string("PK\x03\x04", 4), 0x2000},
        {std::string("PK\x05\x06", 4), 0x2000},
        {std::string("PK\x07\x08", 4), 0},
        {std::string("\x1f\x8b\x08\x00", 4), 0x8000},
        {std::string("Rar!\x1a\x07", 6), 0x4000},
        {std::string("Rar!\x1a", 5), 0},
        {"{\\rtf1", 0x80000},
        {"CWS\x09", 0x200},
        {std::string("\xca\xfe\xba\xbe", 4), 0x400},
    };
    for (const auto& [content, bits] : cases)
        EXPECT_EQ(detect_file_type(bytes_of(content)), bits) << content;
}

// One case: the lines are parsed in order into a fresh set, so their positions are the rule order
// that the expected text depends on.
struct PatternCase {
    std::vector<std::string> body_lines;
    std::string content;
    std::string expected;  // kinds() of the detections
};

TEST(Patterns, RulesOfTheStage) {
    const std::string filler(100, '.');
    // In the overlap case A takes bytes 0 to 3 and the search goes on at 4, so B, which starts at
    // 1, is not seen. In the Two case the "*" splits the signature into two patterns that report
    // separately, at 0 and 5 of "EFGH ABCD", in the order of the content and not of the signature.
    const PatternCase cases[] = {
        // First occurrence only, and it alone is tested against the offsets.
        {{"R:0:*:41424344"}, filler + "ABCD" + filler + "ABCD", "Pattern:R@100 "},
        {{"R:0:150:41424344"}, filler + "ABCD" + filler + "ABCD", ""},
        {{"R:0:100,100:41424344"}, filler + "ABCD", "Pattern:R@100 "},
        // Overlapping rules: the search resumes after the first match.
        {{"A:0:*:aabbccdd", "B:0:*:bbccddee"}, "\xaa\xbb\xcc\xdd\xee", "Pattern:A@0 "},
        // Target bits against the file type.
        {{"Pe:4:*:41424344", "Any:0:*:45464748"},
         std::string("\x7f"
                     "ELF") +
             "ABCDEFGH",
         "Pattern:Any@8 "},
        // A match that fails its tests still ends the search there: "mess" hides "message".
        {{"Mess:CL_TYPE_ELF:*:6d657373", "Message:0:*:6d657373616765"}, "message", ""},
        // Identical byte strings: one match, naming the earlier rule.
        {{"Pe:4:*:41424344", "Any:0:*:41424344"},
         std::string("\x7f"
                     "ELF") +
             "ABCD",
         ""},
        {{"Pe:4:*:41424344"}, "MZABCD", "Pattern:Pe@2 "},
        // Wildcard rules: first occurrence, offsets, too-long contents.
        {{"W:0:*:4d5a??00"}, std::string("\x4d\x5a\x90\x00", 4), "Pattern:W@0 "},
        {{"W:0:1:4d5a??00"}, std::string("\x4d\x5a\x90\x00", 4), ""},
        {{"W:0:*:4d5a??0000"}, std::string("\x4d\x5a\x90\x00", 4), ""},
        // Short literal pieces never match; each piece of a signature reports on its own.
        {{"Short:0:*:414243"}, "ABC", ""},
        {{"Two:0:*:41424344*45464748"}, "EFGH ABCD", "Pattern:Two@0 Pattern:Two@5 "},
        // Literal matches come first, then wildcard matches in rule order.
        {{"W:0:*:41??43", "L:0:*:58595a5a"}, "ABC XYZZ", "Pattern:L@4 Pattern:W@0 "},
    };
    for (const auto& c : cases) {
        SignatureSet set;
        for (const auto& line : c.body_lines)
            parse_body_line(line, set);
        // The length limit that set_of applies too; it keeps the three bytes of the Short case out
        // of the literal search.
        for (uint32_t i = 0; i < set.patterns.rules.size(); ++i)
            if (!set.patterns.rules[i].has_mask() && set.patterns.rules[i].bytes_len >= 4)
                set.literal_index.push_back(i);
        set.matchers = std::move(*build_pattern_matchers(set));
        const fs::path path = "/p";
        const std::string sha;
        MatchScratch scratch;
        const auto content = bytes_of(c.content);
        // The stage is called directly, without a file: the path is a mere label, and the type
        // comes from the content, which is why some cases begin with an ELF or MZ magic.
        const auto found = match_patterns(content, detect_file_type(content), set,
                                          {path, c.content.size(), sha}, scratch);
        EXPECT_EQ(kinds(found), c.expected) << c.body_lines[0] << " over " << c.content;
    }
}

TEST(Logical, FirstMatchingRuleWithTwoOrMoreSubsignatures) {
    const struct {
        std::vector<std::string> lines;
        std::string content;
        std::string expected;
    } cases[] = {
        {{"Both;T;0&1;aabbccdd;11223344"}, "\x11\x22\x33\x44--\xaa\xbb\xcc\xdd", "Logical:Both "},
        {{"Both;T;0&1;aabbccdd;11223344"}, "\xaa\xbb\xcc\xdd", ""},
        {{"Single;T;0;aabbccdd"}, "\xaa\xbb\xcc\xdd", ""},
        {{"Zero;T;0&1;??41;4142"}, std::string("\x00\x41\x42", 3), "Logical:Zero "},
        {{"Zero;T;0&1;??41;4142"}, "?AB", ""},
        {{"First;T;0&1;41;42", "Second;T;0&1;42;41"}, "AB", "Logical:First "},
        {{"Long;T;0&1;41;4142434445"}, "ABCD", ""},
        {{"Overlap;T;0&1;414243;4243"}, "ABC", "Logical:Overlap "},
    };
    for (const auto& c : cases) {
        SignatureSet set;
        for (const auto& line : c.lines)
            parse_logical_line(line, set);
        // Nothing is sorted or put into the literal index here, as the set holds logical rules
        // alone.
        set.matchers = std::move(*build_pattern_matchers(set));
        const fs::path path = "/l";
        const std::string sha;
        MatchScratch scratch;
        const auto found =
            match_logical(bytes_of(c.content), set, {path, c.content.size(), sha}, scratch);
        // The stage returns one detection or none, so where First and Second both fit, the earlier
        // rule is the whole answer.
        EXPECT_EQ(found ? kinds({*found}) : "", c.expected) << c.lines[0];
    }
}

TEST(Inspect, QuickPresetSkipsSectionsAndLogicalRules) {
    TempDir tmp;
    write_file(tmp / "pe.exe", pe_image());
    // The two subsignatures are "mess" and "dige", both inside the section's text, so the image
    // triggers the section rule and the logical rule together.
    const auto set = set_of({{parse_section_line, "14:" + kMd5MessageDigest + ":Sec"},
                             {parse_logical_line, "L;T;0&1;6d657373;64696765"}});
    auto options = default_scan_options();
    ScanProgress progress;
    EXPECT_EQ(kinds(inspect_file(tmp / "pe.exe", options, set, progress)),
              "SectionHash:Sec@200 Logical:L ");
    // No pattern, name or file hash rule is in the set, so with these two stages off the result is
    // empty.
    options.section_hashes = options.logical_rules = false;
    EXPECT_EQ(kinds(inspect_file(tmp / "pe.exe", options, set, progress)), "");
}

// Bytes held in memory (a stream) give what a file of the same bytes gives, file-name rules
// apart, under the stream's own name; past the size limit they are not inspected.
TEST(Inspect, BytesInMemoryAsAFileOfThem) {
    TempDir tmp;
    const auto set = set_of({{parse_hash_line, kMd5Abc + ":3:Abc.Hash"},
                             {parse_section_line, "14:" + kMd5MessageDigest + ":Sec"},
                             {parse_body_line, "Pat:0:*:6d657373??6765"},
                             {parse_logical_line, "L;T;0&1;6d657373;64696765"},
                             {parse_filename_line, "Name.Rule:stream"}});
    // Large files are scanned mapped, the others read: a pattern in the last bytes of one of
    // exactly 1 MiB, an image grown past it.
    std::string large((1 << 20) - 14, 'x');
    // The 14 bytes bring the content to exactly 1 MiB, with the match at its very end, where a
    // scan that stops early would miss it.
    large += "message digest";
    // The image keeps its headers and its section at 200, so the section rule has to match in the
    // large content as well.
    std::string large_image = pe_image() + std::string((1 << 20) + 3, 'y');
    for (const std::string& content : {std::string("abc"), pe_image(), std::string("plain"),
                                       std::string(), large, large_image}) {
        write_file(tmp / "f.bin", content);
        ScanProgress from_file, from_bytes;
        // The file's result is the reference; the path is the one field that may differ, so it is
        // replaced before the comparison.
        auto expected = inspect_file(tmp / "f.bin", default_scan_options(), set, from_file);
        for (Detection& d : expected)
            d.path = "stream";
        EXPECT_EQ(
            inspect_bytes("stream", bytes_of(content), default_scan_options(), set, from_bytes),
            expected)
            << kinds(expected);
        EXPECT_EQ(from_bytes.files_scanned, 1u);
        EXPECT_EQ(from_bytes.bytes_scanned, content.size());
    }
    auto small = default_scan_options();
    // "abc" has 3 bytes and would match the hash rule, so an empty result shows that the limit is
    // checked before any rule.
    small.max_file_size = 2;
    ScanProgress progress;
    std::vector<SkippedItem> skipped;
    EXPECT_TRUE(inspect_bytes("stream", bytes_of("abc"), small, set, progress, &skipped).empty());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].reason, SkipReason::TooLarge);
    EXPECT_EQ(progress.errors, 1u);
}

// A file the databases or the user list as clean carries no detection, its name rule's
// included, whether it is read (small) or scanned mapped (large).
TEST(Inspect, FilesListedAsCleanCarryNoDetectionReadOrMapped) {
    TempDir tmp;
    // One size on each side of 1 MiB, so both ways of getting at the content are covered.
    for (const size_t size : {size_t{100}, (size_t{1} << 20) + 5}) {
        std::string content(size - 7, 'q');
        content += "message";
        const fs::path path = tmp / "report.invoice.exe";
        write_file(path, content);
        const std::string md5 = hex_lower(md5_of(bytes_of(content)));
        const std::string sha = hex_lower(sha256_of(bytes_of(content)));
        // 0 is the unlisted file as a control, 1 lists it in the databases by MD5 and size, 2 in
        // the user's list by SHA-256.
        for (int listed = 0; listed < 3; ++listed) {
            // Built anew in each pass, so the entry added for pass 1 does not carry over into pass
            // 2.
            auto set = set_of({{parse_body_line, "Pat:0:*:6d657373616765"},
                               {parse_filename_line, "N:x:invoice"}});
            if (listed == 1) {
                parse_allowed_file_line(md5 + ":" + std::to_string(size) + ":Clean", set);
                // set_of sorts the hash and section tables but not this one, so it is sorted here
                // after its line is added.
                set.allowed_files.sort();
            }
            auto options = default_scan_options();
            if (listed == 2) {
                auto allow = std::make_shared<AllowList>();
                allow->add(sha, "");
                options.allow_list = allow;
            }
            ScanProgress progress;
            // The control pass reports the name first and the pattern at size - 7, which is 93 for
            // the small file.
            EXPECT_EQ(kinds(inspect_file(path, options, set, progress)),
                      listed ? "" : "NameRule:N Pattern:Pat@" + std::to_string(size - 7) + " ")
                << size << " " << listed;
            // The counter goes up by each detection that was held back, here the name's and the
            // pattern's, and not by one for the file.
            EXPECT_EQ(progress.allowed, listed ? 2u : 0u) << size << " " << listed;
        }
    }
}

// A large file cut while its bytes are being scanned (they are mapped): it is skipped as
// changed, as a file cut while being read is; scanned before or after the cut, it is scanned
// whole as it then was. Each round cuts it while its digests (of any size: always computed)
// are being taken.
TEST(Inspect, ALargeFileCutWhileScannedIsSkippedAsChanged) {
    TempDir tmp;
    const auto set = set_of({{parse_hash_line, std::string(32, '0') + ":*:Never.Md5"},
                             {parse_hash_line, std::string(64, '0') + ":*:Never.Sha"},
                             {parse_body_line, "Pat:0:*:6d657373616765"}});
    const fs::path path = tmp / "large.bin";
    // 48 MiB is 50331648 bytes, which puts the 7-byte pattern at 50331641, the offset expected
    // below. The size also makes the scan last long enough to be cut.
    const size_t size = size_t{48} << 20;
    int changed = 0;
    // Whether a cut falls inside the scan is a matter of timing, so up to six delays from 5 to 30
    // ms are tried and the loop ends at the first hit. The file is written whole again each time,
    // since the round before shortened it.
    for (int round = 0; round < 6 && changed == 0; ++round) {
        std::string content(size, 'z');
        content.replace(size - 7, 7, "message");
        write_file(path, content);
        ScanProgress progress;
        std::vector<SkippedItem> skipped;
        std::thread cut([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * round));
            // Touching a mapped page beyond the new end raises SIGBUS, so unless inspect_file
            // copes with that, the test process dies here instead of reporting a failure.
            ASSERT_EQ(::truncate(path.c_str(), 1 << 19), 0);
        });
        const auto found = inspect_file(path, default_scan_options(), set, progress, &skipped);
        // Joined before any check: a fatal check returns from the test, and destroying a thread
        // that is still joinable ends the process.
        cut.join();
        if (!skipped.empty()) {
            // A file that changed under the scan gives one skip and one error, and no detection
            // from the part already seen.
            ASSERT_EQ(skipped.size(), 1u);
            EXPECT_EQ(skipped[0].reason, SkipReason::Changed);
            EXPECT_TRUE(found.empty());
            EXPECT_EQ(progress.files_scanned, 0u);
            EXPECT_EQ(progress.errors, 1u);
            ++changed;
        } else {
            EXPECT_EQ(progress.files_scanned, 1u);
            // A scan that missed the cut must have seen one consistent state: all 48 MiB with the
            // pattern, or the 512 KiB left afterwards, from which the pattern at the old end is
            // gone.
            EXPECT_TRUE(progress.bytes_scanned == size || progress.bytes_scanned == 1u << 19);
            EXPECT_EQ(kinds(found), progress.bytes_scanned == size ? "Pattern:Pat@50331641 " : "");
        }
    }
    EXPECT_EQ(changed, 1) << "no round cut the file while it was scanned";
}

}  // namespace
}  // namespace halvorne

namespace halvorne {
namespace {

TEST(InspectThreads, SharedSetGivesEveryThreadTheSameResults) {
    TempDir tmp;
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) {
        // Odd files are images, every third file ends in the matching text and every fourth has a
        // name that matches. File 0 thus triggers the name, pattern, wildcard and logical rules,
        // and file 4 the name rule alone.
        std::string content = i % 2 ? pe_image() : std::string(5000 + i * 100, 'x');
        if (i % 3 == 0) content += "message digest ABCD";
        files.push_back(tmp / ("f" + std::to_string(i) + (i % 4 ? ".bin" : ".invoice.exe")));
        write_file(files.back(), content);
    }
    const auto set = set_of({{parse_section_line, "14:" + kMd5MessageDigest + ":Sec"},
                             {parse_body_line, "Msg:0:*:6d657373616765"},
                             {parse_body_line, "W:0:*:41??4344"},
                             {parse_logical_line, "L;T;0&1;6d657373;41424344"},
                             {parse_filename_line, "N:x:invoice"}});
    // A run on one thread supplies both the expected detections and the expected counter totals.
    ScanProgress single;
    std::vector<std::vector<Detection>> expected;
    for (const auto& f : files)
        expected.push_back(inspect_file(f, default_scan_options(), set, single));
    ScanProgress shared;
    // Sized in advance: the threads write to separate elements and the vector never grows, so no
    // lock is needed.
    std::vector<std::vector<Detection>> got(files.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // fetch_add hands out each index once. Every thread stops at its first index past the
            // end, so the counter finishes at 44 for 40 files and 4 threads.
            for (size_t i; (i = next.fetch_add(1)) < files.size();)
                got[i] = inspect_file(files[i], default_scan_options(), set, shared);
        });
    // The results may be read only after all threads have been joined.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(got, expected);
    // All threads add to the same counters, so a lost update would show as a smaller total than in
    // the single run.
    EXPECT_EQ(shared.files_scanned, single.files_scanned);
    EXPECT_EQ(shared.bytes_scanned, single.bytes_scanned);
}

}  // namespace
}  // namespace halvorne
