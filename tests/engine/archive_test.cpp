// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Archives scanned member by member: every format and compression libarchive writes, nesting,
// hostile member names, bombs, damage and encryption, all made at test time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "db/cvd_writer.hpp"
#include "db/gzip.hpp"
#include "engine/archive.hpp"
#include "engine/digest.hpp"
#include "engine/inspect.hpp"
#include "support/archives.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveSpec;
using testing::make_archive;
using testing::write_file;

// Hashing the text at run time keeps the hash rule below in step with the sample it has to match.
std::string md5_text(std::string_view s) {
    return hex_lower(md5_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

// Gives the tests one compiled rule set and a way to scan bytes as a named file. The rules are
// built once for the suite and only read by the scans, while tmp_ belongs to the single test, so
// files from one test are not there in the next.
class Archives : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        // The four members cover four kinds of rule. The .hdb line matches a whole file by digest
        // and size, the .ndb line a byte pattern at any offset, and the .cdb line the name of an
        // archive member. The .ldb line needs both of its parts (0&1): 4b4b4b4b is "KKKK" and
        // 4c4c4c4c is "LLLL", so a text with only one of them does not match.
        const std::string eicar = testing::test_file_text();
        ASSERT_TRUE(
            write_cvd(*dir_ / "t.cvd", {{"t.hdb", md5_text(eicar) + ":68:Test.File-1\n"},
                                        {"t.ndb", "Test.Pattern-1:0:*:4556494c\n"},  // "EVIL"
                                        {"t.ldb", "Test.Logical-1;T;0&1;4b4b4b4b;4c4c4c4c\n"},
                                        {"t.cdb", "Test.Name-1:x:.pdf.exe\n"}}));
        auto tables = load_databases({*dir_ / "t.cvd"});
        ASSERT_TRUE(tables);
        // Compiling takes over the loaded tables, so they must not be used after this. The set
        // lives on the heap because it is created and freed by the suite's own set-up and
        // tear-down, not with a test object.
        set_ = new SignatureSet(compile_signature_set(std::move(*tables)));
    }
    static void TearDownTestSuite() {
        delete set_;
        delete dir_;
    }

    struct Seen {
        std::vector<std::string> found;  // "{rule} in {chain}" (chain "" for the file)
        std::vector<std::string> notes;
        uint64_t files = 0, errors = 0;
    };
    // Writes the bytes under the given name, scans that file and turns the results into plain text
    // that a test can compare in one step. The name matters: for a file that is merely compressed,
    // the member's name is taken from it. Scanning the same name again replaces the earlier file.
    Seen scan(const std::string& name, const std::string& bytes, ScanOptions options = {}) {
        const fs::path file = tmp_ / name;
        write_file(file, bytes);
        Seen s;
        ScanProgress progress;
        std::vector<SkippedItem> skipped;
        for (const Detection& d : inspect_file(file, options, *set_, progress, &skipped)) {
            s.found.push_back(d.virus_name + " in " + member_chain_text(d.members));
            EXPECT_EQ(d.path, file);
            // A hit inside an archive carries the digest of the outermost file, even when the
            // member lies several archives deep. A hit on the file itself has no members and is
            // not checked for this.
            if (!d.members.empty()) {
                EXPECT_EQ(d.container_sha256,
                          hex_lower(sha256_of(
                              {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})));
            }
        }
        // The text starts with the file's path and a two-character separator. Cutting both off
        // leaves a note that does not depend on the temporary folder's name.
        for (const SkippedItem& k : skipped)
            s.notes.push_back(skipped_text(k).substr(file.native().size() + 2));
        s.files = progress.files_scanned.load();
        s.errors = progress.errors.load();
        return s;
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline SignatureSet* set_ = nullptr;
    testing::TempDir tmp_;
};

using Found = std::vector<std::string>;

TEST_F(Archives, EveryFormatAndCompressionIsLookedInto) {
    const std::string eicar = testing::test_file_text();
    const std::vector<std::pair<std::string, std::string>> one{{"eicar.com", eicar}};
    struct Case {
        std::string file;
        std::string bytes;
        Found found;
    };
    const std::string zip = make_archive({"zip"}, one);
    std::string no_cab;
    // A reason why the cabinet could not be made comes back in no_cab. An empty string means it
    // was made; otherwise the message says how to get the tool.
    const std::string cab =
        testing::make_cab({{"readme.txt", "hello"}, {"eicar.com", eicar}}, no_cab);
    EXPECT_EQ(no_cab, "") << "tools/install-deps.sh installs gcab";
    // Nested members are joined by "//" from the outside in. For a file that is only compressed,
    // the expected name is the file name without its last suffix, eicar.com for eicar.com.gz, and
    // not the "x" given to the writer. In stored.zip the member is not compressed, so "EVIL"
    // stands readable in the zip's own bytes: the rule hits once for the file, with an empty
    // chain, and once for the member, in that order.
    const Case cases[] = {
        {"eicar.com", eicar, {"Test.File-1 in "}},
        {"a.zip", zip, {"Test.File-1 in eicar.com"}},
        {"outer.zip",
         make_archive({"zip"}, {{"inner.zip", zip}}),
         {"Test.File-1 in inner.zip//eicar.com"}},
        {"a.tar.gz",
         make_archive({"ustar", {"gzip"}}, {{"dir/eicar.com", eicar}}),
         {"Test.File-1 in dir/eicar.com"}},
        {"a.tar.bz2", make_archive({"ustar", {"bzip2"}}, one), {"Test.File-1 in eicar.com"}},
        {"a.tar.xz", make_archive({"ustar", {"xz"}}, one), {"Test.File-1 in eicar.com"}},
        {"a.tar.zst", make_archive({"ustar", {"zstd"}}, one), {"Test.File-1 in eicar.com"}},
        {"a.7z", make_archive({"7zip"}, one), {"Test.File-1 in eicar.com"}},
        {"a.rar",
         testing::make_rar({{"readme.txt", "hello"}, {"eicar.com", eicar}}),
         {"Test.File-1 in eicar.com"}},
        {"a.cab", cab, {"Test.File-1 in eicar.com"}},
        {"a.cpio", make_archive({"cpio"}, one), {"Test.File-1 in eicar.com"}},
        {"a.ar", make_archive({"ar"}, one), {"Test.File-1 in eicar.com"}},
        {"a.iso", make_archive({"iso9660"}, one), {"Test.File-1 in eicar.com"}},
        {"eicar.com.gz",
         make_archive({"raw", {"gzip"}}, {{"x", eicar}}),
         {"Test.File-1 in eicar.com"}},
        {"eicar.com.bz2",
         make_archive({"raw", {"bzip2"}}, {{"x", eicar}}),
         {"Test.File-1 in eicar.com"}},
        {"eicar.com.xz",
         make_archive({"raw", {"xz"}}, {{"x", eicar}}),
         {"Test.File-1 in eicar.com"}},
        {"eicar.com.lzma",
         make_archive({"raw", {"lzma"}}, {{"x", eicar}}),
         {"Test.File-1 in eicar.com"}},
        {"eicar.com.zst",
         make_archive({"raw", {"zstd"}}, {{"x", eicar}}),
         {"Test.File-1 in eicar.com"}},
        {"empty.gz", make_archive({"raw", {"gzip"}}, {{"x", ""}}), {}},
        // Text that a text archive format would claim is still text.
        {"notes.gz",
         make_archive({"raw", {"gzip"}}, {{"x", "#mtree\nthis line is EVIL\n"}}),
         {"Test.Pattern-1 in notes"}},
        // Every rule kind on members, and the file's own bytes as before.
        {"mixed.zip",
         make_archive({"zip"}, {{"docs/Invoice.pdf.exe", "plain"},
                                {"p.txt", "an EVIL thing"},
                                {"l.bin", "KKKK and LLLL"},
                                {"clean.txt", "nothing"}}),
         {"Test.Name-1 in docs/Invoice.pdf.exe", "Test.Pattern-1 in p.txt",
          "Test.Logical-1 in l.bin"}},
        {"stored.zip",
         make_archive({"zip", {}, {"zip:compression=store"}}, {{"e", "EVIL"}}),
         {"Test.Pattern-1 in ", "Test.Pattern-1 in e"}},
    };
    for (const Case& c : cases) {
        const Seen s = scan(c.file, c.bytes);
        EXPECT_EQ(s.found, c.found) << c.file;
        EXPECT_EQ(s.notes, Found{}) << c.file;
        // Members do not add to the count: an archive is one scanned file however much it holds.
        EXPECT_EQ(s.files, 1u) << c.file;
        EXPECT_EQ(s.errors, 0u) << c.file;
    }
    // With archives off the zip's own bytes are still scanned, but they do not have the sample's
    // digest, so nothing is found.
    ScanOptions off;
    off.archives = false;
    EXPECT_EQ(scan("off.zip", zip, off).found, Found{});
}

// Names are data: shown (escaped by the report), never used to create anything.
TEST_F(Archives, HostileMemberNamesAreReportedAndNothingIsWritten) {
    const fs::path cwd = fs::current_path();
    // Relative names would be created here, inside the folder counted below, if a member were ever
    // written out. The old directory is restored before the checks, so a failed one cannot leave
    // later tests in the wrong place.
    fs::current_path(tmp_.path());
    const Seen s = scan("names.zip", make_archive({"zip"}, {{"../up.txt", "EVIL"},
                                                            {"/abs/x.txt", "EVIL"},
                                                            {"new\nline.txt", "EVIL"},
                                                            {"bad\xFF.txt", "EVIL"}}));
    fs::current_path(cwd);
    // The line break is shown as a backslash and n, and the byte 0xFF, which is not valid UTF-8,
    // as the replacement character EF BF BD.
    EXPECT_EQ(s.found,
              (Found{"Test.Pattern-1 in ../up.txt", "Test.Pattern-1 in /abs/x.txt",
                     "Test.Pattern-1 in new\\nline.txt", "Test.Pattern-1 in bad\xEF\xBF\xBD.txt"}));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(tmp_.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);  // the archive alone
    // "../up.txt" would land one level above the working directory, where the count above does not
    // look.
    EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "up.txt"));
}

TEST_F(Archives, BombsDamageAndEncryptionEndInAWarningAndKeepWhatWasFound) {
    // Nested ten deep, the detection at the bottom: walked to the limit, said once.
    std::string nested = make_archive({"zip"}, {{"e.txt", "EVIL"}});
    // Each round wraps the last archive and adds a p.txt. The outermost archive comes from i = 9
    // and the eighth from i = 2, so the walk finds p.txt for i = 9 down to 2 and does not open
    // n2.zip. The p.txt follows the nested archive in each zip, so refusing to go deeper must not
    // end the reading of the eighth level.
    for (int i = 0; i < 10; ++i)
        nested =
            make_archive({"zip"}, {{"n" + std::to_string(i) + ".zip", nested}, {"p.txt", "EVIL"}});
    auto s = scan("nested.zip", nested);
    EXPECT_EQ(s.found.size(), 8u);  // p.txt at each of the eight levels walked
    EXPECT_EQ(s.notes, Found{"archive not fully scanned: nested more than 8 deep"});

    // 256 MiB of zeros in four members: each cut off by the ratio a few MiB in, quickly (the
    // benchmark times a whole GiB).
    {
        // 64 << 20 is 64 MiB. Deflate shrinks a run of zeros by a little over 1000:1 at best,
        // which is just enough to cross the limit. Four members are cut off, but the note appears
        // once.
        std::string zeros(64 << 20, '\0');
        std::vector<std::pair<std::string, std::string>> parts;
        for (int i = 0; i < 4; ++i)
            parts.push_back({"zeros" + std::to_string(i), zeros});
        const std::string bomb = make_archive({"zip"}, parts);
        // The clock starts after the archive is built, so only the scan is timed.
        const auto t = std::chrono::steady_clock::now();
        s = scan("zeros.zip", bomb);
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
        EXPECT_EQ(s.notes, Found{"archive not fully scanned: a compression ratio above 1000:1"});
    }

    // The classic shape: the same archive sixteen times at every level, zeros at the bottom.
    // Each copy is walked once; the leaf is cut off by the ratio.
    {
        // Fully unpacked this would be 16 * 16 * 16 * 16 = 65536 leaves of 8 MiB, or 512 GiB.
        // There are only five different archives in it, the leaf's zip and one per round. The
        // copies have different names but the same bytes, so they have to be recognised by
        // content.
        std::string level = make_archive({"zip"}, {{"zeros", std::string(8 << 20, '\0')}});
        for (int depth = 0; depth < 4; ++depth) {
            std::vector<std::pair<std::string, std::string>> copies;
            for (int k = 0; k < 16; ++k)
                copies.push_back({std::to_string(depth) + "-" + std::to_string(k) + ".zip", level});
            level = make_archive({"zip"}, copies);
        }
        const auto t = std::chrono::steady_clock::now();
        s = scan("42.zip", level);
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
        EXPECT_EQ(s.notes, Found{"archive not fully scanned: a compression ratio above 1000:1"});
    }

    // A member that compresses 750:1, its compressed bytes in the piece of the stream read
    // with the member before it: under the limit, scanned whole.
    {
        std::string dense;
        // Each line is 16375 x's, 8 hex digits and a line break, 16384 bytes in all, so 128 lines
        // make 2 MiB. The changing digits break up the run and keep the ratio below the limit.
        // "EVIL" comes last, so finding it shows that the member was read to its end.
        for (int i = 0; i < 128; ++i)
            dense += std::string(16384 - 9, 'x') + fmt::format("{:08x}\n", i);
        s = scan("dense.tar.gz", make_archive({"ustar", {"gzip"}},
                                              {{"a.txt", "small"}, {"b.txt", dense + "EVIL"}}));
        EXPECT_EQ(s.found, Found{"Test.Pattern-1 in b.txt"});
        EXPECT_EQ(s.notes, Found{});
    }

    // A zip that holds itself: the member is the file, byte for byte; walked once, not forever.
    {
        const std::string self = testing::make_self_containing_zip();
        const auto* bytes = reinterpret_cast<const uint8_t*>(self.data());
        ArchiveBudget budget;
        std::vector<std::string> members;
        // Walks the archive directly to prove what the sample is. The callback receives exactly
        // one member, equal to the file, so this call does not go down into members by itself; the
        // scan below does, and has to stop. The bytes are copied so that they can be compared
        // after the walk, and a note of any kind fails the test.
        walk_archive(
            {bytes, self.size()}, archive_kind({bytes, self.size()}), {}, budget,
            [&](std::string_view, std::span<const uint8_t> m) {
                members.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
            },
            [](const ArchiveNote& n) { ADD_FAILURE() << n.text; });
        ASSERT_EQ(members, Found{self});
        const auto t = std::chrono::steady_clock::now();
        s = scan("self.zip", self);
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
        EXPECT_EQ(s.found, Found{});
        EXPECT_EQ(s.errors, 0u);
    }

    // Damaged: cut in the middle, or bytes overwritten; what came before is still found.
    const std::string good = make_archive(
        {"ustar", {"gzip"}},
        {{"a.txt", "EVIL first"}, {"big.bin", std::string(300000, 'x')}, {"b.txt", "EVIL"}});
    s = scan("cut.tar.gz", good.substr(0, good.size() / 2));
    // b.txt lies beyond the cut, so only the first member's hit remains. The end of the note is
    // left open because it depends on how the reading failed.
    EXPECT_EQ(s.found, Found{"Test.Pattern-1 in a.txt"});
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_TRUE(s.notes[0].starts_with("damaged archive, scanned as far as it could be read: "))
        << s.notes[0];
    std::string garbled = make_archive({"zip"}, {{"a.txt", "EVIL"}, {"b.txt", "more"}});
    // Starts past the 30-byte local header and the 5-byte name of the first member, so the file
    // still begins like a zip. XOR with a value other than zero changes each byte it touches. What
    // can still be read after that is not fixed, so the check only limits the notes to one.
    for (size_t i = 40; i < garbled.size(); i += 7)
        garbled[i] = static_cast<char>(garbled[i] ^ 0x5A);
    s = scan("garbled.zip", garbled);
    EXPECT_LE(s.notes.size(), 1u);

    // Encrypted: named, not scanned; the rest is.
    s = scan("secret.zip", make_archive({"zip", {}, {"zip:encryption=zipcrypt"}, "pass"},
                                        {{"secret.txt", "EVIL"}}));
    // The rule would match the plain text, so an empty result shows that the member was not read.
    // The note names it, since a zip of this kind leaves member names readable.
    EXPECT_EQ(s.found, Found{});
    EXPECT_EQ(s.notes, Found{"encrypted member not scanned: secret.txt"});
}

// A gzip stream of plain data is decoded by the faster decoder where that is sure to give
// libarchive's result: on clean streams and on every way a stream can differ (more members,
// bytes after it, a wrong checksum or size, flags, an archive or another stream inside, a
// ratio or a limit reached), the members, notes and budget are those of libarchive's way.
TEST(PlainGzip, EitherDecoderGivesTheSameWalk) {
    struct Restore {
        ~Restore() { fast_plain_gzip = true; }
    } restore;
    struct Walk {
        std::vector<std::pair<std::string, std::string>> members;
        std::vector<std::string> notes;
        uint64_t bytes = 0, count = 0;
        bool operator==(const Walk&) const = default;
    };
    auto walk = [](const std::string& gz, const ArchiveLimits& limits, ArchiveBudget budget,
                   bool fast) {
        fast_plain_gzip = fast;
        Walk w;
        const std::span<const uint8_t> c(reinterpret_cast<const uint8_t*>(gz.data()), gz.size());
        walk_archive(
            c, archive_kind(c), limits, budget,
            [&](std::string_view name, std::span<const uint8_t> m) {
                w.members.emplace_back(
                    std::string(name),
                    std::string(reinterpret_cast<const char*>(m.data()), m.size()));
            },
            [&](const ArchiveNote& n) { w.notes.push_back(n.text); });
        w.bytes = budget.bytes;
        w.count = budget.members;
        return w;
    };
    std::string text;
    for (int i = 0; text.size() < (5 << 20); ++i)
        text += fmt::format("line {} of a changelog, with EVIL in it now and then\n", i * 7919);
    std::string binary(3 << 20, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto gz = [](const std::string& data) {
        return make_archive({"raw", {"gzip"}}, {{"x", data}});
    };
    std::vector<std::string> streams;
    for (const std::string& data :
         {std::string(), std::string("EVIL"), text.substr(0, 100000), text.substr(0, 1500000), text,
          binary, std::string(8 << 20, '\0'), std::string("#mtree\nthis line is EVIL\n"),
          make_archive({"ustar"}, {{"a.txt", "EVIL"}}), gz(text.substr(0, 5000)),
          make_archive({"zip"}, {{"z.txt", "EVIL"}})})
        streams.push_back(gz(data));
    const std::string small = gz(text.substr(0, 70000));
    streams.push_back(small + small);                      // two members
    streams.push_back(small + "trailing bytes");           // bytes after the stream
    streams.push_back(small.substr(0, small.size() - 3));  // cut short
    auto bytes = [](const std::string& x) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.data()), x.size());
    };
    auto any = [](uint64_t, uint64_t) { return true; };
    std::vector<uint8_t> inflated;
    ASSERT_EQ(gunzip_plain(bytes(small), inflated, any), std::optional<size_t>(70000));
    EXPECT_EQ(std::string(inflated.begin(), inflated.begin() + 70000), text.substr(0, 70000));
    for (const size_t at : {small.size() - 8, small.size() - 2, size_t{3}, small.size() / 2}) {
        std::string changed = small;  // the checksum, the size, the flags, the deflate
        changed[at] = static_cast<char>(changed[at] ^ (at == 3 ? 0x20 : 0x01));
        streams.push_back(changed);
        // A wrong trailer or flag is never taken for a clean stream.
        if (at != small.size() / 2) {
            EXPECT_EQ(gunzip_plain(bytes(changed), inflated, any), std::nullopt) << at;
        }
    }
    {
        std::string named = small;  // a stored name, which both read past
        named[3] = static_cast<char>(named[3] | 0x08);
        named.insert(10, std::string("changelog\0", 10));
        streams.push_back(named);
        std::string header_crc = small;
        header_crc[3] = static_cast<char>(header_crc[3] | 0x02);
        header_crc.insert(10, std::string("\0\0", 2));
        streams.push_back(header_crc);
    }
    const ArchiveLimits standard;
    ArchiveLimits tight;
    tight.max_member_size = 1500000;
    ArchiveBudget fresh, spent;
    spent.bytes = standard.max_total_bytes - 1400000;
    spent.members = standard.max_members - 1;
    ArchiveBudget full;
    full.members = standard.max_members;
    for (size_t k = 0; k < streams.size(); ++k) {
        const auto cases = {std::pair{standard, fresh}, std::pair{tight, fresh},
                            std::pair{standard, spent}, std::pair{standard, full}};
        for (const auto& [limits, budget] : cases) {
            const Walk fast = walk(streams[k], limits, budget, true);
            const Walk slow = walk(streams[k], limits, budget, false);
            EXPECT_EQ(fast, slow) << "stream " << k << ", limit " << limits.max_member_size
                                  << ", budget " << budget.bytes << ": fast " << fast.members.size()
                                  << " members, " << fast.notes.size() << " notes; slow "
                                  << slow.members.size() << ", " << slow.notes.size();
        }
    }
}

// Files that start like a weak magic but are not archives: no warning, no cost beyond a look.
TEST_F(Archives, LookalikesAreLeftAlone) {
    // The second sample contains zero bytes, so its length is given: 5 + 8 + 5 = 18. Without it
    // the string would end after the first byte.
    for (const std::string& bytes :
         {std::string("\xC7\x71 not a cpio at all, just text"),
          std::string("\x5D\0\0\x10\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF junk", 18),
          std::string("\x1F\x8B\x08 broken gzip"), std::string("PK\x03\x04 broken zip")}) {
        const Seen s = scan("look", bytes);
        EXPECT_EQ(s.found, Found{});
        // Only the cpio and lzma lookalikes must stay without a note, as their short magic can
        // easily begin ordinary data. For the broken gzip and zip a warning is allowed but not
        // required.
        if (bytes[0] == '\xC7' || bytes[0] == '\x5D') {
            EXPECT_EQ(s.notes, Found{}) << bytes;
        }
    }
}

}  // namespace
}  // namespace halvorne
