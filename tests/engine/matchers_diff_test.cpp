// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The fast matching layers against the plain algorithms, on many generated cases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "db/grammar.hpp"
#include "engine/automaton.hpp"
#include "engine/find_bytes.hpp"
#include "engine/matchers.hpp"
#include "engine/patterns.hpp"
#include "oracle.hpp"

namespace halvorne {
namespace {

std::string describe(const std::vector<Detection>& ds) {
    std::string s;
    for (const auto& d : ds)
        s += fmt::format("[{} @{} {}] ", d.virus_name, d.offset.value_or(0), d.detail.value_or(""));
    return s;
}

// Random bytes from a small alphabet so that patterns occur, overlap and repeat.
struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    size_t below(size_t n) { return static_cast<size_t>(rng() % n); }
    uint8_t byte(size_t alphabet) {
        static constexpr uint8_t kBytes[] = {0x00, 0x41, 0x90, 0xFF, 0x4D, 0x5A, 0x07, 0x12};
        return kBytes[below(alphabet)];
    }
    std::string hex(const std::vector<uint8_t>& bytes) {
        std::string s;
        for (uint8_t b : bytes)
            s += fmt::format("{:02x}", b);
        return s;
    }
};

// Lists the set's literal rules (no wildcard, at least 4 bytes), as loading does, and builds
// its matchers.
void build_matchers(SignatureSet& set) {
    for (size_t i = 0; i < set.patterns.rules.size(); ++i)
        if (!set.patterns.rules[i].has_mask() && set.patterns.rules[i].bytes_len >= 4)
            set.literal_index.push_back(static_cast<uint32_t>(i));
    auto built = build_pattern_matchers(set);
    EXPECT_TRUE(built);
    if (built) set.matchers = std::move(*built);
}

struct Case {
    SignatureSet set;
    std::vector<uint8_t> content;
};

Case make_case(Gen& g, size_t alphabet, size_t rules, size_t content_len, bool wildcards) {
    Case c;
    std::vector<std::vector<uint8_t>> picked;
    for (size_t r = 0; r < rules; ++r) {
        std::string hex;
        if (!picked.empty() && g.below(4) == 0) {
            // A suffix, prefix or copy of an earlier pattern.
            const auto& base = picked[g.below(picked.size())];
            const size_t cut = g.below(base.size());
            std::vector<uint8_t> piece = g.below(2)
                                             ? std::vector<uint8_t>(base.begin() + cut, base.end())
                                             : std::vector<uint8_t>(base.begin(), base.end() - cut);
            hex = g.hex(piece);
            picked.push_back(piece);
        } else {
            std::vector<uint8_t> piece(1 + g.below(12));
            for (auto& b : piece)
                b = g.byte(alphabet);
            picked.push_back(piece);
            for (size_t i = 0; i < piece.size(); ++i)
                hex += wildcards && g.below(5) == 0 ? "??" : fmt::format("{:02x}", piece[i]);
        }
        static constexpr const char* kTargets[] = {"0", "0", "0", "4", "3", "13"};
        std::string offset = "*";
        switch (g.below(5)) {
            case 0:
                offset = std::to_string(g.below(40));
                break;
            case 1:
                offset = fmt::format("{},{}", g.below(30), 10 + g.below(60));
                break;
            default:
                break;
        }
        parse_body_line(fmt::format("R{}:{}:{}:{}", r, kTargets[g.below(6)], offset, hex), c.set);
        if (g.below(3) == 0) {
            std::string line = fmt::format("L{};T;0&1", r);
            const size_t subs = 1 + g.below(3);
            for (size_t i = 0; i < subs; ++i) {
                std::vector<uint8_t> sub(1 + g.below(10));
                for (auto& b : sub)
                    b = g.byte(alphabet);
                line += ";" + g.hex(sub);
            }
            parse_logical_line(line, c.set);
        }
    }
    build_matchers(c.set);
    c.content.resize(content_len);
    for (auto& b : c.content)
        b = g.byte(alphabet);
    // Plant copies of some patterns, sometimes overlapping each other.
    for (size_t k = 0; k < 4 && !picked.empty() && content_len > 12; ++k) {
        const auto& p = picked[g.below(picked.size())];
        if (p.size() >= content_len) continue;
        const size_t at = g.below(content_len - p.size());
        std::copy(p.begin(), p.end(), c.content.begin() + static_cast<long>(at));
    }
    if (g.below(4) == 0 && content_len >= 2) {
        c.content[0] = 'M';
        c.content[1] = 'Z';
    }
    return c;
}

// The pattern stage on `content` as inspection runs it, checked against the plain algorithm.
std::vector<Detection> checked_patterns(const std::vector<uint8_t>& content,
                                        const SignatureSet& set) {
    static const std::filesystem::path path = "/f";
    static const std::string sha;
    const DetectionContext ctx{path, content.size(), sha};
    const uint32_t type = detect_file_type(content);
    MatchScratch scratch;
    auto found = match_patterns(content, type, set, ctx, scratch);
    EXPECT_EQ(found, oracle::match_patterns(content, type, set, ctx)) << describe(found);
    return found;
}

TEST(MatchersAgainstOracle, GeneratedCasesGiveIdenticalDetections) {
    Gen g(20261213);
    const std::filesystem::path path = "/x";
    const std::string sha = "";
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        const size_t alphabet = 2 + g.below(6);
        Case c = make_case(g, alphabet, 1 + g.below(30), g.below(300), g.below(2) == 0);
        const DetectionContext ctx{path, c.content.size(), sha};
        const uint32_t type = detect_file_type(c.content);
        MatchScratch scratch;
        const auto fast = match_patterns(c.content, type, c.set, ctx, scratch);
        const auto plain = oracle::match_patterns(c.content, type, c.set, ctx);
        ASSERT_EQ(fast, plain) << "round " << round << "\nfast:  " << describe(fast)
                               << "\nplain: " << describe(plain);
        const auto fast_logical = match_logical(c.content, c.set, ctx, scratch);
        const auto plain_logical = oracle::match_logical(c.content, c.set, ctx);
        ASSERT_EQ(fast_logical, plain_logical) << "round " << round;
        ++compared;
    }
    EXPECT_EQ(compared, 3000);
}

// Thousands of short literals, so that the keys probed at every position are many and runs
// take half keys (probed at even positions), beside wildcard rules whose runs are 1 to 6 bytes
// and logical rules of short subsignatures; occurrences planted at even and odd offsets.
TEST(MatchersAgainstOracle, ManyShortKeysGiveIdenticalDetections) {
    Gen g(4242);
    auto random_bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<uint8_t>(g.rng());
        return v;
    };
    for (int round = 0; round < 4; ++round) {
        AnchorIndex::vector_scan = round % 2 == 0;
        SignatureSet set;
        std::vector<std::vector<uint8_t>> planted;
        for (int r = 0; r < 5000; ++r) {
            planted.push_back(random_bytes(4 + g.below(3)));
            parse_body_line(fmt::format("Lit{}:0:*:{}", r, g.hex(planted.back())), set);
        }
        for (int r = 0; r < 300; ++r) {
            // Runs of 1 to 6 compared bytes between single wildcards.
            std::string hex;
            std::vector<uint8_t> bytes;
            for (size_t part = 0, parts = 1 + g.below(3); part < parts; ++part) {
                if (part > 0) hex += "??", bytes.push_back(static_cast<uint8_t>(g.rng()));
                const auto run = random_bytes(1 + g.below(6));
                hex += g.hex(run);
                bytes.insert(bytes.end(), run.begin(), run.end());
            }
            parse_body_line(fmt::format("Wild{}:0:*:{}", r, hex), set);
            if (r % 3 == 0) planted.push_back(bytes);
        }
        for (int r = 0; r < 200; ++r) {
            const auto a = random_bytes(2 + g.below(5)), b = random_bytes(2 + g.below(5));
            parse_logical_line(fmt::format("Log{};T;0&1;{};{}", r, g.hex(a), g.hex(b)), set);
            if (r % 4 == 0) planted.push_back(a), planted.push_back(b);
        }
        build_matchers(set);
        std::vector<uint8_t> content = random_bytes(6000 + g.below(2));
        for (int k = 0; k < 150; ++k) {
            const auto& p = planted[g.below(planted.size())];
            std::copy(p.begin(), p.end(),
                      content.begin() + static_cast<long>(g.below(content.size() - p.size())));
        }
        const auto found = checked_patterns(content, set);
        EXPECT_GT(found.size(), 20u) << "round " << round;
        const DetectionContext ctx{"/m", content.size(), ""};
        MatchScratch scratch;
        EXPECT_EQ(match_logical(content, set, ctx, scratch),
                  oracle::match_logical(content, set, ctx))
            << "round " << round;
    }
    AnchorIndex::vector_scan = true;
}

TEST(MatchersAgainstOracle, LongRunsOfOverlappingOccurrences) {
    // Hundreds of thousands of overlapping occurrences: the selection works in steps.
    SignatureSet set;
    for (const char* line : {"Z8:0:*:0000000000000000", "Z5:0:*:0000000000", "Z4:0:*:00000000",
                             "A:0:*:000000aa", "B:0:1000,2000:00000000aa"})
        parse_body_line(line, set);
    for (uint32_t i = 0; i < set.patterns.rules.size(); ++i)
        set.literal_index.push_back(i);
    set.matchers = std::move(*build_pattern_matchers(set));
    std::vector<uint8_t> content(300000, 0);
    content[150001] = 0xaa;
    content[1500] = 0xaa;
    checked_patterns(content, set);
    MatchScratch scratch;
    std::vector<std::span<const uint8_t>> pats;
    for (uint32_t pos : set.literal_index)
        pats.push_back(set.patterns.bytes(set.patterns.rules[pos]));
    const auto* m = set.matchers.get();
    m->scan(set, content, {.literal = true}, scratch);
    std::vector<oracle::Match> seq;
    for (const auto& x : scratch.literal)
        seq.push_back({x.start, x.pattern});
    EXPECT_EQ(seq, oracle::literal_sequence(content, pats));
}

TEST(MatchersAgainstOracle, WildcardCapCountsSkippedRules) {
    SignatureSet set;
    // 4095 wildcard rules for ELF files only, then two for any file: only the first is tried.
    for (int i = 0; i < 4095; ++i)
        parse_body_line(fmt::format("E{}:3:*:4d??90", i), set);
    parse_body_line("First:0:*:4d??90", set);
    parse_body_line("Second:0:*:4d5a??", set);
    set.matchers = std::move(*build_pattern_matchers(set));
    const auto found = checked_patterns({0x4d, 0x5a, 0x90, 0x00}, set);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].virus_name, "First");
}

TEST(MatchersAgainstOracle, WildcardFirstOccurrenceWhenHitsArriveLate) {
    // A run of period 5 whose bytes are chosen so that its sampled keys sit at different
    // offsets: the occurrence at 8 is reported before the one at 3, which still counts first.
    SignatureSet set;
    parse_body_line("Periodic:0:*:052161ff00052161ff00052161ff0005??", set);
    set.matchers = std::move(*build_pattern_matchers(set));
    std::vector<uint8_t> content = {0xee, 0xee, 0xee};
    for (int k = 0; k < 22; ++k)
        content.push_back(std::array<uint8_t, 5>{0x05, 0x21, 0x61, 0xff, 0x00}[k % 5]);
    const auto found = checked_patterns(content, set);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, 3u);
}

}  // namespace
}  // namespace halvorne

namespace halvorne {
namespace {

// Runs of 1 to 16 bytes, each anchored at an offset inside what it anchors, over small
// alphabets: after verification every start where the run occurs is reported exactly once,
// sampled or not, with the vector filter or without, the sampled filter's words chosen either
// way, and nothing arrives after the block it was promised in.
TEST(AnchorIndexAgainstOracle, EveryRunOccurrenceOnceWhateverItsLength) {
    using Words = AnchorIndex::SampledWords;
    std::mt19937_64 rng(99);
    size_t short_sampled = 0;
    for (int round = 0; round < 800; ++round) {
        AnchorIndex::vector_scan = round % 2 == 0;
        AnchorIndex::sampled_words = std::array{Words::Chosen, Words::Hashed,
                                                Words::ByPrefix}[static_cast<size_t>(round) % 3];
        // Some rounds hold enough keys for the three-byte bitmap, over a wider alphabet; their
        // runs of 7 to 10 bytes are then keyed like the dense ones.
        const bool many = round % 80 == 7 || round % 80 == 8;  // both with vectors and without
        const unsigned alphabet = many ? 64 : 2 + rng() % 3;
        std::vector<AnchorIndex::Entry> entries;
        std::vector<std::vector<uint8_t>> runs;
        std::vector<uint32_t> offsets;
        const size_t count = many ? 6000 : 1 + rng() % 40;
        for (uint32_t id = 0; id < count; ++id) {
            std::vector<uint8_t> run(many ? (rng() % 500 == 0 ? 1 : 2 + rng() % 9)
                                          : 1 + rng() % 16);
            for (auto& b : run)
                b = static_cast<uint8_t>(rng() % alphabet);
            if (run.size() >= AnchorIndex::kShortSampledRun &&
                run.size() < AnchorIndex::kSampledRun && AnchorIndex::run_is_sampled(run))
                ++short_sampled;
            runs.push_back(run);
            offsets.push_back(static_cast<uint32_t>(rng() % 3));
            AnchorIndex::anchor_run(run, offsets.back(), id, entries);
        }
        // Mostly short buffers; some span several blocks.
        std::vector<uint8_t> data(round % 25 == 0 ? 150000 + rng() % 70000 : rng() % 2000);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng() % alphabet);
        for (size_t k = 0; k < data.size() / 40; ++k) {  // plant some runs
            const auto& run = runs[rng() % runs.size()];
            if (run.size() < data.size())
                std::copy(run.begin(), run.end(),
                          data.begin() + static_cast<long>(rng() % (data.size() - run.size())));
        }
        std::vector<std::pair<size_t, uint32_t>> fast, plain;
        size_t promised = 0;
        const AnchorIndex index(entries);
        index.scan_keys(
            data,
            [&](uint32_t key, size_t pos, std::span<const AnchorIndex::Target> targets) {
                ASSERT_LT(key, index.key_count());
                ASSERT_TRUE(
                    std::is_sorted(targets.begin(), targets.end(),
                                   [](const auto& a, const auto& b) { return a.id < b.id; }));
                for (const AnchorIndex::Target& t : targets) {
                    if (pos < t.delta) continue;
                    const size_t start = pos - t.delta, at = start + offsets[t.id];
                    const auto& run = runs[t.id];
                    ASSERT_GT(at + run.size(), promised) << "round " << round;
                    // A hit is a candidate: verify the whole run, as the layers above do.
                    if (at + run.size() <= data.size() &&
                        std::equal(run.begin(), run.end(), data.begin() + static_cast<long>(at)))
                        fast.emplace_back(start, t.id);
                }
            },
            [&](size_t upto) {
                promised = upto;
                return true;
            });
        EXPECT_EQ(promised, data.size());
        for (size_t pos = 0; pos < data.size(); ++pos)
            for (uint32_t id = 0; id < runs.size(); ++id)
                if (pos >= offsets[id] && pos + runs[id].size() <= data.size() &&
                    std::equal(runs[id].begin(), runs[id].end(),
                               data.begin() + static_cast<long>(pos)))
                    plain.emplace_back(pos - offsets[id], id);
        std::sort(fast.begin(), fast.end());
        std::sort(plain.begin(), plain.end());
        ASSERT_EQ(fast, plain) << "round " << round;
    }
    AnchorIndex::vector_scan = true;
    AnchorIndex::sampled_words = Words::Chosen;
    EXPECT_GT(short_sampled, 1000u);  // the cases reach the 4-byte sampled keys
}

// The substring search against std::search, with and without vectors: needles of 1 to 40
// bytes over small alphabets (so that the tested bytes agree often and the full compare
// decides), planted anywhere including across the last vector block and at the very end.
TEST(FindBytesAgainstOracle, FirstOccurrenceAsThePlainSearch) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 3000; ++round) {
        const unsigned alphabet = 2 + rng() % 4;
        std::vector<uint8_t> hay(rng() % 300), needle(1 + rng() % (round % 10 == 0 ? 40 : 6));
        for (auto& b : hay)
            b = static_cast<uint8_t>(0x41 + rng() % alphabet);
        for (auto& b : needle)
            b = static_cast<uint8_t>(0x41 + rng() % alphabet);
        if (rng() % 2 && needle.size() <= hay.size()) {
            const size_t at = rng() % 3 == 0 ? hay.size() - needle.size()
                                             : rng() % (hay.size() - needle.size() + 1);
            std::copy(needle.begin(), needle.end(), hay.begin() + static_cast<long>(at));
        }
        const auto plain = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
        const uint8_t* expected = plain == hay.end() ? nullptr : hay.data() + (plain - hay.begin());
        for (const bool vector : {true, false})
            ASSERT_EQ(find_bytes(hay, needle, vector), expected)
                << "round " << round << (vector ? " vector" : " plain");
    }
}

// Keys crowded where lookups are searched rather than walked: every 3-byte key of one 2-byte
// prefix beside that prefix and its first byte as keys of their own, and several entries on
// one key; each occurrence is reported once per entry, whatever the key's width.
TEST(AnchorIndexAgainstOracle, CrowdedSlotsReportEveryKeyOnce) {
    std::vector<AnchorIndex::Entry> entries;
    std::vector<std::vector<uint8_t>> keys;
    auto add = [&](std::vector<uint8_t> key) {
        const auto id = static_cast<uint32_t>(keys.size());
        entries.push_back({AnchorIndex::key_at(key.data(), static_cast<unsigned>(key.size())), id,
                           0, static_cast<uint8_t>(key.size())});
        keys.push_back(std::move(key));
    };
    for (int b = 0; b < 256; ++b)
        add({0x41, 0x42, static_cast<uint8_t>(b)});
    add({0x41, 0x42});
    add({0x41});
    add({0x41, 0x42, 0x00});  // a second entry on a key already there
    std::mt19937 rng(5);
    std::vector<uint8_t> data(5000);
    for (auto& b : data)
        b = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : rng() % 2 ? 0x41 : 0x42;
    const AnchorIndex index(entries);
    EXPECT_EQ(index.key_count(), 258u);
    std::vector<std::pair<size_t, uint32_t>> fast, plain;
    index.scan(data, [&](uint32_t id, size_t start) { fast.emplace_back(start, id); });
    for (size_t pos = 0; pos < data.size(); ++pos)
        for (uint32_t id = 0; id < keys.size(); ++id)
            if (pos + keys[id].size() <= data.size() &&
                std::equal(keys[id].begin(), keys[id].end(), data.begin() + static_cast<long>(pos)))
                plain.emplace_back(pos, id);
    std::sort(fast.begin(), fast.end());
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(fast, plain);
}

TEST(FilenameIndexAgainstOracle, FirstRuleInLoadOrder) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 300; ++round) {
        SignatureSet set;
        for (int r = 0; r < 1 + static_cast<int>(rng() % 12); ++r) {
            std::string text(1 + rng() % 6, 'a');
            for (auto& ch : text)
                ch = static_cast<char>('a' + rng() % 3);
            parse_filename_line(fmt::format("N{}:x:{}", r, text), set);
        }
        set.matchers = std::move(*build_pattern_matchers(set));
        const auto* m = set.matchers.get();
        std::string name(rng() % 12, 'a');
        for (auto& ch : name)
            ch = static_cast<char>('a' + rng() % 3);
        long plain = -1;
        for (size_t r = 0; r < set.filename_rules.size() && plain < 0; ++r)
            if (name.find(set.filename_rules[r].text) != std::string::npos)
                plain = static_cast<long>(r);
        ASSERT_EQ(m->first_filename_match(set, name), plain) << name;
    }
}

}  // namespace
}  // namespace halvorne

namespace halvorne {
namespace {

// Strings over two or three byte values, many sharing prefixes and suffixes or repeating.
TEST(AutomatonAgainstOracle, NonOverlappingSequenceAndPresence) {
    Gen g(7);
    for (int round = 0; round < 1500; ++round) {
        const size_t alphabet = 2 + g.below(2);
        std::vector<std::vector<uint8_t>> strings(1 + g.below(round % 100 == 0 ? 300 : 12));
        for (auto& str : strings) {
            str.resize(1 + g.below(round % 7 == 0 ? 40 : 6));
            for (auto& b : str)
                b = g.byte(alphabet);
        }
        std::vector<std::span<const uint8_t>> spans(strings.begin(), strings.end());
        std::vector<uint32_t> ids(strings.size());
        std::iota(ids.begin(), ids.end(), 0u);
        std::vector<uint8_t> content(g.below(400));
        for (auto& b : content)
            b = g.byte(alphabet);
        const Automaton automaton(spans, ids);

        std::vector<oracle::Match> fast;
        automaton.each_nonoverlapping(content, [&](uint32_t id, size_t start) {
            fast.push_back({start, id});
        });
        ASSERT_EQ(fast, oracle::literal_sequence(content, spans)) << "round " << round;

        std::vector<uint32_t> found, plain;
        automaton.each_present(content, [&](uint32_t id) { found.push_back(id); });
        for (uint32_t i = 0; i < strings.size(); ++i) {
            // Identical strings are reported once, by the first of them.
            if (std::find(strings.begin(), strings.begin() + i, strings[i]) != strings.begin() + i)
                continue;
            if (std::search(content.begin(), content.end(), strings[i].begin(), strings[i].end()) !=
                content.end())
                plain.push_back(i);
        }
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found, plain) << "round " << round;
    }
}

// The exact path (taken when checking hits one by one would cost too much) leaves the same
// literal sequence, wildcard firsts and subsignature findings as the anchor path.
TEST(MatchersExactPath, SameResultsAsTheAnchorPath) {
    Gen g(4242);
    for (int round = 0; round < 2000; ++round) {
        Case c = make_case(g, 2 + g.below(6), 1 + g.below(40), g.below(600), g.below(2) == 0);
        const EngineMatchers& m = *c.set.matchers;
        MatchScratch fast, exact;
        const EngineMatchers::Want all{.literal = true, .wildcard = true, .logical = true};
        m.scan(c.set, c.content, all, fast);
        auto exact_want = all;
        exact_want.exact = true;
        m.scan(c.set, c.content, exact_want, exact);
        auto pairs = [](const MatchScratch& s) {
            std::vector<std::pair<uint64_t, uint32_t>> v;
            for (const auto& x : s.literal)
                v.emplace_back(x.start, x.pattern);
            return v;
        };
        ASSERT_EQ(pairs(fast), pairs(exact)) << "round " << round;
        ASSERT_EQ(fast.wildcard_first, exact.wildcard_first) << "round " << round;
        ASSERT_EQ(fast.sub_present, exact.sub_present) << "round " << round;
        EXPECT_EQ(m.first_logical_match(c.set, c.content, fast),
                  m.first_logical_match(c.set, c.content, exact))
            << "round " << round;
    }
}

// Puts the split settings back as they were.
struct SplitRestore {
    size_t from = EngineMatchers::split_from, segment = EngineMatchers::split_segment;
    ~SplitRestore() {
        EngineMatchers::split_from = from;
        EngineMatchers::split_segment = segment;
    }
};

// Content split into segments scanned side by side (the smallest segments, so that
// occurrences, overlaps and wildcard and subsignature hits cross many boundaries) gives what
// one pass over the whole gives; so does a run of overlapping occurrences the selection has to
// follow across every boundary.
TEST(MatchersSplit, SegmentsSideBySideGiveTheResultsOfOnePass) {
    const SplitRestore restore;
    auto scan = [](const Case& c, bool split, MatchScratch& s) {
        EngineMatchers::split_from = split ? 0 : SIZE_MAX;
        EngineMatchers::split_segment = AnchorIndex::kScanBlock;
        c.set.matchers->scan(c.set, c.content, {.literal = true, .wildcard = true, .logical = true},
                             s);
    };
    auto pairs = [](const MatchScratch& s) {
        std::vector<std::pair<uint64_t, uint32_t>> v;
        for (const auto& x : s.literal)
            v.emplace_back(x.start, x.pattern);
        return v;
    };
    Gen g(20270104);
    for (int round = 0; round < 40; ++round) {
        // Two or three bytes make occurrences overlap everywhere, boundaries included.
        Case c = make_case(g, round % 2 ? 2 + g.below(2) : 2 + g.below(5), 10 + g.below(40),
                           AnchorIndex::kScanBlock + g.below(5 * AnchorIndex::kScanBlock),
                           g.below(2) == 0);
        MatchScratch one, split;
        scan(c, false, one);
        scan(c, true, split);
        ASSERT_EQ(split.exact_scans, 0u) << "round " << round;
        ASSERT_EQ(pairs(split), pairs(one)) << "round " << round;
        ASSERT_EQ(split.wildcard_first, one.wildcard_first) << "round " << round;
        ASSERT_EQ(split.sub_present, one.sub_present) << "round " << round;
        const EngineMatchers& m = *c.set.matchers;
        EXPECT_EQ(m.first_logical_match(c.set, c.content, split),
                  m.first_logical_match(c.set, c.content, one))
            << "round " << round;
    }
    // An occurrence found before a boundary and one found after it that ends first: the later
    // found is selected, as one pass selects it. A wildcard rule that fits in every segment:
    // its first fit is the one reported, whichever worker found which.
    {
        constexpr size_t b = AnchorIndex::kScanBlock;
        Case c;
        for (const char* line :
             {"X:0:*:a1a2a3a4a5a6a7a8a9aaabac", "Y:0:*:a8a9aaab", "W:0:*:c1c2??c4c5c6c7c8c9cacbcc"})
            parse_body_line(line, c.set);
        build_matchers(c.set);
        c.content.assign(8 * b, 0x11);
        const uint8_t x[] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
                             0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
        std::copy(std::begin(x), std::end(x), c.content.begin() + b - 7);
        const uint8_t w[] = {0xc1, 0xc2, 0x00, 0xc4, 0xc5, 0xc6,
                             0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc};
        for (size_t k = 7; k-- > 0;)
            std::copy(std::begin(w), std::end(w), c.content.begin() + k * b + 1000);
        MatchScratch split;
        for (int again = 0; again < 20; ++again) {
            scan(c, true, split);
            ASSERT_EQ(pairs(split), (std::vector<std::pair<uint64_t, uint32_t>>{{b, 1}}));
            ASSERT_EQ(split.wildcard_first, (std::vector<int64_t>{1000}));
        }
    }
    // Overlapping runs: a period-5 pattern over zeros shifted by one at every boundary would
    // give another sequence if a segment's selection started afresh.
    Case c;
    for (const char* line : {"Z5:0:*:0000000000", "Z4:0:*:00000000", "A:0:*:000000aa"})
        parse_body_line(line, c.set);
    build_matchers(c.set);
    c.content.assign(5 * AnchorIndex::kScanBlock + 7, 0);
    c.content[3 * AnchorIndex::kScanBlock + 1] = 0xaa;
    MatchScratch split;
    scan(c, true, split);
    std::vector<std::span<const uint8_t>> pats;
    for (uint32_t pos : c.set.literal_index)
        pats.push_back(c.set.patterns.bytes(c.set.patterns.rules[pos]));
    std::vector<oracle::Match> seq;
    for (const auto& x : split.literal)
        seq.push_back({x.start, x.pattern});
    EXPECT_EQ(seq, oracle::literal_sequence(c.content, pats));
}

// Rule sets made to defeat checking anchor hits one by one, each against 1 MiB of content
// made for it. They finish quickly (linear work) and find what the rules say.
struct Hostile {
    const char* what;
    std::vector<std::string> lines;
    std::vector<uint8_t> content;
};

std::vector<Hostile> hostile_cases() {
    constexpr size_t kMiB = size_t{1} << 20;
    std::vector<Hostile> cases;
    {
        // Distinct literals sharing their first four bytes, against those bytes repeated.
        Hostile h{"shared prefix", {}, {}};
        for (int i = 0; i < 10000; ++i)
            h.lines.push_back(fmt::format("P{}:0:*:41424344{:08x}", i, i * 2654435761u));
        for (size_t i = 0; i < kMiB; ++i)
            h.content.push_back("ABCD"[i % 4]);
        cases.push_back(std::move(h));
    }
    {
        // Literals that are runs of one byte with a distinct tail, against that byte.
        Hostile h{"long shared runs", {}, {}};
        for (int i = 0; i < 2000; ++i)
            h.lines.push_back(fmt::format("R{}:0:*:{}{:04x}", i, std::string(2 * 40, '7'), i));
        h.content.assign(kMiB, 0x77);
        cases.push_back(std::move(h));
    }
    {
        // One literal of 100,001 bytes, against its first byte.
        Hostile h{"one long literal", {}, {}};
        h.lines.push_back("Long:0:*:" + std::string(2 * 100000, '5') + "66");
        h.content.assign(kMiB, 0x55);
        cases.push_back(std::move(h));
    }
    {
        // Many identical rules, and one body line of identical pieces, against their bytes.
        Hostile h{"identical rules", {}, {}};
        for (int i = 0; i < 1000; ++i)
            h.lines.push_back(fmt::format("Same{}:0:*:9090909090909090", i));
        std::string pieces = "Pieces:0:*:90909090";
        for (int i = 1; i < 2000; ++i)
            pieces += "*90909090";
        h.lines.push_back(pieces);
        h.content.assign(kMiB, 0x90);
        cases.push_back(std::move(h));
    }
    {
        // Logical rules all keyed on one present subsignature, each also needing its own:
        // only those of rules 0x1122 (inside the key) and 0x1387 (at the end) are there.
        Hostile h{"crowded logical key", {}, {}};
        for (int i = 0; i < 5000; ++i)
            h.lines.push_back(fmt::format("L{};T;0&1;{}11223344;{}{:04x}", i,
                                          std::string(2 * 30, 'a'), std::string(2 * 6, 'a'), i));
        h.content.assign(kMiB, 0xaa);
        for (const uint8_t b : {0x11, 0x22, 0x33, 0x44})
            h.content[30 + b / 0x11 - 1] = b;
        h.content[kMiB - 2] = 0x13;
        h.content[kMiB - 1] = 0x87;
        cases.push_back(std::move(h));
    }
    return cases;
}

TEST(MatchersHostileRules, LinearWorkAndTheSameResultsAsTheRules) {
    for (const Hostile& h : hostile_cases()) {
        SignatureSet set;
        for (const std::string& line : h.lines) {
            if (line.find(';') != std::string::npos)
                parse_logical_line(line, set);
            else
                parse_body_line(line, set);
        }
        build_matchers(set);
        const std::filesystem::path path = "/h";
        const std::string sha;
        MatchScratch scratch;
        const DetectionContext ctx{path, h.content.size(), sha};
        const auto found = match_patterns(h.content, 0, set, ctx, scratch);
        const auto logical = match_logical(h.content, set, ctx, scratch);
        // The plain algorithms on the first 4 KiB (their cost grows with rules x content).
        const std::vector<uint8_t> head(h.content.begin(), h.content.begin() + 4096);
        const DetectionContext head_ctx{path, head.size(), sha};
        EXPECT_EQ(match_patterns(head, 0, set, head_ctx, scratch),
                  oracle::match_patterns(head, 0, set, head_ctx))
            << h.what;
        EXPECT_EQ(match_logical(head, set, head_ctx, scratch),
                  oracle::match_logical(head, set, head_ctx))
            << h.what;
        // What the whole content gives, from the rules.
        if (std::string_view(h.what) == "identical rules") {
            // The 4-byte pieces end first; every later match overlaps or repeats a name.
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].virus_name, "Pieces");
            EXPECT_EQ(found[0].offset, 0u);
        } else {
            EXPECT_TRUE(found.empty()) << h.what << ": " << describe(found);
        }
        if (std::string_view(h.what) == "crowded logical key") {
            ASSERT_TRUE(logical);
            EXPECT_EQ(logical->virus_name, "L4386");  // the first of them in load order
        } else {
            EXPECT_FALSE(logical) << h.what;
        }
    }
}

}  // namespace
// Threads outside the pool that lend a hand to split scans between their own work (as the
// workers of a scan of many files do) take segments too, and the results stay those of one
// pass; with no split scan under way they find nothing to do.
TEST(MatchersSplit, HelpersBetweenFilesGiveTheResultsOfOnePass) {
    const SplitRestore restore;
    EXPECT_FALSE(EngineMatchers::help_split_scans());
    std::atomic<bool> stop{false};
    std::atomic<unsigned> helped{0};
    std::vector<std::thread> helpers;
    for (int t = 0; t < 3; ++t)
        helpers.emplace_back([&] {
            while (!stop.load()) {
                if (EngineMatchers::help_split_scans()) {
                    ++helped;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    Gen g(20270105);
    for (int round = 0; round < 30; ++round) {
        Case c = make_case(g, 2 + g.below(5), 10 + g.below(40),
                           (32 + g.below(32)) * AnchorIndex::kScanBlock + g.below(1000),
                           g.below(2) == 0);
        const EngineMatchers::Want want{.literal = true, .wildcard = true, .logical = true};
        MatchScratch one, split;
        EngineMatchers::split_from = SIZE_MAX;
        c.set.matchers->scan(c.set, c.content, want, one);
        EngineMatchers::split_from = 0;
        EngineMatchers::split_segment = AnchorIndex::kScanBlock;
        c.set.matchers->scan(c.set, c.content, want, split);
        std::vector<std::pair<uint64_t, uint32_t>> a, b;
        for (const auto& x : one.literal)
            a.emplace_back(x.start, x.pattern);
        for (const auto& x : split.literal)
            b.emplace_back(x.start, x.pattern);
        ASSERT_EQ(b, a) << "round " << round;
        ASSERT_EQ(split.wildcard_first, one.wildcard_first) << "round " << round;
        ASSERT_EQ(split.sub_present, one.sub_present) << "round " << round;
    }
    stop = true;
    for (auto& t : helpers)
        t.join();
    EXPECT_GT(helped.load(), 0u) << "no helper ever took a segment";
    EXPECT_FALSE(EngineMatchers::help_split_scans());
}

}  // namespace halvorne
