// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/matchers.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "engine/automaton.hpp"
#include "engine/find_bytes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace halvorne {

namespace {

// The anchor index tags each entry with the layer it belongs to; a key's entries come in id
// order, so its wildcard entries come first.
constexpr uint32_t kLayerShift = 30;
constexpr uint32_t kWildcard = 0, kLiteral = 1, kSub = 2;
constexpr uint32_t kIndexMask = (1u << kLayerShift) - 1;

constexpr size_t kFlushAt = 1 << 16;  // literal occurrences buffered before a selection step

// The split scans under way, for workers between files to join: `take` claims and scans
// segments until none is left, `left` counts those not yet claimed. A scan is listed for as
// long as its SplitScan lives; a helper is counted under the lock that the scan leaves the
// list under, and the scan waits for its helpers before it goes (a throw included).
struct SplitScan;
std::mutex g_split_mutex;
std::vector<SplitScan*> g_split_scans;  // guarded by g_split_mutex
std::atomic<size_t> g_split_count{0};   // its size, read without the lock

struct SplitScan {
    std::function<void()> take;
    std::function<size_t()> left;
    std::atomic<unsigned> helpers{0};

    SplitScan(std::function<void()> t, std::function<size_t()> l)
        : take(std::move(t)), left(std::move(l)) {
        const std::lock_guard lock(g_split_mutex);
        g_split_scans.push_back(this);
        g_split_count.store(g_split_scans.size(), std::memory_order_relaxed);
    }
    SplitScan(const SplitScan&) = delete;
    SplitScan& operator=(const SplitScan&) = delete;
    ~SplitScan() {
        {
            const std::lock_guard lock(g_split_mutex);
            std::erase(g_split_scans, this);
            g_split_count.store(g_split_scans.size(), std::memory_order_relaxed);
        }
        // Every segment is claimed: helpers still inside are scanning their last one.
        while (helpers.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
    }
};

// Checking literal and subsignature hits one by one is fast on real content but can cost
// (hits x pattern length) on content made for the rules. Past this much work (one unit per
// hit checked, one per 64 bytes compared) or this many buffered occurrences, a file's
// literals and subsignatures are found by the automaton path instead, linear in the content.
uint64_t work_limit(size_t content_size) {
    return 32 * uint64_t{content_size} + (1u << 20);
}
constexpr size_t kMaxOccurrences = size_t{1} << 20;
// The segments of a file split between workers hold their occurrences until those can be
// selected: together at most one for this many bytes of the file (or kMaxOccurrences), about
// 1.5 bytes of memory for each byte of content.
constexpr size_t kSegmentBytesPerOccurrence = 16;

void sort_unique(std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The order occurrences are selected in: by end; at one end the longest first, then the
// earliest pattern (an object, so that sorts inline it).
constexpr struct {
    bool operator()(const MatchScratch::Occurrence& a, const MatchScratch::Occurrence& b) const {
        if (a.end != b.end) return a.end < b.end;
        if (a.start != b.start) return a.start < b.start;
        return a.pattern < b.pattern;
    }
} occurrence_order;

// Whether the n bytes at a and b are the same: word by word, inline (most candidates differ
// within their first words; a call to memcmp for each cost more than the comparison).
inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    if (n >= 8) {  // the last, overlapping, word
        uint64_t x, y;
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Adds the occurrences before `final_end` (sorted by occurrence_order) to the selected
// sequence and drops them. The search resumes at the end of each selected match, so
// occurrences starting before it are passed over.
void select_sorted(std::vector<MatchScratch::Occurrence>::iterator final_end, MatchScratch& s) {
    auto& occ = s.occurrences;
    uint64_t cursor = s.literal_cursor;
    for (auto it = occ.begin(); it != final_end; ++it) {
        if (it->start < cursor) continue;
        s.literal.push_back({it->start, it->pattern});
        cursor = it->end;
    }
    s.literal_cursor = cursor;
    occ.erase(occ.begin(), final_end);
}

// Adds the occurrences ending at or before `limit` to the selected sequence, in end order.
void select_literal(uint64_t limit, MatchScratch& s) {
    auto& occ = s.occurrences;
    auto final_end = std::partition(
        occ.begin(), occ.end(), [&](const MatchScratch::Occurrence& o) { return o.end <= limit; });
    std::sort(occ.begin(), final_end, occurrence_order);
    select_sorted(final_end, s);
}

// Numbers byte strings by the first time each was seen: an open-addressed table of views,
// without a node per string (hundreds of thousands of pieces are numbered at each load).
class StringNumbers {
  public:
    explicit StringNumbers(size_t expected) { grow(expected); }

    // The number `text` was given when first seen and false, or `fresh` (now its number)
    // and true.
    std::pair<uint32_t, bool> emplace(std::string_view text, uint32_t fresh) {
        if (2 * (count_ + 1) > slots_.size()) grow(slots_.size());
        size_t i = std::hash<std::string_view>{}(text) & (slots_.size() - 1);
        for (;; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.id == kEmpty) {
                slot = {text, fresh};
                ++count_;
                return {fresh, true};
            }
            if (slot.text == text) return {slot.id, false};
        }
    }

  private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        std::string_view text;
        uint32_t id = kEmpty;
    };
    void grow(size_t expected) {
        size_t size = 16;
        while (size < 2 * expected + 2)
            size *= 2;
        std::vector<Slot> old(size);
        old.swap(slots_);
        count_ = 0;
        for (const Slot& slot : old)
            if (slot.id != kEmpty) emplace(slot.text, slot.id);
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// Calls `anchor(i, entries)` for i in [0, n) on every core, appending what each call adds to
// `out` in the order of i, as calling them one after the other would.
template <class Anchor>
void anchor_each(size_t n, std::vector<AnchorIndex::Entry>& out, Anchor&& anchor) {
    constexpr size_t kChunk = 4096;
    std::vector<std::vector<AnchorIndex::Entry>> chunks((n + kChunk - 1) / kChunk);
    for_each_chunk(n, kChunk, build_threads(), [&](size_t c, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            anchor(i, chunks[c]);
    });
    for (const auto& chunk : chunks)
        out.insert(out.end(), chunk.begin(), chunk.end());
}

}  // namespace

EngineMatchers::SizeFilters EngineMatchers::size_filters(const SignatureTables& set) {
    SizeFilters f;
    const DigestView whole = set.file_digests(), sections = set.section_digests();
    f.whole_md5.build(whole, &DigestTables::md5_sized, &DigestTables::md5_any);
    f.whole_sha256.build(whole, &DigestTables::sha256_sized, &DigestTables::sha256_any);
    f.section_md5.build(sections, &DigestTables::md5_sized, &DigestTables::md5_any);
    f.section_sha256.build(sections, &DigestTables::sha256_sized, &DigestTables::sha256_any);
    return f;
}

Result<std::unique_ptr<const EngineMatchers>> EngineMatchers::build(const SignatureTables& set) {
    auto m = std::make_unique<EngineMatchers>();
    if (set.literal_index.size() > kIndexMask || set.logical.lengths.size() > kIndexMask)
        return unexpected(Error{"too many patterns to index", {}});
    // The digest sizes (millions of values) are gathered on a second thread meanwhile.
    // It writes through a plain pointer: `m` itself is moved out by the return statement
    // before the thread is joined.
    std::thread gather([sized = m.get(), &set] { sized->sizes_ = size_filters(set); });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{gather};
    const PatternStore& patterns = set.patterns;
    std::vector<AnchorIndex::Entry> anchors;
    // Up to four sampled keys per literal and indexed subsignature, one per wildcard rule.
    anchors.reserve(4 * (set.literal_index.size() + set.logical.lengths.size()) + kWildcardRuleCap);

    // Literal rules: every one is at least 4 bytes long and has no wildcard. Of identical
    // byte strings only the first is anchored: it is the one a match at their end names.
    {
        StringNumbers seen(set.literal_index.size());
        std::vector<uint32_t> first;
        for (size_t k = 0; k < set.literal_index.size(); ++k) {
            const auto bytes = patterns.bytes(patterns.rules[set.literal_index[k]]);
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (seen.emplace(text, static_cast<uint32_t>(k)).second)
                first.push_back(static_cast<uint32_t>(k));
        }
        anchor_each(first.size(), anchors, [&](size_t i, std::vector<AnchorIndex::Entry>& out) {
            const uint32_t k = first[i];
            AnchorIndex::anchor_run(patterns.bytes(patterns.rules[set.literal_index[k]]), 0,
                                    kLiteral << kLayerShift | k, out);
        });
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
        if (longest >= AnchorIndex::kShortSampledRun &&
            AnchorIndex::run_is_sampled(bytes.subspan(longest_at, longest))) {
            const size_t first = anchors.size();
            AnchorIndex::anchor_run(bytes.subspan(longest_at, longest),
                                    static_cast<uint32_t>(longest_at), tagged, anchors);
            // The second check may take compared bytes from anywhere in the rule, not only
            // from the run: a short run leaves little room beside its key.
            for (size_t e = first; e < anchors.size(); ++e)
                AnchorIndex::add_check(anchors[e], bytes, anchors[e].delta,
                                       [&](size_t i) { return !wild(i); });
        } else if (longest > 0) {
            // Windows of `width` compared bytes.
            auto compared = [&](unsigned width) {
                return [&wild, width](size_t i) {
                    for (unsigned k = 0; k < width; ++k)
                        if (wild(i + k)) return false;
                    return true;
                };
            };
            const unsigned width = static_cast<unsigned>(std::min<size_t>(longest, 4));
            const long at = best_anchor(bytes, width, compared(width));
            anchors.push_back({AnchorIndex::key_at(bytes.data() + at, width), tagged,
                               static_cast<uint32_t>(at), static_cast<uint8_t>(width)});
            AnchorIndex::add_check(anchors.back(), bytes, static_cast<size_t>(at),
                                   [&](size_t i) { return !wild(i); });
            // The alternative where keys probed at every position are many: half keys from
            // any compared windows, as wide as the longest run allows both offset classes.
            const size_t plain = anchors.size() - 1;
            if (longest >= 3) {
                const auto half_width = static_cast<unsigned>(std::min<size_t>(longest - 1, 4));
                if (add_half_keys(
                        bytes, half_width, 0, tagged, compared(half_width),
                        [&](size_t i) { return !wild(i); }, anchors))
                    anchors[plain].alt = AnchorIndex::Alt::Plain;
            }
        }
    }

    // Logical rules: each distinct subsignature once; each rule keyed on the one real files
    // are expected to hit least.
    const LogicalStore& logical = set.logical;
    StringNumbers distinct(logical.lengths.size());
    std::vector<double> sub_share;
    std::vector<uint32_t> key_of_rule;
    m->rule_subs_start_.push_back(0);
    for (const LogicalRule& rule : logical.rules) {
        uint64_t at = rule.pool_start;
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
            const auto [id, fresh] = distinct.emplace(text, static_cast<uint32_t>(m->subs_.size()));
            if (fresh) {
                m->subs_.push_back({at, len});
                m->sub_indexed_.push_back(false);
            }
            m->rule_subs_.push_back(id);
            at += len;
        }
        if (!usable) m->rule_subs_.resize(first_sub);
        m->rule_subs_start_.push_back(static_cast<uint32_t>(m->rule_subs_.size()));
    }
    // How often real files are expected to hold each subsignature, on every core; each rule is
    // keyed on its first least expected one.
    sub_share.resize(m->subs_.size());
    for_each_chunk(m->subs_.size(), 1024, build_threads(), [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            sub_share[i] =
                AnchorIndex::run_share({logical.pool.data() + m->subs_[i].at, m->subs_[i].len});
    });
    for (size_t r = 0; r + 1 < m->rule_subs_start_.size(); ++r) {
        uint32_t key = UINT32_MAX;
        double key_share = 2;
        for (uint32_t j = m->rule_subs_start_[r]; j < m->rule_subs_start_[r + 1]; ++j) {
            const uint32_t id = m->rule_subs_[j];
            if (sub_share[id] < key_share) key = id, key_share = sub_share[id];
        }
        key_of_rule.push_back(key);
    }
    // Index the subsignatures that key a rule.
    std::vector<uint32_t> keys;
    for (uint32_t key : key_of_rule) {
        if (key == UINT32_MAX || m->sub_indexed_[key]) continue;
        m->sub_indexed_[key] = true;
        keys.push_back(key);
    }
    anchor_each(keys.size(), anchors, [&](size_t i, std::vector<AnchorIndex::Entry>& out) {
        const uint32_t key = keys[i];
        AnchorIndex::anchor_run({logical.pool.data() + m->subs_[key].at, m->subs_[key].len}, 0,
                                kSub << kLayerShift | key, out);
    });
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

bool EngineMatchers::wildcard_matches_at(const SignatureTables& set, std::span<const uint8_t> c,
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

void EngineMatchers::note_wildcard(const SignatureTables& set, std::span<const uint8_t> c,
                                   uint32_t w, size_t start, MatchScratch& s) const {
    // Hits do not arrive in position order: keep the earliest verified start of each rule.
    const int64_t first = s.wildcard_first[w];
    if (first >= 0 && static_cast<uint64_t>(first) <= start) return;
    if (start + set.patterns.rules[wildcard_rules_[w]].bytes_len > c.size()) return;
    if (wildcard_matches_at(set, c, w, start)) {
        if (first < 0) s.touched_rules.push_back(w);
        s.wildcard_first[w] = static_cast<int64_t>(start);
    }
}

size_t EngineMatchers::wildcard_hits(const SignatureTables& set, std::span<const uint8_t> c,
                                     bool wanted, size_t pos,
                                     std::span<const AnchorIndex::Target> targets,
                                     MatchScratch& s) const {
    size_t t = 0;
    for (; t < targets.size() && targets[t].id >> kLayerShift == kWildcard; ++t)
        if (wanted && pos >= targets[t].delta && targets[t].passes(c.data(), c.size(), pos))
            note_wildcard(set, c, targets[t].id & kIndexMask, pos - targets[t].delta, s);
    return t;
}

void EngineMatchers::scan_exact(const SignatureTables& set, std::span<const uint8_t> c, Want want,
                                MatchScratch& s) const {
    // Which literals and subsignatures have a key in the content at all: only those can
    // occur. A key's targets are taken once, however often it occurs.
    std::vector<uint64_t> key_seen((anchors_.key_count() + 63) / 64, 0);
    std::vector<uint32_t> literals, subs;
    anchors_.scan_keys(
        c,
        [&](uint32_t key, size_t pos, std::span<const AnchorIndex::Target> targets) {
            const size_t t = wildcard_hits(set, c, want.wildcard, pos, targets, s);
            if (t == targets.size() || (key_seen[key / 64] >> (key % 64)) & 1) return;
            key_seen[key / 64] |= uint64_t{1} << (key % 64);
            for (const AnchorIndex::Target& target : targets.subspan(t))
                (target.id >> kLayerShift == kLiteral ? literals : subs)
                    .push_back(target.id & kIndexMask);
        },
        [](size_t) { return true; });
    if (want.literal) {
        sort_unique(literals);
        std::vector<std::span<const uint8_t>> strings;
        for (const uint32_t k : literals)
            strings.push_back(set.patterns.bytes(set.patterns.rules[set.literal_index[k]]));
        s.occurrences.clear();
        s.literal.clear();
        Automaton(strings, literals).each_nonoverlapping(c, [&](uint32_t k, size_t start) {
            s.literal.push_back({start, k});
        });
    }
    if (want.logical)
        present_subs(set, c, subs, [&](uint32_t id) {
            if (!s.sub_found(id)) s.mark_sub(id);
        });
}

void EngineMatchers::present_subs(const SignatureTables& set, std::span<const uint8_t> c,
                                  std::vector<uint32_t>& ids,
                                  const std::function<void(uint32_t)>& on_found) const {
    sort_unique(ids);
    std::vector<std::span<const uint8_t>> strings;
    for (const uint32_t id : ids)
        strings.push_back({set.logical.pool.data() + subs_[id].at, subs_[id].len});
    Automaton(strings, ids).each_present(c, on_found);
}

void EngineMatchers::reset(MatchScratch& s) const {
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
    const size_t sub_words = (subs_.size() + 63) / 64;
    if (s.sub_present.size() != sub_words) {
        s.sub_present.assign(sub_words, 0);
        s.sub_known.assign(sub_words, 0);
    } else {
        for (uint32_t id : s.touched_subs)
            s.sub_present[id / 64] = 0;
        for (uint32_t id : s.touched_known)
            s.sub_known[id / 64] = 0;
    }
    s.touched_rules.clear();
    s.touched_subs.clear();
    s.touched_known.clear();
}

namespace {

// Anchor hits that passed their second check, compared in full in batches: the memory each
// comparison reads (the rule's place in the list, its record, its bytes) is asked for for the
// whole batch a step at a time, so that the cache misses of one hit overlap those of the others
// instead of following one another.
struct HitBatch {
    static constexpr size_t kSize = 32;
    struct Hit {
        uint64_t start;
        uint32_t layer;
        uint32_t idx;
        uint32_t rule = 0;  // a literal's place in the pattern list
        uint32_t len = 0;
        const uint8_t* bytes = nullptr;  // what it is compared with
    };
    std::array<Hit, kSize> hits;
    size_t count = 0;
};

}  // namespace

bool EngineMatchers::scan_range(const SignatureTables& set, std::span<const uint8_t> c, size_t from,
                                size_t to, Want want, Budget budget, MatchScratch& s) const {
    const PatternStore& patterns = set.patterns;
    const uint8_t* pool = set.logical.pool.data();
    uint64_t work = 0;
    bool overloaded = false;
    HitBatch batch;
    auto compare = [&] {
        auto& hits = batch.hits;
        const size_t n = batch.count;
        batch.count = 0;
        for (size_t h = 0; h < n; ++h)
            __builtin_prefetch(hits[h].layer == kLiteral
                                   ? &set.literal_index[hits[h].idx]
                                   : static_cast<const void*>(&subs_[hits[h].idx]));
        for (size_t h = 0; h < n; ++h) {
            if (hits[h].layer != kLiteral) continue;
            hits[h].rule = set.literal_index[hits[h].idx];
            patterns.rules.prefetch(hits[h].rule);
        }
        for (size_t h = 0; h < n; ++h) {
            HitBatch::Hit& hit = hits[h];
            if (hit.layer == kLiteral) {
                const PatternRule rule = patterns.rules[hit.rule];
                hit.len = rule.bytes_len;
                hit.bytes = patterns.bytes(rule).data();
            } else {
                const SubString& sub = subs_[hit.idx];
                hit.len = sub.len;
                hit.bytes = pool + sub.at;
            }
            __builtin_prefetch(hit.bytes);
        }
        for (size_t h = 0; h < n; ++h) {
            const HitBatch::Hit& hit = hits[h];
            if (hit.start + hit.len > c.size()) continue;
            if (hit.layer != kLiteral && s.sub_found(hit.idx)) continue;
            work += hit.len / 64;
            ++s.checked;
            if (!same_bytes(c.data() + hit.start, hit.bytes, hit.len)) continue;
            ++s.verified;
            if (hit.layer == kLiteral) {
                s.occurrences.push_back({hit.start + hit.len, hit.start, hit.idx});
            } else {
                s.mark_sub(hit.idx);
            }
        }
    };
    anchors_.scan_keys_in(
        c, from, to,
        [&](uint32_t, size_t pos, std::span<const AnchorIndex::Target> targets) {
            if (overloaded) return;
            for (size_t t = wildcard_hits(set, c, want.wildcard, pos, targets, s);
                 t < targets.size(); ++t) {
                // Every entry looked at counts, wanted or not, with the bytes compared
                // before it.
                overloaded = ++work > budget.work || s.occurrences.size() > budget.occurrences;
                if (overloaded) break;
                const uint32_t layer = targets[t].id >> kLayerShift;
                const uint32_t idx = targets[t].id & kIndexMask;
                if (pos < targets[t].delta || !targets[t].passes(c.data(), c.size(), pos)) continue;
                const size_t start = pos - targets[t].delta;
                if (layer == kLiteral) {
                    // An occurrence starting before the resume point can never be chosen.
                    if (!want.literal || start < s.literal_cursor) continue;
                } else if (!want.logical || s.sub_found(idx)) {
                    continue;
                }
                batch.hits[batch.count++] = {start, layer, idx};
                if (batch.count == HitBatch::kSize) compare();
            }
        },
        [&](size_t upto) {
            compare();
            if (overloaded) return false;
            // Every occurrence ending at or before `upto` has been found: its key began
            // before that. (A range after the first does not know where the search resumes
            // as it enters: it keeps its occurrences for the caller to select.)
            if (budget.select && s.occurrences.size() >= kFlushAt) select_literal(upto, s);
            return true;
        });
    compare();
    return !overloaded && work <= budget.work;
}

bool EngineMatchers::scan_segments(const SignatureTables& set, std::span<const uint8_t> c,
                                   Want want, size_t segment, MatchScratch& s) const {
    // Segments are taken in order by whichever workers of the pool are free (only this one,
    // when none is), each one's occurrences found and sorted there. Once every segment before
    // a boundary is done, the occurrences ending before it are final: they are merged in end
    // order and selected as one pass over the whole would have, so that only the segments
    // done ahead of a slower one hold theirs. What else a scan finds (the first match of each
    // wildcard rule, the subsignatures present) is gathered per worker and joined at the end.
    // The work allowed is the whole's, shared out by the segments' sizes.
    const size_t count = (c.size() + segment - 1) / segment;
    struct Worker {
        MatchScratch scratch;
        bool ready = false;
    };
    tbb::enumerable_thread_specific<Worker> workers;
    std::atomic<size_t> next{0};
    std::atomic<bool> overloaded{false};
    const size_t most = std::max(kMaxOccurrences, c.size() / kSegmentBytesPerOccurrence);
    std::mutex joining;  // guards what follows
    std::vector<std::vector<MatchScratch::Occurrence>> found(count);
    std::vector<uint8_t> done(count, 0);
    size_t joined = 0;  // segments merged into s.occurrences
    size_t held = 0;    // occurrences of segments done but not yet joined, and unselected ones
    auto join = [&](size_t k, std::vector<MatchScratch::Occurrence> occ) {
        const std::lock_guard lock(joining);
        held += occ.size();
        found[k] = std::move(occ);
        done[k] = 1;
        if (held > most) overloaded.store(true, std::memory_order_relaxed);
        auto& all = s.occurrences;
        for (; joined < count && done[joined]; ++joined) {
            auto& part = found[joined];
            const size_t before = all.size();
            all.insert(all.end(), part.begin(), part.end());
            std::vector<MatchScratch::Occurrence>().swap(part);
            const auto middle = all.begin() + static_cast<std::ptrdiff_t>(before);
            if (middle != all.begin() && middle != all.end())
                std::inplace_merge(std::upper_bound(all.begin(), middle, *middle, occurrence_order),
                                   middle, all.end(), occurrence_order);
        }
        // Occurrences still to be found begin at or after the first segment not joined.
        const uint64_t final_before = joined < count ? joined * segment : UINT64_MAX;
        const auto final_end = std::partition_point(
            all.begin(), all.end(),
            [&](const MatchScratch::Occurrence& o) { return o.end <= final_before; });
        const size_t before = all.size();
        select_sorted(final_end, s);
        held -= before - all.size();
    };
    auto take = [&] {
        Worker& w = workers.local();
        if (!std::exchange(w.ready, true)) reset(w.scratch);
        MatchScratch& p = w.scratch;
        for (size_t k; !overloaded.load(std::memory_order_relaxed) &&
                       (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            const size_t from = k * segment, to = std::min(c.size(), from + segment);
            const Budget budget{.work = work_limit(c.size()) * (to - from) / c.size() + 1,
                                .occurrences = most,
                                .select = false};
            p.occurrences.clear();
            if (!scan_range(set, c, from, to, want, budget, p)) {
                overloaded.store(true, std::memory_order_relaxed);
                return;
            }
            std::sort(p.occurrences.begin(), p.occurrences.end(), occurrence_order);
            join(k, std::exchange(p.occurrences, {}));
        }
    };
    {
        SplitScan shared(take, [&] {
            const size_t taken = next.load(std::memory_order_relaxed);
            return overloaded.load(std::memory_order_relaxed) || taken >= count ? 0 : count - taken;
        });
        const auto slots = std::min(
            count, static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
        tbb::this_task_arena::isolate(
            [&] { tbb::parallel_for(size_t{0}, slots, [&](size_t) { take(); }); });
    }
    if (overloaded.load()) {
        s.occurrences.clear();
        s.literal.clear();
        s.literal_cursor = 0;
        return false;
    }
    for (Worker& w : workers) {
        const MatchScratch& p = w.scratch;
        for (const uint32_t wr : p.touched_rules) {
            const int64_t at = p.wildcard_first[wr];
            int64_t& first = s.wildcard_first[wr];
            if (first < 0) s.touched_rules.push_back(wr);
            if (first < 0 || at < first) first = at;
        }
        for (const uint32_t id : p.touched_subs)
            if (!s.sub_found(id)) s.mark_sub(id);
        s.checked += p.checked;
        s.verified += p.verified;
    }
    return true;
}

bool EngineMatchers::help_split_scans() {
    if (g_split_count.load(std::memory_order_relaxed) == 0) return false;
    SplitScan* most = nullptr;
    {
        const std::lock_guard lock(g_split_mutex);
        size_t best = 0;
        for (SplitScan* scan : g_split_scans)
            if (const size_t left = scan->left(); left > best) best = left, most = scan;
        if (!most) return false;
        most->helpers.fetch_add(1, std::memory_order_relaxed);
    }
    most->take();
    most->helpers.fetch_sub(1, std::memory_order_release);
    return true;
}

void EngineMatchers::scan(const SignatureTables& set, std::span<const uint8_t> c, Want want,
                          MatchScratch& s) const {
    reset(s);
    if (!want.literal && !want.wildcard && !want.logical) return;
    bool overloaded = want.exact;
    if (!overloaded) {
        const size_t segment = std::max(split_segment, AnchorIndex::kScanBlock) /
                               AnchorIndex::kScanBlock * AnchorIndex::kScanBlock;
        if (c.size() >= split_from && c.size() > segment) {
            overloaded = !scan_segments(set, c, want, segment, s);
        } else {
            overloaded = !scan_range(set, c, 0, c.size(), want,
                                     {work_limit(c.size()), kMaxOccurrences, true}, s);
            if (!overloaded && want.literal) select_literal(UINT64_MAX, s);
        }
    }
    if (overloaded) {
        ++s.exact_scans;
        scan_exact(set, c, want, s);
    }
    if (want.wildcard) {
        // Rules of wildcards only: the first position where they fit.
        for (const uint32_t w : wildcard_only_) {
            if (set.patterns.rules[wildcard_rules_[w]].bytes_len <= c.size()) {
                s.wildcard_first[w] = 0;
                s.touched_rules.push_back(w);
            }
        }
    }
}

long EngineMatchers::first_logical_match(const SignatureTables& set,
                                         std::span<const uint8_t> content, MatchScratch& s) const {
    s.candidates.clear();
    for (const uint32_t id : s.touched_subs)  // exactly the subsignatures the scan found
        for (uint32_t i = key_rules_start_[id]; i < key_rules_start_[id + 1]; ++i)
            s.candidates.push_back(key_rules_[i]);
    std::sort(s.candidates.begin(), s.candidates.end());
    auto known = [&](uint32_t id) { return s.sub_searched(id); };
    auto learn = [&](uint32_t id, bool found) {
        s.mark_searched(id);
        if (found) s.mark_sub(id);
    };
    // Subsignatures outside the index are searched for when a candidate needs them, each once
    // (a linear search). When so many are needed that one search each would cost more than a
    // few passes, all those of the remaining candidates are found in one automaton pass.
    const uint64_t limit = work_limit(content.size());
    uint64_t work = 0;
    auto find_all_remaining = [&](size_t from) {
        std::vector<uint32_t> ids;
        for (size_t c = from; c < s.candidates.size(); ++c) {
            const uint32_t r = s.candidates[c];
            for (uint32_t i = rule_subs_start_[r]; i < rule_subs_start_[r + 1]; ++i)
                if (!sub_indexed_[rule_subs_[i]] && !known(rule_subs_[i]))
                    ids.push_back(rule_subs_[i]);
        }
        present_subs(set, content, ids, [&](uint32_t id) { learn(id, true); });
        for (const uint32_t id : ids)
            if (!known(id)) learn(id, false);
    };
    for (size_t c = 0; c < s.candidates.size(); ++c) {
        const uint32_t r = s.candidates[c];
        if (c > 0 && r == s.candidates[c - 1]) continue;
        bool all = true;
        for (uint32_t i = rule_subs_start_[r]; i < rule_subs_start_[r + 1] && all; ++i) {
            const uint32_t id = rule_subs_[i];
            if (!sub_indexed_[id] && !known(id)) {
                if (work > limit) find_all_remaining(c);
                if (!known(id)) {
                    const SubString& sub = subs_[id];
                    work += content.size() + sub.len;
                    learn(id, find_bytes(content, {set.logical.pool.data() + sub.at, sub.len}) !=
                                  nullptr);
                }
            }
            all = s.sub_found(id);
        }
        if (all) return r;
    }
    return -1;
}

long EngineMatchers::first_filename_match(const SignatureTables& set, std::string_view name) const {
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
           (sizes_.whole_md5.bits.size() + sizes_.whole_sha256.bits.size() +
            sizes_.section_md5.bits.size() + sizes_.section_sha256.bits.size()) *
               8 +
           wildcard_only_.size() * 4 + wildcard_care_.size() +
           subs_.size() * (sizeof(SubString) + 1) + rule_subs_.size() * 4 +
           rule_subs_start_.size() * 4 + key_rules_.size() * 4 + key_rules_start_.size() * 4;
}

std::string EngineMatchers::stored_layout() {
    return fmt::format("{} {}", sizeof(SubString), AnchorIndex::stored_layout());
}

Result<std::shared_ptr<const EngineMatchers>> build_pattern_matchers(const SignatureTables& set) {
    auto built = EngineMatchers::build(set);
    if (!built) return unexpected(built.error());
    return std::shared_ptr<const EngineMatchers>(std::move(*built));
}

void compile_matchers(SignatureSet& set) {
    auto built = build_pattern_matchers(set);
    if (built) {
        set.matchers = std::move(*built);
    } else {
        log::warn("halvorne::db", "could not build pattern automaton: {}", built.error().message);
    }
}

SignatureSet compile_signature_set(SignatureTables tables) {
    SignatureSet set;
    static_cast<SignatureTables&>(set) = std::move(tables);
    compile_matchers(set);
    return set;
}

}  // namespace halvorne
