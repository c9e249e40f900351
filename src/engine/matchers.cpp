#include "engine/matchers.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace halvorne {

namespace {

// The anchor index tags each entry with the layer it belongs to.
constexpr uint32_t kLayerShift = 30;
constexpr uint32_t kLiteral = 0, kWildcard = 1, kSub = 2;
constexpr uint32_t kIndexMask = (1u << kLayerShift) - 1;

constexpr size_t kFlushAt = 1 << 16;  // literal occurrences buffered before a selection step

// Adds the occurrences ending at or before `limit` to the selected sequence, in end order;
// at one end the longest wins, then the earliest pattern. The search resumes at the end of
// each selected match, so occurrences starting before it are passed over.
void select_literal(uint64_t limit, MatchScratch& s) {
    auto& occ = s.occurrences;
    auto final_end = std::partition(
        occ.begin(), occ.end(), [&](const MatchScratch::Occurrence& o) { return o.end <= limit; });
    std::sort(occ.begin(), final_end, [](const auto& a, const auto& b) {
        if (a.end != b.end) return a.end < b.end;
        if (a.start != b.start) return a.start < b.start;
        return a.pattern < b.pattern;
    });
    uint64_t cursor = s.literal_cursor;
    for (auto it = occ.begin(); it != final_end; ++it) {
        if (it->start < cursor) continue;
        s.literal.push_back({it->start, it->pattern});
        cursor = it->end;
    }
    s.literal_cursor = cursor;
    occ.erase(occ.begin(), final_end);
}

}  // namespace

Result<std::unique_ptr<const EngineMatchers>> EngineMatchers::build(const SignatureSet& set) {
    auto m = std::make_unique<EngineMatchers>();
    m->whole_md5_.build(set.whole_file.md5_sized, set.whole_file.md5_any);
    m->whole_sha256_.build(set.whole_file.sha256_sized, set.whole_file.sha256_any);
    m->section_md5_.build(set.sections.md5_sized, set.sections.md5_any);
    m->section_sha256_.build(set.sections.sha256_sized, set.sections.sha256_any);
    const PatternStore& patterns = set.patterns;
    if (set.literal_index.size() > kIndexMask || set.logical.lengths.size() > kIndexMask)
        return unexpected(Error{"too many patterns to index", {}});
    std::vector<AnchorIndex::Entry> anchors;

    // Literal rules: every one is at least 4 bytes long and has no wildcard.
    for (size_t k = 0; k < set.literal_index.size(); ++k) {
        AnchorIndex::anchor_run(patterns.bytes(patterns.rules[set.literal_index[k]]), 0,
                                kLiteral << kLayerShift | static_cast<uint32_t>(k), anchors);
    }

    // The first wildcard rules in list order, anchored in a run of compared bytes.
    for (size_t r = 0; r < patterns.rules.size() && m->wildcard_rules_.size() < kWildcardRuleCap;
         ++r) {
        const PatternRule& rule = patterns.rules[r];
        if (!rule.has_mask()) continue;
        const auto w = static_cast<uint32_t>(m->wildcard_rules_.size());
        m->wildcard_rules_.push_back(static_cast<uint32_t>(r));
        const auto bytes = patterns.bytes(rule);
        const auto mask = patterns.mask(rule);
        auto wild = [&](size_t i) { return (mask[i / 64] >> (i % 64)) & 1; };
        m->wildcard_care_at_.push_back(m->wildcard_care_.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            m->wildcard_care_.push_back(wild(i) ? 0 : 0xFF);
        // Anchor on the longest run of compared bytes when it is long enough to be sampled,
        // else on the rarest window of up to 4 compared bytes. A rule of wildcards only
        // matches wherever it fits.
        size_t longest = 0, longest_at = 0;
        for (size_t i = 0, run = 0; i < bytes.size(); ++i) {
            run = wild(i) ? 0 : run + 1;
            if (run > longest) longest = run, longest_at = i + 1 - run;
        }
        if (longest == 0) m->wildcard_only_.push_back(w);
        const uint32_t tagged = kWildcard << kLayerShift | w;
        if (longest >= AnchorIndex::kSampledRun) {
            AnchorIndex::anchor_run(bytes.subspan(longest_at, longest),
                                    static_cast<uint32_t>(longest_at), tagged, anchors);
        } else if (longest > 0) {
            const unsigned width = static_cast<unsigned>(std::min<size_t>(longest, 4));
            const long at = best_anchor(bytes, width, [&](size_t i) {
                for (unsigned k = 0; k < width; ++k)
                    if (wild(i + k)) return false;
                return true;
            });
            anchors.push_back({AnchorIndex::key_at(bytes.data() + at, width), tagged,
                               static_cast<uint32_t>(at), static_cast<uint8_t>(width)});
        }
    }

    // Logical rules: each distinct subsignature once; rules keyed on their longest one.
    const LogicalStore& logical = set.logical;
    std::unordered_map<std::string_view, uint32_t> distinct;
    std::vector<uint32_t> key_of_rule;
    m->rule_subs_start_.push_back(0);
    for (const LogicalRule& rule : logical.rules) {
        uint64_t at = rule.pool_start;
        uint32_t key = UINT32_MAX, key_len = 0;
        bool usable = rule.sub_count >= 2;
        const size_t first_sub = m->rule_subs_.size();
        for (uint32_t i = 0; i < rule.sub_count && usable; ++i) {
            const size_t li = size_t{rule.first_len} + i;
            const uint32_t len = li < logical.lengths.size() ? logical.lengths[li] : 0;
            if (len == 0 || at + len > logical.pool.size()) {
                usable = false;  // an empty subsignature never occurs
                break;
            }
            const std::string_view text(reinterpret_cast<const char*>(logical.pool.data() + at),
                                        len);
            auto [it, fresh] = distinct.emplace(text, static_cast<uint32_t>(m->subs_.size()));
            if (fresh) {
                m->subs_.push_back({at, len});
                m->sub_indexed_.push_back(false);
            }
            m->rule_subs_.push_back(it->second);
            if (len > key_len) key = it->second, key_len = len;
            at += len;
        }
        if (!usable) {
            m->rule_subs_.resize(first_sub);
            key = UINT32_MAX;
        }
        key_of_rule.push_back(key);
        m->rule_subs_start_.push_back(static_cast<uint32_t>(m->rule_subs_.size()));
    }
    // Index the subsignatures that key a rule.
    for (uint32_t key : key_of_rule) {
        if (key == UINT32_MAX || m->sub_indexed_[key]) continue;
        m->sub_indexed_[key] = true;
        AnchorIndex::anchor_run({logical.pool.data() + m->subs_[key].at, m->subs_[key].len}, 0,
                                kSub << kLayerShift | key, anchors);
    }
    m->key_rules_start_.assign(m->subs_.size() + 1, 0);
    for (uint32_t key : key_of_rule)
        if (key != UINT32_MAX) ++m->key_rules_start_[key + 1];
    for (size_t i = 1; i < m->key_rules_start_.size(); ++i)
        m->key_rules_start_[i] += m->key_rules_start_[i - 1];
    m->key_rules_.resize(m->key_rules_start_.back());
    std::vector<uint32_t> fill(m->key_rules_start_.begin(), m->key_rules_start_.end() - 1);
    for (uint32_t r = 0; r < key_of_rule.size(); ++r)
        if (key_of_rule[r] != UINT32_MAX) m->key_rules_[fill[key_of_rule[r]]++] = r;

    if (m->subs_.size() > kIndexMask) return unexpected(Error{"too many subsignatures", {}});
    m->anchors_ = AnchorIndex(std::move(anchors));

    std::vector<AnchorIndex::Entry> names;
    for (uint32_t r = 0; r < set.filename_rules.size(); ++r) {
        const std::string& text = set.filename_rules[r].text;
        if (text.empty()) continue;
        const auto width = static_cast<unsigned>(std::min<size_t>(text.size(), 4));
        names.push_back({AnchorIndex::key_at(reinterpret_cast<const uint8_t*>(text.data()), width),
                         r, 0, static_cast<uint8_t>(width)});
    }
    m->names_ = AnchorIndex(std::move(names));
    return std::unique_ptr<const EngineMatchers>(std::move(m));
}

bool EngineMatchers::wildcard_matches_at(const SignatureSet& set, std::span<const uint8_t> c,
                                         uint32_t w, uint64_t m) const {
    const PatternRule& rule = set.patterns.rules[wildcard_rules_[w]];
    const uint8_t* bytes = set.patterns.bytes(rule).data();
    const uint8_t* care = wildcard_care_.data() + wildcard_care_at_[w];
    const uint8_t* at = c.data() + m;
    const size_t n = rule.bytes_len;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, b, k;
        std::memcpy(&x, at + i, 8);
        std::memcpy(&b, bytes + i, 8);
        std::memcpy(&k, care + i, 8);
        if ((x ^ b) & k) return false;
    }
    for (; i < n; ++i)
        if ((at[i] ^ bytes[i]) & care[i]) return false;
    return true;
}

void EngineMatchers::scan(const SignatureSet& set, std::span<const uint8_t> c, Want want,
                          MatchScratch& s) const {
    const PatternStore& patterns = set.patterns;
    const uint8_t* pool = set.logical.pool.data();
    s.occurrences.clear();
    s.literal.clear();
    s.literal_cursor = 0;
    // Small files are common: reset only what the previous scan set.
    if (s.wildcard_first.size() != wildcard_rules_.size()) {
        s.wildcard_first.assign(wildcard_rules_.size(), -1);
    } else {
        for (uint32_t w : s.touched_rules)
            s.wildcard_first[w] = -1;
    }
    if (s.sub_present.size() != (subs_.size() + 63) / 64) {
        s.sub_present.assign((subs_.size() + 63) / 64, 0);
    } else {
        for (uint32_t id : s.touched_subs)
            s.sub_present[id / 64] = 0;
    }
    s.touched_rules.clear();
    s.touched_subs.clear();
    auto present = [&](uint32_t id) { return (s.sub_present[id / 64] >> (id % 64)) & 1; };
    auto verify_sub = [&](uint32_t id, size_t start) {
        if (present(id)) return;
        const SubString& sub = subs_[id];
        if (start + sub.len > c.size()) return;
        if (std::memcmp(c.data() + start, pool + sub.at, sub.len) == 0) {
            s.sub_present[id / 64] |= uint64_t{1} << (id % 64);
            s.touched_subs.push_back(id);
        }
    };

    // Hits do not arrive in position order: keep the earliest verified start of each rule.
    auto verify_wildcard = [&](uint32_t w, size_t start) {
        const int64_t first = s.wildcard_first[w];
        if (first >= 0 && static_cast<uint64_t>(first) <= start) return;
        const PatternRule& rule = patterns.rules[wildcard_rules_[w]];
        if (start + rule.bytes_len > c.size()) return;
        if (wildcard_matches_at(set, c, w, start)) {
            if (first < 0) s.touched_rules.push_back(w);
            s.wildcard_first[w] = static_cast<int64_t>(start);
        }
    };

    if (want.literal || want.wildcard || want.logical) {
        anchors_.scan(
            c,
            [&](uint32_t tagged, size_t start) {
                const uint32_t layer = tagged >> kLayerShift, idx = tagged & kIndexMask;
                if (layer == kLiteral) {
                    if (!want.literal) return;
                    const PatternRule& rule = patterns.rules[set.literal_index[idx]];
                    if (start + rule.bytes_len > c.size()) return;
                    if (std::memcmp(c.data() + start, patterns.bytes(rule).data(),
                                    rule.bytes_len) != 0)
                        return;
                    s.occurrences.push_back({start + rule.bytes_len, start, idx});
                } else if (layer == kWildcard) {
                    if (want.wildcard) verify_wildcard(idx, start);
                } else if (want.logical) {
                    verify_sub(idx, start);
                }
            },
            [&](size_t upto) {
                // Every occurrence ending at or before `upto` has been found: its key began
                // before that.
                if (s.occurrences.size() >= kFlushAt) select_literal(upto, s);
            });
    }
    if (want.literal) select_literal(UINT64_MAX, s);
    if (want.wildcard) {
        // Rules of wildcards only: the first position where they fit.
        for (const uint32_t w : wildcard_only_) {
            if (patterns.rules[wildcard_rules_[w]].bytes_len <= c.size()) {
                s.wildcard_first[w] = 0;
                s.touched_rules.push_back(w);
            }
        }
    }
}

long EngineMatchers::first_logical_match(const SignatureSet& set, std::span<const uint8_t> content,
                                         MatchScratch& s) const {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    s.searched.clear();
    // Indexed subsignatures were settled by the scan; the others are searched for once.
    auto present = [&](uint32_t id) -> bool {
        if (sub_indexed_[id]) return (s.sub_present[id / 64] >> (id % 64)) & 1;
        for (const auto& [known, found] : s.searched)
            if (known == id) return found;
        const SubString& sub = subs_[id];
        const std::string_view needle(
            reinterpret_cast<const char*>(set.logical.pool.data() + sub.at), sub.len);
        const bool found = text.find(needle) != std::string_view::npos;
        s.searched.emplace_back(id, found);
        return found;
    };
    s.candidates.clear();
    for (const uint32_t id : s.touched_subs)  // exactly the subsignatures the scan found
        for (uint32_t i = key_rules_start_[id]; i < key_rules_start_[id + 1]; ++i)
            s.candidates.push_back(key_rules_[i]);
    std::sort(s.candidates.begin(), s.candidates.end());
    for (uint32_t r : s.candidates) {
        bool all = true;
        for (uint32_t i = rule_subs_start_[r]; i < rule_subs_start_[r + 1] && all; ++i)
            all = present(rule_subs_[i]);
        if (all) return r;
    }
    return -1;
}

long EngineMatchers::first_filename_match(const SignatureSet& set, std::string_view name) const {
    long best = -1;
    names_.scan({reinterpret_cast<const uint8_t*>(name.data()), name.size()}, [&](uint32_t r,
                                                                                  size_t pos) {
        if (best >= 0 && r >= static_cast<uint32_t>(best)) return;
        if (name.compare(pos, set.filename_rules[r].text.size(), set.filename_rules[r].text) == 0)
            best = r;
    });
    return best;
}

size_t EngineMatchers::memory_bytes() const {
    return anchors_.memory_bytes() + names_.memory_bytes() + wildcard_rules_.size() * 12 +
           (whole_md5_.sizes.size() + whole_sha256_.sizes.size() + section_md5_.sizes.size() +
            section_sha256_.sizes.size()) *
               4 +
           wildcard_only_.size() * 4 + wildcard_care_.size() +
           subs_.size() * (sizeof(SubString) + 1) + rule_subs_.size() * 4 +
           rule_subs_start_.size() * 4 + key_rules_.size() * 4 + key_rules_start_.size() * 4;
}

Result<std::shared_ptr<const EngineMatchers>> build_pattern_matchers(const SignatureSet& set) {
    auto built = EngineMatchers::build(set);
    if (!built) return unexpected(built.error());
    return std::shared_ptr<const EngineMatchers>(std::move(*built));
}

}  // namespace halvorne
