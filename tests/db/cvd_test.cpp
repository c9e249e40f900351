// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "db/cvd.hpp"
#include "db/cvd_writer.hpp"
#include "db/gzip.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Every member visited, as "kind:line|line|...".
Result<std::vector<std::string>> visit_all(const fs::path& path) {
    auto file = open_cvd(path);
    if (!file) return unexpected(file.error());
    std::vector<std::string> seen;
    // The callback hands its own failure back as a Status, and the walk's result carries it on to
    // the caller. That is how a test gets to see the message of the line that went wrong instead
    // of a shortened list.
    auto walked = for_each_signature_member(*file, [&](SignatureKind kind, MemberLines& lines) {
        // The kind goes in as its enum number, so the expected strings depend on the order of
        // SignatureKind: 0 is Hash, 2 Body, 3 Logical and 4 FileName.
        std::string entry = std::to_string(static_cast<int>(kind)) + ":";
        // A flag is needed because entry already holds the kind and the first line may be blank:
        // the lines "" and "b" give "0:|b". A member with no lines and one with a single blank
        // line both come out as "0:".
        bool first = true;
        while (true) {
            // next() has three outcomes: an error, an empty optional at the end of the member, or
            // a line. A blank line is a set optional with no characters in it, so the end is told
            // by the optional and not by the length of the text.
            auto line = lines.next();
            if (!line) return Status(unexpected(line.error()));
            if (!*line) break;
            entry += (first ? "" : "|") + std::string(**line);
            first = false;
        }
        seen.push_back(entry);
        return Status{};
    });
    if (!walked) return unexpected(walked.error());
    return seen;
}

// Three failures are told apart: the file cannot be opened, it ends before the header does, or the
// header lacks the tag. The first two carry the underlying reason in causes; the third has none.
TEST(CvdHeader, ErrorsNameThePath) {
    TempDir tmp;
    const std::string missing = tmp / "missing.cvd";
    auto r = open_cvd(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "opening " + missing);
    EXPECT_EQ(r.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});

    // The tag is right and the file is 11 + 400 = 411 bytes long, short of the 512-byte header, so
    // the length alone makes this one fail.
    const auto short_file = tmp / "short.cvd";
    write_file(short_file, "ClamAV-VDB:" + std::string(400, ' '));
    r = open_cvd(short_file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reading CVD header from " + short_file.native());
    EXPECT_EQ(r.error().causes, std::vector<std::string>{"failed to fill whole buffer"});

    // Wrong letter case, a blank in front, a missing colon and no tag at all: the tag must match
    // byte for byte from the start of the file.
    for (std::string header : {std::string("clamav-vdb:"), std::string(" ClamAV-VDB:"),
                               std::string("ClamAV-VDB"), std::string()}) {
        const auto bad = tmp / "bad.cvd";
        // Padding to 600 bytes takes the file past the length of the header; without it the short
        // read would be reported instead of the bad tag. "ClamAV-VDB" gets an x where its colon
        // belongs.
        header.resize(600, 'x');
        write_file(bad, header);
        r = open_cvd(bad);
        ASSERT_FALSE(r) << header.substr(0, 12);
        EXPECT_EQ(r.error().message, bad.native() + " is not a ClamAV CVD file");
        EXPECT_TRUE(r.error().causes.empty());
    }
}

TEST(CvdHeader, AnythingAfterTheTagIsAccepted) {
    TempDir tmp;
    // FF, FE and a C3 without its second byte are not UTF-8. That is an error in a signature line,
    // but not here in the header.
    std::string header = "ClamAV-VDB:\xFF\xFE\xC3 garbage";
    ASSERT_TRUE(write_cvd(tmp / "x.cvd", {{"a.hdb", "line\n"}}, header));
    auto seen = visit_all(tmp / "x.cvd");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, std::vector<std::string>{"0:line"});
}

// A header's version and build time: the seconds field when there is one, else the date text
// with its zone; what cannot be read is left empty, never an error.
TEST(CvdHeader, VersionAndBuildTime) {
    TempDir tmp;
    // 1797156000 is 10:00 UTC on 13 December 2026. 12-30 at +0230 is ahead of UTC, so two and a
    // half hours come off; 07-30 at -0230 is behind, so they are added, and both land on the same
    // second. A seconds field of 0 counts as none and falls back on the date text. A version of
    // "x" reads as 0, and 31 February gives no time.
    const std::pair<std::string, CvdInfo> cases[] = {
        {"ClamAV-VDB:14 Dec 2026 07-23 +0000:27480:2076421:90:abc:sig:builder:1797232980",
         {"t.cvd", 27480, 1797232980}},
        {"ClamAV-VDB:13 Dec 2026 10-00 +0000:1:100:63:main:halvorne:0", {"t.cvd", 1, 1797156000}},
        {"ClamAV-VDB:13 Dec 2026 12-30 +0230:7:1", {"t.cvd", 7, 1797156000}},
        {"ClamAV-VDB:13 Dec 2026 07-30 -0230:7:1", {"t.cvd", 7, 1797156000}},
        {"ClamAV-VDB:31 Feb 2026 10-00 +0000:x", {"t.cvd", 0, std::nullopt}},
        {"ClamAV-VDB:", {"t.cvd", 0, std::nullopt}},
    };
    for (const auto& [header, expected] : cases) {
        ASSERT_TRUE(write_cvd(tmp / "t.cvd", {{"a.hdb", ""}}, header));
        auto info = read_cvd_info(tmp / "t.cvd");
        ASSERT_TRUE(info) << header;
        // The name is compared too: "t.cvd" is the last part of the path, without the temporary
        // directory.
        EXPECT_EQ(*info, expected) << header;
    }
    write_file(tmp / "bad.cvd", "not a database");
    EXPECT_FALSE(read_cvd_info(tmp / "bad.cvd"));
}

TEST(CvdMembers, KindComesFromTheExtensionOnly) {
    // What follows the last dot of the last path component decides, in either letter case, and a
    // name without a dot counts as an extension itself, as "hdb" shows. So "daily.hdb.old" is
    // judged by "old", and the dot in "dir.ndb/readme" belongs to a directory. The u variants are
    // not uniform: hdu and mdu are known, hsu and ndu are not.
    const std::pair<std::string_view, std::optional<SignatureKind>> cases[] = {
        {"daily.hdb", SignatureKind::Hash},
        {"signatures/daily.HDB", SignatureKind::Hash},
        {"hdb", SignatureKind::Hash},
        {"x.hsb", SignatureKind::Hash},
        {"x.hdu", SignatureKind::Hash},
        {"x.MDB", SignatureKind::Section},
        {"x.msb", SignatureKind::Section},
        {"x.mdu", SignatureKind::Section},
        {"main.ndb", SignatureKind::Body},
        {"main.ldb", SignatureKind::Logical},
        {"main.cdb", SignatureKind::FileName},
        {"daily.hdb.old", std::nullopt},
        {"daily.hsu", std::nullopt},
        {"daily.ndu", std::nullopt},
        {"daily.info", std::nullopt},
        {"daily.fp", SignatureKind::AllowedFile},
        {"daily.SFP", SignatureKind::AllowedFile},
        {"daily.ign", SignatureKind::Withdrawn},
        {"daily.ign2", SignatureKind::Withdrawn},
        {"daily.ign3", std::nullopt},
        {"daily.f", std::nullopt},
        {"dir.ndb/readme", std::nullopt},
        {"x.\xFFhdb", std::nullopt},
        {"a.hdb/", std::nullopt},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(kind_for_member(name), kind) << name;
}

TEST(CvdMembers, OnlyRegularMembersOfKnownKindsInArchiveOrder) {
    TempDir tmp;
    // The third value is the tar type flag: '5' is a directory, '2' a symbolic link, and '\0' the
    // old way to mark a regular file, which must still be read. The directory and the link carry
    // known extensions, so their type is what keeps them out.
    ASSERT_TRUE(write_cvd(tmp / "m.cvd", {
                                             {"x.ndb", "", '5'},  // a directory
                                             {"daily.HDB", "h1\nh2\n"},
                                             {"daily.hdb.old", "old\n"},
                                             {"hdb", "bare\n"},
                                             {"daily.hsu", "hsu\n"},
                                             {"link.ldb", "", '2'},
                                             {"z.ldb", "l1", '\0'},
                                             {"a.cdb", "c1\r\nc2\r\n\r\nc4"},
                                         }));
    auto seen = visit_all(tmp / "m.cvd");
    ASSERT_TRUE(seen) << seen.error().message;
    // "\r\n" ends a line just as "\n" does, the blank line in a.cdb stays as an empty entry
    // between two bars, and the last lines, "l1" and "c4", count without a newline after them.
    EXPECT_EQ(*seen, (std::vector<std::string>{"0:h1|h2", "0:bare", "3:l1", "4:c1|c2||c4"}));
}

TEST(CvdMembers, LongLinesAndMembersCrossChunkBoundaries) {
    TempDir tmp;
    std::string big, expected;
    // Lengths run from 0 to 96 and start over, so blank lines occur among the 40000 and line ends
    // fall at ever different distances from one another.
    for (int i = 0; i < 40000; ++i) {
        const std::string line = std::string(static_cast<size_t>(i % 97), 'a' + i % 26);
        big += line + "\n";
    }
    // One line of 700000 bytes with no newline at its end, which must come back whole and count as
    // a single line.
    const std::string huge_line(700000, 'q');
    ASSERT_TRUE(write_cvd(tmp / "b.cvd", {{"a.hdb", big}, {"b.ndb", huge_line}, {"c.ldb", "x\n"}}));
    auto file = open_cvd(tmp / "b.cvd");
    ASSERT_TRUE(file);
    size_t count = 0, bytes = 0;
    std::vector<size_t> sizes;
    auto walked = for_each_signature_member(*file, [&](SignatureKind, MemberLines& lines) {
        size_t n = 0;
        while (auto line = lines.next()) {
            if (!*line) break;
            bytes += (*line)->size();
            ++n;
        }
        sizes.push_back(n);
        ++count;
        return Status{};
    });
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(sizes, (std::vector<size_t>{40000, 1, 1}));
    // Newlines are not part of a line, so the 40000 in the first member come off: 1918902 bytes of
    // text there, 700000 in the second member and 1 in the third.
    EXPECT_EQ(bytes, big.size() - 40000 + huge_line.size() + 1);
}

TEST(CvdMembers, UnreadLinesAreSkipped) {
    TempDir tmp;
    ASSERT_TRUE(write_cvd(
        tmp / "s.cvd", {{"a.hdb", std::string(100000, 'x') + "\nmore\n"}, {"b.hdb", "second\n"}}));
    auto file = open_cvd(tmp / "s.cvd");
    ASSERT_TRUE(file);
    std::vector<std::string> firsts;
    // The callback takes one line and returns. The walk itself has to pass over the rest of a.hdb,
    // here "more", or it would not find the start of b.hdb.
    auto walked = for_each_signature_member(*file, [&](SignatureKind, MemberLines& lines) {
        auto line = lines.next();
        firsts.emplace_back(line && *line ? (*line)->substr(0, 6) : "?");
        return Status{};
    });
    ASSERT_TRUE(walked);
    EXPECT_EQ(firsts, (std::vector<std::string>{"xxxxxx", "second"}));
}

TEST(CvdPayload, InvalidUtf8LineEndsTheWalk) {
    TempDir tmp;
    // C3 opens a two-byte character and "(" cannot be its second byte. The good line before it is
    // lost to the caller as well, since visit_all returns the error in place of the list.
    ASSERT_TRUE(write_cvd(tmp / "u.cvd", {{"a.hdb", "ok\nbad\xC3(\n"}, {"b.hdb", "later\n"}}));
    auto seen = visit_all(tmp / "u.cvd");
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message, "stream did not contain valid UTF-8");
    // Skipped members are not read as text.
    ASSERT_TRUE(write_cvd(tmp / "v.cvd", {{"a.bin", "\xFF\xFE\n"}, {"b.hdb", "fine\n"}}));
    EXPECT_TRUE(visit_all(tmp / "v.cvd"));
}

TEST(CvdPayload, BrokenPayloadsFail) {
    TempDir tmp;
    const std::string header = default_cvd_header();
    // One 512-byte header, the five bytes of data padded to 512, and two zero blocks as the end
    // mark: 2048 bytes.
    const std::string tar = tar_member("a.hdb", "line\n") + std::string(1024, '\0');
    const std::string gz = gzip_bytes(tar);
    // The gzip trailer is a four-byte CRC followed by a four-byte length; "bad crc" replaces the
    // first and keeps the second. "corrupt deflate" keeps the ten-byte gzip header, and the FF
    // after it announces a reserved block type. "tar checksum" is one block that is not all zero,
    // so it is taken for a header and not for the end mark. "tar truncated" keeps the header and
    // eight bytes: the data is complete, but its padding is cut.
    const struct {
        std::string what, bytes, message;
    } cases[] = {
        {"no payload", header, "unexpected end of gzip stream"},
        {"not gzip", header + "this is not gzip at all", "invalid gzip header"},
        {"truncated", header + gz.substr(0, gz.size() / 2), "unexpected end of gzip stream"},
        {"bad crc",
         header + gz.substr(0, gz.size() - 8) + "\x01\x02\x03\x04" + gz.substr(gz.size() - 4),
         "corrupt deflate stream: checksum mismatch"},
        {"corrupt deflate", header + gz.substr(0, 10) + std::string(40, '\xFF'),
         "corrupt deflate stream"},
        {"tar checksum", header + gzip_bytes(std::string(100, 'x') + std::string(412, '\0')),
         "tar header checksum mismatch"},
        {"tar truncated", header + gzip_bytes(tar.substr(0, 520)), "unexpected end of tar archive"},
    };
    for (const auto& c : cases) {
        write_file(tmp / "p.cvd", c.bytes);
        auto seen = visit_all(tmp / "p.cvd");
        ASSERT_FALSE(seen) << c.what;
        EXPECT_EQ(seen.error().message, c.message) << c.what;
    }
    // An archive without end blocks simply ends; bytes after the gzip stream are ignored.
    write_file(tmp / "q.cvd", header + gzip_bytes(tar_member("a.hdb", "x\n")) + "trailing");
    auto seen = visit_all(tmp / "q.cvd");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, std::vector<std::string>{"0:x"});
}

TEST(CvdPayload, GnuLongNamesAndPaxPathsNameTheNextMember) {
    TempDir tmp;
    // 129 characters do not fit the 100-byte name field of a tar header, the case the 'L' member
    // exists for.
    const std::string long_name = std::string(120, 'd') + "/sigs.hdb";
    // The number in front counts the whole record, itself and the newline included: 3 + 5 + 21 + 1
    // = 30.
    const std::string pax_record = "30 path=deeply/nested/pax.ndb\n";
    // Neither "truncated-name" nor "short.txt" has a known kind, so their lines are seen only if
    // the name from the member before replaces the one in their own header.
    const std::string tar = tar_member("././@LongLink", long_name + '\0', 'L') +
                            tar_member("truncated-name", "long\n") +
                            tar_member("PaxHeader", pax_record, 'x') +
                            tar_member("short.txt", "pax\n") + std::string(1024, '\0');
    write_file(tmp / "l.cvd", default_cvd_header() + gzip_bytes(tar));
    auto seen = visit_all(tmp / "l.cvd");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, (std::vector<std::string>{"0:long", "2:pax"}));
}

}  // namespace
}  // namespace halvorne

namespace halvorne {
namespace {

TEST(GzipReader, ReadAheadYieldsTheSameBytesAndErrors) {
    testing::TempDir tmp;
    std::string data;
    for (uint64_t i = 0; i < 300000; ++i)
        data += std::to_string(i * 7919) + "\n";
    const std::string gz = gzip_bytes(data);
    // The whole stream, and its first two thirds, which end in the middle of the data.
    for (const std::string& bytes : {gz, gz.substr(0, gz.size() * 2 / 3)}) {
        testing::write_file(tmp / "d.gz", bytes);
        std::string results[2];
        for (bool ahead : {false, true}) {
            // Reading moves the file position, so each pass opens the file anew.
            const int fd = open((tmp / "d.gz").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            GzipReader gz_reader(fd, ahead);
            std::string& out = results[ahead];
            while (true) {
                auto chunk = gz_reader.next_chunk();
                if (!chunk) {
                    // The message goes after the bytes delivered so far. Comparing the two results
                    // thus also checks that reading ahead gives out the same amount of data before
                    // it reports the error.
                    out += "ERROR " + chunk.error().message;
                    break;
                }
                if (chunk->empty()) break;
                out.append(*chunk);
            }
            close(fd);
        }
        EXPECT_EQ(results[0], results[1]);
        EXPECT_TRUE(results[0] == data ||
                    results[0].ends_with("ERROR unexpected end of gzip stream"));
    }
}

TEST(GzipReader, ReaderMayStopEarly) {
    testing::TempDir tmp;
    testing::write_file(tmp / "e.gz", gzip_bytes(std::string(5 << 20, 'e')));
    const int fd = open((tmp / "e.gz").c_str(), O_RDONLY);
    {
        // The inner block destroys the reader before fd is closed; with the order turned round,
        // the helper thread could still be reading from a closed descriptor.
        GzipReader reader(fd, true);
        ASSERT_TRUE(reader.next_chunk());
    }  // the helper thread must stop while it still has work
    close(fd);
}

}  // namespace
// The CRC of pieces combined is the CRC of the whole, wherever it is cut (empty pieces and
// pieces of one byte included); a changed byte in either piece changes it.
TEST(Crc64, PiecesCombineToTheWhole) {
    std::vector<uint8_t> data(100000);
    // The generator must not start from 0, as shifts and XORs would keep it there. A fixed start
    // gives the same bytes in each run.
    uint64_t x = 88172645463325252ull;
    for (auto& b : data) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    const uint64_t whole = crc64(0, data.data(), data.size());
    // The first argument continues an earlier CRC, so going on from the first 4000 bytes equals
    // one pass over everything.
    EXPECT_EQ(crc64(crc64(0, data.data(), 4000), data.data() + 4000, data.size() - 4000), whole);
    for (const size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{65537},
                             data.size() - 1, data.size()}) {
        // Unlike the continued form above, both pieces start from 0 and could be computed in any
        // order; combining them needs the length of the second piece.
        const uint64_t a = crc64(0, data.data(), cut);
        const uint64_t b = crc64(0, data.data() + cut, data.size() - cut);
        EXPECT_EQ(crc64_combine(a, b, data.size() - cut), whole) << cut;
    }
    // Three pieces, as a check side by side combines them.
    const uint64_t abc = crc64_combine(
        crc64_combine(crc64(0, data.data(), 30000), crc64(0, data.data() + 30000, 30000), 30000),
        crc64(0, data.data() + 60000, 40000), 40000);
    EXPECT_EQ(abc, whole);
    // Byte 70000 lies in the second half, while whole still holds the CRC from before the change.
    data[70000] ^= 1;
    EXPECT_NE(
        crc64_combine(crc64(0, data.data(), 50000), crc64(0, data.data() + 50000, 50000), 50000),
        whole);
}

}  // namespace halvorne
