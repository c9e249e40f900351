// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/patterns.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace halvorne {

namespace {

// The size test comes first, so a content shorter than the prefix is refused before any byte is
// compared.
bool starts_with(std::span<const uint8_t> c, std::initializer_list<uint8_t> prefix) {
    return c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
}

// Target 0 means the rule fits any file; otherwise one shared bit is enough. A target of 0xC
// accepts type 0x4 or 0x8, while type 0 (not recognised) is accepted only by rules with target 0.
bool applicable(const PatternRule& rule, uint32_t type_bits) {
    return rule.target == 0 || (rule.target & type_bits) != 0;
}

// Both ends are inclusive, and a max_offset of 0 means no upper limit: with 16 and 32, positions
// 16 and 32 pass and 33 fails; with 16 and 0, everything from 16 on passes.
bool within_offsets(const PatternRule& rule, uint64_t pos) {
    return pos >= rule.min_offset && (rule.max_offset == 0 || pos <= rule.max_offset);
}

Detection pattern_detection(const SignatureSet& set, const PatternRule& rule, uint64_t pos,
                            const DetectionContext& ctx) {
    return Detection{ctx.path,
                     set.name_of(rule.name),
                     DetectionKind::Pattern,
                     Severity::Malicious,
                     ctx.sha256,
                     ctx.size,
                     pos,
                     std::string(set.patterns.text(rule))};
}

// Without compiled matchers: the first match of `rule` by trying every start position.
std::optional<uint64_t> first_masked_match(const SignatureSet& set, const PatternRule& rule,
                                           std::span<const uint8_t> c) {
    const auto bytes = set.patterns.bytes(rule);
    const auto mask = set.patterns.mask(rule);
    // Adding to m instead of subtracting the lengths keeps the unsigned arithmetic from wrapping
    // when the content is shorter than the rule; the loop then never runs.
    for (uint64_t m = 0; m + bytes.size() <= c.size(); ++m) {
        size_t i = 0;
        // A set mask bit makes its byte a wildcard. The bits sit in 64-bit words, lowest first, so
        // byte 70 is bit 6 of word 1.
        while (i < bytes.size() && (((mask[i / 64] >> (i % 64)) & 1) || c[m + i] == bytes[i]))
            ++i;
        if (i == bytes.size()) return m;
    }
    return std::nullopt;
}

}  // namespace

uint32_t detect_file_type(std::span<const uint8_t> c) {
    const size_t n = c.size();
    if (n < 2) return 0;
    if (starts_with(c, {'M', 'Z'})) return 0x8;
    // The short lengths are settled here, so a two-byte content can only be the MZ type and the
    // tests below have at least three bytes.
    if (n == 2) return 0;
    if (n == 3) {
        if (starts_with(c, {0x1F, 0x8B, 0x08})) return 0x8000;
        if (starts_with(c, {'C', 'W', 'S'})) return 0x200;
        return 0;
    }
    // The fifth byte is the ELF class, where 2 means 64-bit. A content of just the four magic
    // bytes has no class byte and counts as 0x4.
    if (starts_with(c, {0x7F, 0x45, 0x4C, 0x46})) return n > 4 && c[4] == 2 ? 0x100 : 0x4;
    if (starts_with(c, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return 0x10;
    // A ZIP starts with a local file header, or with the end-of-directory record when it is empty.
    if (starts_with(c, {0x50, 0x4B, 0x03, 0x04}) || starts_with(c, {0x50, 0x4B, 0x05, 0x06}))
        return 0x2000;
    if (starts_with(c, {0x1F, 0x8B, 0x08})) return 0x8000;
    if (starts_with(c, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return 0x4000;
    if (starts_with(c, {0x7B, 0x5C, 0x72, 0x74})) return 0x80000;
    if (starts_with(c, {'C', 'W', 'S'})) return 0x200;
    if (starts_with(c, {0xCA, 0xFE, 0xBA, 0xBE})) return 0x400;
    return 0;
}

std::vector<Detection> match_patterns(std::span<const uint8_t> content, uint32_t type_bits,
                                      const SignatureSet& set, const DetectionContext& ctx,
                                      MatchScratch& scratch, bool scanned) {
    std::vector<Detection> out;
    const auto& rules = set.patterns.rules;
    const EngineMatchers* m = set.matchers.get();
    if (m) {
        if (!scanned) m->scan(set, content, {.literal = true, .wildcard = true}, scratch);
        // Only the first reported match of a name counts, even when it fails the tests.
        std::unordered_set<NameId> seen;
        for (const LiteralMatch& match : scratch.literal) {
            // A match carries the position of its literal, which literal_index turns into a
            // position in the full rule list.
            const PatternRule& rule = rules[set.literal_index[match.pattern]];
            if (!seen.insert(rule.name).second) continue;
            if (applicable(rule, type_bits) && within_offsets(rule, match.start))
                out.push_back(pattern_detection(set, rule, match.start, ctx));
        }
        // Only rules the scan found can report; they are taken in rule order.
        const auto& wild = m->wildcard_rules();
        // Sorted as a copy, so scratch keeps the order the scan left in it.
        std::vector<uint32_t> found = scratch.touched_rules;
        std::sort(found.begin(), found.end());
        for (const uint32_t w : found) {
            // Here w counts wildcard rules only: it indexes wildcard_first directly, but needs
            // wild to reach the full rule list.
            const PatternRule& rule = rules[wild[w]];
            if (!applicable(rule, type_bits) || rule.bytes_len > content.size()) continue;
            // Only the first match is held against the offsets. A rule with min_offset 100 that
            // first matches at 40 reports nothing, even if it matches again at 120.
            const auto first = static_cast<uint64_t>(scratch.wildcard_first[w]);
            if (within_offsets(rule, first))
                out.push_back(pattern_detection(set, rule, first, ctx));
        }
        return out;
    }
    // No compiled matchers (they could not be built): no literal pass, plain wildcard pass.
    size_t tried = 0;
    for (const PatternRule& rule : rules) {
        if (!rule.has_mask()) continue;
        // The cap counts wildcard rules before the type and length tests, so rules that do not
        // apply use it up too. With a cap of 3, the fourth wildcard rule ends the loop.
        if (tried++ == kWildcardRuleCap) break;
        if (!applicable(rule, type_bits) || rule.bytes_len > content.size()) continue;
        if (auto first = first_masked_match(set, rule, content);
            first && within_offsets(rule, *first))
            out.push_back(pattern_detection(set, rule, *first, ctx));
    }
    return out;
}

std::optional<Detection> match_logical(std::span<const uint8_t> content, const SignatureSet& set,
                                       const DetectionContext& ctx, MatchScratch& scratch,
                                       bool scanned) {
    const auto& rules = set.logical.rules;
    // Signed, so that -1 can stand for no match beside the rule positions.
    long found = -1;
    if (const EngineMatchers* m = set.matchers.get()) {
        if (!scanned) m->scan(set, content, {.logical = true}, scratch);
        found = m->first_logical_match(set, content, scratch);
    } else {
        // A view with an explicit length: nothing is copied, and zero bytes in the content do not
        // end the search.
        const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
        // Testing found in the condition stops at the first rule that matches, which keeps load
        // order decisive.
        for (size_t r = 0; r < rules.size() && found < 0; ++r) {
            // This also keeps out a rule with no subsignatures, for which all would stay true and
            // match every content.
            if (rules[r].sub_count < 2) continue;
            bool all = true;
            for (uint32_t i = 0; i < rules[r].sub_count && all; ++i) {
                const auto sub = set.logical.sub(rules[r], i);
                // An empty subsignature fails its rule; without this test find would report it
                // present at position 0.
                all = !sub.empty() &&
                      text.find(std::string_view(reinterpret_cast<const char*>(sub.data()),
                                                 sub.size())) != std::string_view::npos;
            }
            if (all) found = static_cast<long>(r);
        }
    }
    if (found < 0) return std::nullopt;
    // The last two fields, which pattern_detection fills with the offset and the pattern text,
    // stay empty: the match is made of several subsignatures, each with its own place.
    return Detection{ctx.path,
                     set.name_of(rules[static_cast<size_t>(found)].name),
                     DetectionKind::Logical,
                     Severity::Malicious,
                     ctx.sha256,
                     ctx.size,
                     std::nullopt,
                     std::nullopt};
}

}  // namespace halvorne
