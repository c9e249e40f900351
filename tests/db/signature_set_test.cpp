// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/log.hpp"
#include "db/cvd_writer.hpp"
#include "db/signature_set.hpp"
#include "describe.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {

// Gives the tests a reference to the private buffer, so that they can compare its bytes or put a
// damaged one in its place. It stands outside the unnamed namespace because a type in there would
// be a different one from the halvorne::NamePoolTestAccess that NamePool can name as a friend.
struct NamePoolTestAccess {
    static PodVector<uint8_t>& pool(NamePool& p) { return p.pool_; }
};

namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::TempDir;

const std::string kMd5 = "44d88612fea8a8f36de82e1278abb02f";

// An id is the position in the order of adding, so a repeated name gets a new one. Id 3 lies past
// the end and reads as empty, just like the empty name stored under id 2.
TEST(NamePool, IdsFollowInsertionAndNamesAreNeverShared) {
    NamePool pool;
    EXPECT_EQ(pool.add("Same"), 0u);
    EXPECT_EQ(pool.add("Same"), 1u);
    EXPECT_EQ(pool.add(""), 2u);
    EXPECT_EQ(pool.name_of(1), "Same");
    EXPECT_EQ(pool.name_of(2), "");
    EXPECT_EQ(pool.name_of(3), "");
}

TEST(NamePool, RunsOfSharedBeginningsAreSmallAndReadBackWhole) {
    // Names as databases list them: families in runs, numbers counting up; some odd ones.
    NamePool pool;
    std::vector<std::string> names;
    // The fixed seed makes the same names, and so the same pool size, in each run.
    std::mt19937 rng(3);
    for (int i = 0; i < 100000; ++i) {
        const int family = i / 700;
        // About one name in fifty is zero to two letters x. Such a name shares nothing with its
        // neighbours, so it breaks the run, and the next one has to recover from that.
        names.push_back(rng() % 50 == 0 ? std::string(rng() % 3, 'x')
                                        : fmt::format("Win.Trojan.Family{}-{}-{}", family,
                                                      7000000 + i * 3, rng() % 3));
        ASSERT_EQ(pool.add(names.back()), static_cast<NameId>(i));
    }
    pool.shrink_to_fit();
    // At most 1.5 bytes a name: 150000 for the 100000 names. This can only be met if a name is
    // stored as its difference from the ones before.
    EXPECT_LT(pool.bytes(), names.size() * 3 / 2) << pool.bytes();  // 30 bytes each as they are
    // Steps of one to seven ids read neighbours as well as names further on, so a name must come
    // out right without the one before it having been asked for.
    for (size_t i = 0; i < names.size(); i += 1 + rng() % 7)
        ASSERT_EQ(pool.name_of(static_cast<NameId>(i)), names[i]) << i;
    EXPECT_EQ(pool.name_of(static_cast<NameId>(names.size())), "");
}

// Names read back whole whichever way they follow one another: numbers up and down, leading
// zeros, digit runs too long to be numbers, runs of equal length, numbers that gain a digit,
// another family, names without digits.
TEST(NamePool, NumberStepsReadBackWhole) {
    // "Fam-007-0" has zeros that a plain number would lose, 12345678901 does not fit 32 bits, and
    // 999999999 to 1000000000 gains a digit. In the last run ï and ö begin with the same byte C3,
    // so the shared beginning of two names can end inside a character.
    const std::vector<std::vector<std::string>> runs = {
        {"Fam-1000-0", "Fam-1003-1", "Fam-999-0", "Fam-1000-12", "Fam-5-0"},
        {"Fam-007-0", "Fam-008-0", "Fam-9-0", "Fam-09-1", "Fam-0-0", "Fam-0-1"},
        {"A-12345678901-0", "A-12345678902-0", "A-999999999-0", "A-1000000000-0"},
        {"Win32.X-12-34", "Win32.X-12-35", "Win32.X-13-34", "Win33.X-13-34", "Win33.Y-13-34"},
        {"plain", "plain2", "plain", "", "7", "8", "80", "x8", "8x", "8x9"},
        {"Ünï-100-0", "Ünï-101-0", "Ünï-101-0", "Ünï-101-0", "Ünö-101-0"},
    };
    for (const auto& run : runs) {
        NamePool pool;
        for (const auto& n : run)
            pool.add(n);
        // Read once as added and once after shrink_to_fit, since both forms of the pool must give
        // the same names.
        for (size_t i = 0; i < run.size(); ++i)
            EXPECT_EQ(pool.name_of(static_cast<NameId>(i)), run[i]) << i;
        pool.shrink_to_fit();
        for (size_t i = 0; i < run.size(); ++i)
            EXPECT_EQ(pool.name_of(static_cast<NameId>(i)), run[i]) << i;
    }
}

// Packing the blocks on several threads gives the bytes one thread gives (a compiled file is
// the same bytes for the same databases); a damaged packed block reads as empty names.
TEST(NamePool, PackedTheSameOnAnyThreadsAndDamageReadsEmpty) {
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i)
        names.push_back(fmt::format("Unix.Malware.Agent{}-{}-{}", i / 300, 9000000 + 2 * i, i % 3));
    // Comes last, at index 5000, and is longer than a name may be, so it is also cut.
    names.push_back(std::string(70000, 'z'));  // a block far larger than the others
    auto packed = [&](unsigned threads) {
        NamePool pool;
        for (const auto& n : names)
            pool.add(n);
        pool.shrink_to_fit(threads);
        return pool;
    };
    NamePool one = packed(1);
    for (unsigned threads : {2u, 3u, 8u}) {
        NamePool many = packed(threads);
        auto& a = NamePoolTestAccess::pool(one);
        auto& b = NamePoolTestAccess::pool(many);
        // Compares the stored bytes and not just the names read from them, as two different
        // packings could give the same names.
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << threads;
    }
    // The limit of 20000 bytes also covers the long last name, which must therefore pack down to
    // little.
    EXPECT_LT(one.bytes(), 5000u * 4);
    // Steps of 37 go from 4995 past the end and miss the long name at index 5000, which is checked
    // by its length below.
    for (size_t i = 0; i < names.size(); i += 37)
        ASSERT_EQ(one.name_of(static_cast<NameId>(i)), names[i].substr(0, NamePool::kMaxNameBytes));
    EXPECT_EQ(one.name_of(static_cast<NameId>(names.size() - 1)).size(), 65535u);

    auto& raw = NamePoolTestAccess::pool(one);
    // The damaged bytes are built in a buffer of their own, which then takes the place of the
    // pool's. XOR with a value other than 0 changes each byte it touches, here one in seven across
    // all blocks.
    PodVector<uint8_t> flipped;
    flipped.append(raw.data(), raw.size());
    for (size_t i = 0; i < flipped.size(); i += 7)
        flipped.data()[i] ^= 0x5A;
    raw = std::move(flipped);
    // The results are dropped because no particular name is expected from damaged bytes; the point
    // is that each read returns.
    for (size_t i = 0; i < names.size(); i += 13)
        (void)one.name_of(static_cast<NameId>(i));  // whatever it reads, it neither crashes
}

TEST(NamePool, LongNamesAreCutAt65535Bytes) {
    NamePool pool;
    // 65535 is the largest length that fits 16 bits.
    const NameId ascii = pool.add(std::string(70000, 'a'));
    EXPECT_EQ(pool.name_of(ascii).size(), 65535u);
    // "é" is two bytes: 65534 bytes of 'b' then "é" puts the cut inside the character.
    const NameId cut = pool.add(std::string(65534, 'b') + "\xC3\xA9tail");
    // The cut leaves C3 without its second byte. The result is no longer valid UTF-8, and the
    // whole name reads as empty, not just its last character.
    EXPECT_EQ(pool.name_of(cut), "");
    // One letter fewer: 65533 + 2 = 65535, so the character just fits and only "tail" is lost.
    const NameId whole = pool.add(std::string(65533, 'b') + "\xC3\xA9tail");
    EXPECT_EQ(pool.name_of(whole).size(), 65535u);
}

TEST(NamePool, TruncatedEntryReadsAsEmpty) {
    NamePool pool;
    pool.add("abc");
    const NameId last = pool.add("abcdef");
    // Cut the buffer inside the last entry.
    auto& raw = NamePoolTestAccess::pool(pool);
    PodVector<uint8_t> shorter;
    // Two bytes fewer end the buffer inside "abcdef". The entry before it is complete and must
    // still be readable.
    shorter.append(raw.data(), raw.size() - 2);
    raw = std::move(shorter);
    EXPECT_EQ(pool.name_of(0), "abc");
    EXPECT_EQ(pool.name_of(last), "");
}

// Packed tables against a plain search of the records as they were added, over tables small
// (searched whole) and large (prefix-indexed), with sizes and names of one to four bytes.
TEST(DigestTables, PackedLookupsAgreeWithAPlainSearch) {
    struct Case {
        uint32_t records, max_size, name_step;
        // 0 stands for the full range of byte values.
        uint8_t digest_bytes;  // digest bytes drawn from [0, digest_bytes): shared prefixes
    };
    // The largest sizes need one, three or four bytes. The names reach 19939003 with a step of
    // 997, which takes four bytes, and 16380000 with a step of 4000, which takes three. Digest
    // bytes of just 0 and 1 leave 65536 different MD5 digests for 4096 records, so the same digest
    // is likely to turn up with several sizes.
    const Case cases[] = {
        {300, 3, 1, 4},       {5000, 3, 1, 4},
        {5000, 70000, 3, 0},  {20000, UINT32_MAX, 997, 0},
        {4096, 200, 4000, 2}, {4095, 1u << 24, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} records, sizes to {}", c.records, c.max_size));
        std::mt19937 rng(c.records ^ c.max_size);
        auto byte = [&] {
            return static_cast<uint8_t>(c.digest_bytes ? rng() % c.digest_bytes : rng());
        };
        DigestTables t;
        std::vector<SizedDigestRule<16>> sized;
        std::vector<AnySizeDigestRule<32>> any;
        for (uint32_t i = 0; i < c.records; ++i) {
            SizedDigestRule<16> r{};
            for (auto& b : r.digest)
                b = byte();
            // The sum is done in 64 bits: with a largest size of UINT32_MAX, adding 1 in 32 bits
            // would give 0 and a division by zero.
            r.size = static_cast<uint32_t>(rng() % (uint64_t{c.max_size} + 1));
            // Names grow with i, so among equal records the first one added also has the lowest
            // name and comes first in sorted order.
            r.name = i * c.name_step;
            sized.push_back(r);
            t.md5_sized.add(r);
            AnySizeDigestRule<32> a{};
            for (auto& b : a.digest)
                b = byte();
            a.name = i * c.name_step;
            any.push_back(a);
            t.sha256_any.add(a);
        }
        // Has to come after the last add: the lookups and the iteration below rely on sorted
        // tables.
        t.sort();
        ASSERT_EQ(t.md5_sized.size(), c.records);
        // The first rule added with the digest (and size).
        std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, NameId> first_sized;
        std::map<std::array<uint8_t, 32>, NameId> first_any;
        for (const auto& r : sized)
            first_sized.emplace(std::pair(r.digest, r.size), r.name);
        for (const auto& r : any)
            first_any.emplace(r.digest, r.name);
        auto plain_sized = [&](const std::array<uint8_t, 16>& d, uint32_t size) {
            const auto it = first_sized.find({d, size});
            return it == first_sized.end() ? std::nullopt : std::optional<NameId>(it->second);
        };
        auto plain_any = [&](const std::array<uint8_t, 32>& d) {
            const auto it = first_any.find(d);
            return it == first_any.end() ? std::nullopt : std::optional<NameId>(it->second);
        };
        // Iteration gives back every record, in digest, size, name order.
        std::vector<SizedDigestRule<16>> back;
        t.md5_sized.each([&](const SizedDigestRule<16>& r) { back.push_back(r); });
        auto key = [](const SizedDigestRule<16>& r) { return std::tie(r.digest, r.size, r.name); };
        auto expected = sized;
        std::ranges::sort(expected, {}, key);
        ASSERT_EQ(back.size(), expected.size());
        for (size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(key(back[i]), key(expected[i])) << i;
        for (size_t i = 0; i < sized.size(); i += 3) {
            const auto& r = sized[i];
            ASSERT_EQ(t.find_md5(r.digest, r.size), plain_sized(r.digest, r.size));
            // The size is compared by its low 32 bits.
            EXPECT_EQ(t.find_md5(r.digest, (uint64_t{1} << 32) + r.size),
                      plain_sized(r.digest, r.size));
            // The next size may well belong to another record with this digest, so the expected
            // answer comes from the map and is not simply "not found".
            EXPECT_EQ(t.find_md5(r.digest, r.size + 1), plain_sized(r.digest, r.size + 1));
            auto other = r.digest;
            // A change in the last byte leaves the prefix as it was, so the search lands in the
            // same place and has to compare the digest to its end.
            other[15] ^= 1;
            EXPECT_EQ(t.find_md5(other, r.size), plain_sized(other, r.size));
        }
        for (size_t i = 0; i < any.size(); i += 3) {
            ASSERT_EQ(t.find_sha256_any(any[i].digest), plain_any(any[i].digest));
            auto other = any[i].digest;
            other[0] ^= 1;  // another prefix
            EXPECT_EQ(t.find_sha256_any(other), plain_any(other));
        }
        // Nothing was added to these two tables, so this is a lookup in an empty one.
        EXPECT_FALSE(t.find_md5_any(std::array<uint8_t, 16>{}));
        EXPECT_FALSE(t.find_sha256(std::array<uint8_t, 32>{}, 1));
    }
}

struct Fixture {
    TempDir tmp;
    fs::path write(const std::string& name, std::vector<CvdMember> members) {
        const fs::path p = tmp / name;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a path.
        EXPECT_TRUE(write_cvd(p, members));
        return p;
    }
};

TEST(LoadDatabases, RulesCountsAndNamesFollowFileMemberAndLineOrder) {
    Fixture f;
    // The line with "zz" pools its name without a rule, and the section line with "*" does
    // neither. The one body line makes three rules and pools D three times.
    const auto main =
        f.write("main.cvd", {
                                {"main.hdb", kMd5 + ":68:A\n" + kMd5 + ":*:B\nzz:1:BadDigest\n"},
                                {"main.mdb", "100:" + kMd5 + ":C\n*:" + kMd5 + ":Dropped\n"},
                                {"main.ndb", "D:0:*:aabbccdd*aabb*aa??bbcc\n"},
                                {"main.ldb", "E;T;0&1;aabb;ccdd\nF;T;0;eeff\n"},
                                {"main.cdb", "G::Invoice.EXE\n"},
                                {"main.info", "ignored\n"},
                            });
    const auto daily = f.write("daily.cvd", {{"daily.hdb", kMd5 + ":68:H\n"}});
    // The order of the paths sets the order of the ids: A is 0 from main.cvd, H is 10 from
    // daily.cvd.
    auto set = load_databases({main, daily});
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->database_names, (std::vector<std::string>{"main.cvd", "daily.cvd"}));
    const auto& c = set->counts;
    EXPECT_EQ(c.hash, 3u);
    EXPECT_EQ(c.section, 1u);
    EXPECT_EQ(c.pattern, 3u);
    EXPECT_EQ(c.logical, 2u);
    EXPECT_EQ(c.name, 1u);
    // 3 + 1 + 3 + 2 + 1 rules. There is one name more than that, since BadDigest has an entry but
    // no rule.
    EXPECT_EQ(c.total, 10u);
    // Names: A B BadDigest C D D D E F G H, ids in that order.
    EXPECT_EQ(set->names.size(), 11u);
    EXPECT_EQ(set->name_of(2), "BadDigest");
    EXPECT_EQ(set->name_of(10), "H");
    // Only the unmasked rule of 4 bytes or more feeds the automaton.
    EXPECT_EQ(std::vector<uint32_t>(set->literal_index.begin(), set->literal_index.end()),
              std::vector<uint32_t>{0});
    EXPECT_GE(set->load_seconds, 0.0);
    const auto d = kMd5;
    // The digest rules are sorted, so H stands next to A despite coming from the second file.
    // Their digest and size are equal, and the lower name id goes first. Sized rules are listed
    // ahead of any-size ones, which puts B after both.
    EXPECT_EQ(describe(*set),
              (std::vector<std::string>{
                  "md5 " + d + " 68 A", "md5 " + d + " 68 H", "md5* " + d + " B",
                  "sec-md5 " + d + " 100 C", "pat aabbccdd mask=- off=0,0 t=0x0 D",
                  "pat aabb mask=- off=0,0 t=0x0 D", "pat aa00bbcc mask=0100 off=0,0 t=0x0 D",
                  "ldb aabb|ccdd E", "ldb eeff F", "cdb invoice.exe G"}));
}

TEST(LoadDatabases, EmptyDatabasesGiveZeroCounts) {
    Fixture f;
    // No rule comes from a .cbc member, yet the load succeeds. The same holds below for an empty
    // list of databases.
    auto set = load_databases({f.write("bytecode.cvd", {{"bytecode.cbc", "x\n"}})});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->counts.total, 0u);
    EXPECT_TRUE(set->literal_index.empty());
    auto none = load_databases({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->counts.total, 0u);
}

TEST(LoadDatabases, FirstErrorEndsTheWholeLoad) {
    Fixture f;
    const auto good = f.write("a.cvd", {{"a.hdb", kMd5 + ":68:A\n"}});
    const auto bad = f.write("b.cvd", {{"b.hdb", "\xFF\n"}});
    // Two of the three files are faulty, and the order of the arguments decides which error is
    // reported: here the bad line in b.cvd, below the missing file. The rules of a.cvd are not
    // handed out in either case, as the result holds the error instead of a set.
    auto set = load_databases({good, bad, f.tmp / "missing.cvd"});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "stream did not contain valid UTF-8");
    set = load_databases({good, f.tmp / "missing.cvd", bad});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "opening " + (f.tmp / "missing.cvd").native());
}

}  // namespace
}  // namespace halvorne
