// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The compiled matchers of a signature set: one anchor index over the literal rules, the
// capped wildcard rules and the logical subsignatures, scanned once per file, with thin
// layers that turn its hits into the literal, wildcard and logical results.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/signature_set.hpp"
#include "engine/anchor_index.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// How many wildcard rules, in list order, a file is ever checked against.
inline constexpr size_t kWildcardRuleCap = 4096;

// One literal match of the standard non-overlapping search.
struct LiteralMatch {
    uint64_t start;
    uint32_t pattern;  // position in the literal index
};

// What one pass over a file's content found; reused between files by one worker.
struct MatchScratch {
    struct Occurrence {
        uint64_t end;
        uint64_t start;
        uint32_t pattern;
    };
    std::vector<Occurrence> occurrences;  // literal occurrences not yet selected
    std::vector<LiteralMatch> literal;    // the selected non-overlapping sequence
    uint64_t literal_cursor = 0;          // where the search resumes
    std::vector<int64_t> wildcard_first;  // per capped wildcard rule: first match or -1
    std::vector<uint64_t> sub_present;    // bit per distinct subsignature: found
    std::vector<uint64_t> sub_known;      // bit per distinct subsignature: searched for
    std::vector<uint32_t> touched_rules;  // entries of the three above set by the last scan,
    std::vector<uint32_t> touched_subs;   // reset at the next instead of clearing them all
    std::vector<uint32_t> touched_known;
    std::vector<uint32_t> candidates;  // logical rules to evaluate
    uint64_t checked = 0;              // anchor hits compared in full, over all scans
    uint64_t verified = 0;             // ... of which matched
    uint64_t exact_scans = 0;          // scans that took the exact path

    bool sub_found(uint32_t id) const { return (sub_present[id / 64] >> (id % 64)) & 1; }
    void mark_sub(uint32_t id) {
        sub_present[id / 64] |= uint64_t{1} << (id % 64);
        touched_subs.push_back(id);
    }
    bool sub_searched(uint32_t id) const { return (sub_known[id / 64] >> (id % 64)) & 1; }
    void mark_searched(uint32_t id) {
        sub_known[id / 64] |= uint64_t{1} << (id % 64);
        touched_known.push_back(id);
    }
};

class EngineMatchers final {
  public:
    // Compiles the matchers over `set` (its literal index, first wildcard rules and logical
    // rules). Fails only when the set is too large to be indexed.
    static Result<std::unique_ptr<const EngineMatchers>> build(const SignatureTables& set);

    struct Want {
        bool literal = false;
        bool wildcard = false;
        bool logical = false;
        bool exact = false;  // take the exact path from the start (it gives the same results)
    };
    // One pass over `content` filling `s` with what the wanted layers need. `set` is the set
    // these matchers were built for.
    void scan(const SignatureTables& set, std::span<const uint8_t> content, Want want,
              MatchScratch& s) const;

    // Content of at least `split_from` bytes is scanned in segments of `split_segment` bytes
    // (rounded down to a multiple of the index's scan block) on the workers of the task pool
    // that are free, with the same results (tests lower them).
    static inline size_t split_from = size_t{16} << 20;
    static inline size_t split_segment = size_t{256} << 10;

    // Scans segments of a large file being scanned in segments elsewhere, until it has none
    // left to take: a worker between two files lends a hand to the split scan with most
    // segments left before it starts its next file, so that the largest files, started first,
    // do not end last on a worker of their own. False when no split scan had segments left.
    // Safe from any thread that is not inside a scan.
    static bool help_split_scans();

    // The capped wildcard rules: positions in the pattern list, list order.
    std::span<const uint32_t> wildcard_rules() const { return wildcard_rules_.span(); }

    // Index of the first logical rule (load order) whose subsignatures all occur in `content`,
    // the content of the last scan with `logical`; -1 when none does.
    long first_logical_match(const SignatureTables& set, std::span<const uint8_t> content,
                             MatchScratch& s) const;

    // Index of the first file-name rule (load order) whose text occurs in `name`; -1 if none.
    long first_filename_match(const SignatureTables& set, std::string_view name) const;

    // Whether a digest of this kind can match content of `size` bytes at all: an any-size
    // rule exists, or a sized rule has that size (its low 32 bits). Digests that cannot match
    // are not computed.
    bool file_md5_can_match(uint64_t size) const { return sizes_.whole_md5.can_match(size); }
    bool file_sha256_can_match(uint64_t size) const { return sizes_.whole_sha256.can_match(size); }
    bool section_md5_can_match(uint64_t size) const { return sizes_.section_md5.can_match(size); }
    bool section_sha256_can_match(uint64_t size) const {
        return sizes_.section_sha256.can_match(size);
    }

    size_t memory_bytes() const;

    // The fields that make the matchers, for whoever stores them: `a(fields...)`, nested
    // records through their own stored_fields.
    template <class A, class Self>
    static void stored_fields(A& a, Self& s) {
        a(s.sizes_, s.anchors_, s.names_, s.wildcard_rules_, s.wildcard_only_, s.wildcard_care_,
          s.wildcard_care_at_, s.subs_, s.sub_indexed_, s.rule_subs_start_, s.rule_subs_,
          s.key_rules_start_, s.key_rules_);
    }
    // The sizes of the stored records of the matchers, as text: a change is a new format.
    static std::string stored_layout();

  private:
    // The sizes that some sized rule of one digest table has, as a Bloom filter (about ten
    // bits per distinct size, three probes): a size it wrongly lets through only costs computing a
    // digest that then finds nothing.
    struct DigestSizes {
        bool any = false;
        unsigned shift = 63;
        PodVector<uint64_t> bits;  // empty: no sized rule
        template <class A, class Self>
        static void stored_fields(A& a, Self& s) {
            a(s.any, s.shift, s.bits);
        }
        static std::array<uint64_t, 3> probes(uint32_t size, unsigned shift) {
            const uint64_t v = uint64_t{size} + 1;
            return {(v * 0x9E3779B97F4A7C15ull) >> shift, (v * 0xC2B2AE3D27D4EB4Full) >> shift,
                    (v * 0x165667B19E3779F9ull) >> shift};
        }
        bool can_match(uint64_t size) const {
            if (any) return true;
            if (bits.empty()) return false;
            for (const uint64_t b : probes(static_cast<uint32_t>(size), shift))
                if (!((bits[b >> 6] >> (b & 63)) & 1)) return false;
            return true;
        }
        // From the tables `sized` and `any_size` of each table set of `view`.
        template <class Sized, class Any>
        void build(const DigestView& view, Sized sized, Any any_size) {
            size_t sized_count = 0;
            any = false;
            view.each([&](const DigestTables& t) {
                sized_count += (t.*sized).size();
                any |= (t.*any_size).size() > 0;
            });
            bits.clear();
            if (any || sized_count == 0) return;  // every size can match, or none
            // Ten bits per distinct size: rules share their sizes (section rules have a few
            // thousand sizes over millions of rules), counted by the share of bits their
            // hashes set in a bitmap of 2^22 (linear counting, close up to tens of millions).
            constexpr unsigned kCountBits = 22;
            std::vector<uint64_t> seen(size_t{1} << (kCountBits - 6), 0);
            view.each([&](const DigestTables& t) {
                (t.*sized).each_size([&](uint32_t size) {
                    const uint64_t h = probes(size, 64 - kCountBits)[0];
                    seen[h >> 6] |= uint64_t{1} << (h & 63);
                });
            });
            size_t set_bits = 0;
            for (const uint64_t w : seen)
                set_bits += static_cast<size_t>(std::popcount(w));
            const double m = static_cast<double>(size_t{1} << kCountBits);
            const double distinct =
                set_bits >= seen.size() * 64
                    ? static_cast<double>(sized_count)
                    : std::min(static_cast<double>(sized_count),
                               -m * std::log1p(-static_cast<double>(set_bits) / m));
            unsigned width = 9;  // at least 512 bits
            while (static_cast<double>(size_t{1} << width) < distinct * 10 + 1)
                ++width;
            shift = 64 - width;
            bits.assign((size_t{1} << width) / 64, 0);
            view.each([&](const DigestTables& t) {
                (t.*sized).each_size([&](uint32_t size) {
                    for (const uint64_t b : probes(size, shift))
                        bits[b >> 6] |= uint64_t{1} << (b & 63);
                });
            });
        }
    };
    // The four filters of a set: whole-file and section MD5 and SHA-256.
    struct SizeFilters {
        DigestSizes whole_md5, whole_sha256, section_md5, section_sha256;
        template <class A, class Self>
        static void stored_fields(A& a, Self& s) {
            a(s.whole_md5, s.whole_sha256, s.section_md5, s.section_sha256);
        }
    };
    // The filters of `set`, read once through its digest tables.
    static SizeFilters size_filters(const SignatureTables& set);
    SizeFilters sizes_;
    struct SubString {
        uint64_t at;  // in the logical subsignature pool
        uint32_t len;
        uint32_t unused = 0;  // padding, spelled out for the compiled file
    };
    AnchorIndex anchors_;                 // the anchors of all three layers
    AnchorIndex names_;                   // file-name rule texts by their first (up to) four bytes
    PodVector<uint32_t> wildcard_rules_;  // capped wildcard rules
    PodVector<uint32_t> wildcard_only_;   // capped rules of wildcards only, in order
    PodVector<uint8_t> wildcard_care_;    // per rule byte: 0xFF compared, 0 wildcard
    PodVector<uint64_t> wildcard_care_at_;
    PodVector<SubString> subs_;            // distinct subsignatures
    PodVector<uint8_t> sub_indexed_;       // per distinct subsignature: in the index
    PodVector<uint32_t> rule_subs_start_;  // CSR: logical rule -> distinct sub ids
    PodVector<uint32_t> rule_subs_;
    PodVector<uint32_t> key_rules_start_;  // CSR: distinct sub id -> rules keyed on it
                                           // (each rule on its longest subsignature, the
                                           // only ones indexed; the others are searched
                                           // for when a rule becomes a candidate)
    PodVector<uint32_t> key_rules_;

    // Clears what the last scan into `s` left.
    void reset(MatchScratch& s) const;
    // What a scan of a range may do before it gives up for the exact path, and whether it
    // selects literal occurrences as it goes (only a range that starts the content can).
    struct Budget {
        uint64_t work;
        size_t occurrences;
        bool select;
    };
    // Finds into `s` the hits of the keys beginning in [from, to) of `c`: wildcard first
    // matches, subsignatures, and literal occurrences (selected as it goes with
    // `budget.select`, else all kept). False when the budget ran out.
    bool scan_range(const SignatureTables& set, std::span<const uint8_t> c, size_t from, size_t to,
                    Want want, Budget budget, MatchScratch& s) const;
    // The same over the whole of `c` in segments side by side, merged into `s` with the
    // literal occurrences selected. False, leaving `s` as it was, when a budget ran out.
    bool scan_segments(const SignatureTables& set, std::span<const uint8_t> c, Want want,
                       size_t segment, MatchScratch& s) const;
    bool wildcard_matches_at(const SignatureTables& set, std::span<const uint8_t> c, uint32_t w,
                             uint64_t m) const;
    // Keeps `start` as wildcard rule w's first match if it is one and earlier than the known.
    void note_wildcard(const SignatureTables& set, std::span<const uint8_t> c, uint32_t w,
                       size_t start, MatchScratch& s) const;
    // Checks the wildcard entries that lead a key's targets (when `wanted`); returns where the
    // other entries begin.
    size_t wildcard_hits(const SignatureTables& set, std::span<const uint8_t> c, bool wanted,
                         size_t pos, std::span<const AnchorIndex::Target> targets,
                         MatchScratch& s) const;
    // The scan's exact path, linear in the content: the wildcard hits as usual, the literals
    // and subsignatures whose keys occur through automata over just those.
    void scan_exact(const SignatureTables& set, std::span<const uint8_t> c, Want want,
                    MatchScratch& s) const;
    // Calls on_found(id) for each distinct subsignature of `ids` (sorted and made distinct
    // here) that occurs in `c`, in one automaton pass.
    void present_subs(const SignatureTables& set, std::span<const uint8_t> c,
                      std::vector<uint32_t>& ids,
                      const std::function<void(uint32_t)>& on_found) const;
};

// EngineMatchers over finished tables, to be shared. Fails only when the tables are too large
// to be indexed.
Result<std::shared_ptr<const EngineMatchers>> build_pattern_matchers(const SignatureTables& set);

}  // namespace halvorne
