// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The plain algorithms of the pattern and logical stages, written from the rules and kept
// slow on purpose: the differential tests compare the engine's fast layers against them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/signature_set.hpp"
#include "engine/detection.hpp"

namespace halvorne::oracle {

// Two entry points work out the expected detections for one content buffer and keep nothing
// between calls. match_patterns runs the literal patterns through literal_sequence, filters the
// hits by name, file type and offset, and then tries the masked rules one at a time. Its result
// therefore lists literal hits in content order, followed by masked hits in rule order.
// match_logical is independent of it and yields at most one detection, for the first rule whose
// parts all occur.
struct Match {
    uint64_t start;
    uint32_t pattern;  // literal index position
    bool operator==(const Match&) const = default;
};

// Standard non-overlapping multi-pattern search: read the content from the start; report the
// first position where some pattern occurrence that began at or after the resume point ends
// (the longest such occurrence; between equal ones the earlier pattern); resume after it.
inline std::vector<Match> literal_sequence(std::span<const uint8_t> c,
                                           const std::vector<std::span<const uint8_t>>& pats) {
    std::vector<Match> out;
    uint64_t resume = 0;
    for (uint64_t end = 1; end <= c.size(); ++end) {
        std::optional<Match> best;
        size_t best_len = 0;
        for (uint32_t k = 0; k < pats.size(); ++k) {
            const size_t len = pats[k].size();
            // The len > end test has to come before end - len, which would otherwise wrap around.
            // With patterns ab and bcd over abcd, ab is reported at end 2 and resume becomes 2; at
            // end 4 bcd would begin at 1, before resume, so it is dropped.
            if (len == 0 || len > end || end - len < resume) continue;
            bool eq = true;
            for (size_t i = 0; i < len && eq; ++i)
                eq = c[end - len + i] == pats[k][i];
            // The strict comparison is what lets the earlier of two equal patterns win.
            if (eq && len > best_len) {
                best = Match{end - len, k};
                best_len = len;
            }
        }
        if (best) {
            out.push_back(*best);
            resume = end;
        }
    }
    return out;
}

// The target is a set of type bits and zero accepts every type: target 6 applies to type 2 or 4
// but not to type 1.
inline bool applicable(const PatternRule& r, uint32_t type) {
    return r.target == 0 || (r.target & type) != 0;
}
// Both bounds are inclusive, and a max_offset of zero means no upper limit.
inline bool within(const PatternRule& r, uint64_t p) {
    return p >= r.min_offset && (r.max_offset == 0 || p <= r.max_offset);
}

inline Detection pattern_detection(const SignatureTables& set, const PatternRule& r, uint64_t pos,
                                   const DetectionContext& ctx) {
    return Detection{ctx.path,
                     std::string(set.name_of(r.name)),
                     DetectionKind::Pattern,
                     Severity::Malicious,
                     ctx.sha256,
                     ctx.size,
                     pos,
                     std::string(set.patterns.text(r))};
}

inline std::vector<Detection> match_patterns(std::span<const uint8_t> c, uint32_t type,
                                             const SignatureTables& set,
                                             const DetectionContext& ctx,
                                             bool literal_pass = true) {
    std::vector<Detection> out;
    const auto& rules = set.patterns.rules;
    if (literal_pass) {
        std::vector<std::span<const uint8_t>> pats;
        // Every index entry is pushed, even an empty pattern, so that a Match's pattern number
        // still leads back through literal_index to its rule.
        for (uint32_t pos : set.literal_index)
            pats.push_back(set.patterns.bytes(rules[pos]));
        std::unordered_set<NameId> seen;
        for (const Match& m : literal_sequence(c, pats)) {
            const PatternRule& r = rules[set.literal_index[m.pattern]];
            if (seen.count(r.name)) continue;
            // The name is marked before the type and offset tests, so its first hit decides for
            // all rules sharing it. If that hit lies at 2 and min_offset is 10, a later hit at 50
            // is not reported.
            seen.insert(r.name);
            if (applicable(r, type) && within(r, m.start))
                out.push_back(pattern_detection(set, r, m.start, ctx));
        }
    }
    size_t taken = 0;
    for (const PatternRule& r : rules) {
        if (!r.has_mask()) continue;
        // At most 4096 masked rules are tried. Rules that do not apply or are longer than the
        // content use up the allowance too.
        if (taken == 4096) break;
        ++taken;
        const auto bytes = set.patterns.bytes(r);
        const auto mask = set.patterns.mask(r);
        const size_t len = bytes.size();
        if (!applicable(r, type) || len < 1 || len > c.size()) continue;
        for (uint64_t m = 0; m + len <= c.size(); ++m) {
            bool eq = true;
            // One mask bit stands for each pattern byte, and a set bit accepts any content byte.
            // Byte 70 is governed by bit 6 of mask[1].
            for (size_t i = 0; i < len && eq; ++i)
                eq = ((mask[i / 64] >> (i % 64)) & 1) || c[m + i] == bytes[i];
            if (!eq) continue;
            // The search ends at the first occurrence even when its offset is out of range; later
            // ones are not tried.
            if (within(r, m)) out.push_back(pattern_detection(set, r, m, ctx));
            break;
        }
    }
    return out;
}

inline std::optional<Detection> match_logical(std::span<const uint8_t> c,
                                              const SignatureTables& set,
                                              const DetectionContext& ctx) {
    const std::string_view text(reinterpret_cast<const char*>(c.data()), c.size());
    for (const LogicalRule& r : set.logical.rules) {
        if (r.sub_count < 2) continue;
        bool all = true;
        for (uint32_t i = 0; i < r.sub_count && all; ++i) {
            const auto sub = set.logical.sub(r, i);
            const std::string_view s(reinterpret_cast<const char*>(sub.data()), sub.size());
            // The parts may occur in any order and may overlap. An empty part needs its own test,
            // because find would report it as present at 0.
            all = !s.empty() && s.size() <= text.size() && text.find(s) != std::string_view::npos;
        }
        if (all) {
            return Detection{ctx.path,
                             std::string(set.name_of(r.name)),
                             DetectionKind::Logical,
                             Severity::Malicious,
                             ctx.sha256,
                             ctx.size,
                             std::nullopt,
                             std::nullopt};
        }
    }
    return std::nullopt;
}

}  // namespace halvorne::oracle
