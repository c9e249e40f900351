// The compiled matchers of a signature set: one anchor index over the literal rules, the
// capped wildcard rules and the logical subsignatures, scanned once per file, with thin
// layers that turn its hits into the literal, wildcard and logical results.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "db/signature_set.hpp"
#include "engine/anchor_index.hpp"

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
    std::vector<Occurrence> occurrences;    // literal occurrences not yet selected
    std::vector<LiteralMatch> literal;      // the selected non-overlapping sequence
    uint64_t literal_cursor = 0;            // where the search resumes
    std::vector<int64_t> wildcard_first;    // per capped wildcard rule: first match or -1
    std::vector<uint64_t> sub_present;      // bit per distinct subsignature
    std::vector<uint32_t> candidates;       // logical rules to evaluate
};

class EngineMatchers final : public PatternMatchers {
public:
    // Compiles the matchers over `set` (its literal index, first wildcard rules and logical
    // rules). Fails only when the set is too large to be indexed.
    static Result<std::unique_ptr<const EngineMatchers>> build(const SignatureSet& set);

    struct Want {
        bool literal = false;
        bool wildcard = false;
        bool logical = false;
    };
    // One pass over `content` filling `s` with what the wanted layers need. `set` is the set
    // these matchers were built for.
    void scan(const SignatureSet& set, std::span<const uint8_t> content, Want want,
              MatchScratch& s) const;

    // The capped wildcard rules: positions in the pattern list, list order.
    const std::vector<uint32_t>& wildcard_rules() const { return wildcard_rules_; }

    // Index of the first logical rule (load order) whose subsignatures all occur, as recorded
    // by the last scan with `logical`; -1 when none does.
    long first_logical_match(MatchScratch& s) const;

    size_t memory_bytes() const;

private:
    struct SubString {
        uint64_t at;  // in the logical subsignature pool
        uint32_t len;
    };
    AnchorIndex wide_;            // 4-byte anchors of all three layers
    AnchorIndex narrow_[3];       // 1-, 2- and 3-byte subsignatures
    std::vector<uint32_t> literal_anchor_;   // per literal index entry: anchor offset
    std::vector<uint32_t> wildcard_rules_;   // capped wildcard rules
    std::vector<uint32_t> wildcard_anchor_;  // their anchor offsets, kNoAnchor: plain scan
    std::vector<uint8_t> wildcard_care_;     // per rule byte: 0xFF compared, 0 wildcard
    std::vector<uint64_t> wildcard_care_at_;
    std::vector<SubString> subs_;            // distinct subsignatures
    std::vector<uint32_t> sub_anchor_;       // anchor offset of each (4-byte index)
    std::vector<uint32_t> rule_subs_start_;  // CSR: logical rule -> distinct sub ids
    std::vector<uint32_t> rule_subs_;
    std::vector<uint32_t> key_rules_start_;  // CSR: distinct sub id -> rules keyed on it
    std::vector<uint32_t> key_rules_;

    static constexpr uint32_t kNoAnchor = UINT32_MAX;
    bool wildcard_matches_at(const SignatureSet& set, std::span<const uint8_t> c, uint32_t w,
                             uint64_t m) const;
};

// The builder load_databases runs: EngineMatchers over the finished set.
Result<std::unique_ptr<const PatternMatchers>> build_pattern_matchers(const SignatureSet& set);

}  // namespace halvorne
