// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/anchor_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <tuple>

#include "core/parallel.hpp"
#include "engine/byte_pair_table.hpp"

namespace halvorne {

std::string AnchorIndex::stored_layout() {
    return fmt::format("{} {} {}", sizeof(KeySlot<uint32_t>), sizeof(KeySlot<uint64_t>),
                       sizeof(Target));
}

namespace {

// The measured pair costs (half-bits) and, from them, each byte's own cost.
struct PairModel {
    std::array<uint8_t, 65536> pair{};
    std::array<uint8_t, 256> single{};
    std::array<double, 65536> pair_share{};  // of all pairs
    std::array<double, 256> single_share{};  // of all bytes

    PairModel() {
        std::array<double, 256> share{};
        for (uint32_t i = 0; i < 65536; ++i) {
            const char ch = kBytePairTable[i];
            const uint8_t q = ch >= '0' && ch <= '9'   ? ch - '0'
                              : ch >= 'A' && ch <= 'Z' ? ch - 'A' + 10
                              : ch >= 'a' && ch <= 'z' ? ch - 'a' + 36
                              : ch == '+'              ? 62
                                                       : 63;
            pair[i] = q;
            if (q < 63) pair_share[i] = std::exp2(-q / 2.0);
            share[i & 0xFF] += pair_share[i];
        }
        single_share = share;
        for (int b = 0; b < 256; ++b)
            single[b] = share[b] > 0 ? static_cast<uint8_t>(std::clamp(
                                           std::lround(-2 * std::log2(share[b])), 0l, 63l))
                                     : 63;
    }
};

const PairModel& pair_model() {
    static const PairModel model;
    return model;
}

// Half-bits of rarity of the `width` bytes at p: a chain of pairs, each after the first
// counted given its first byte.
unsigned rarity(const uint8_t* p, unsigned width) {
    const PairModel& m = pair_model();
    if (width == 1) return m.single[p[0]];
    unsigned r = m.pair[p[0] | p[1] << 8];
    for (unsigned i = 1; i + 1 < width; ++i) {
        const int given = m.pair[p[i] | p[i + 1] << 8] - m.single[p[i]];
        r += static_cast<unsigned>(std::max(given, 0));
    }
    return r;
}

// 2^(-h/2) for every rarity h a key of up to 8 bytes can have (at most 8 x 63).
double share_of(unsigned half_bits) {
    static const auto table = [] {
        std::array<double, 8 * 64> t{};
        for (size_t h = 0; h < t.size(); ++h)
            t[h] = std::exp2(-static_cast<double>(h) / 2);
        return t;
    }();
    return table[std::min<size_t>(half_bits, table.size() - 1)];
}

unsigned ceil_log2(size_t n) {
    return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1));
}

// How a run is anchored: four sampled keys (one per offset class) when it is long enough,
// else one key of up to four bytes probed at every position.
struct RunPlan {
    bool sampled = false;
    std::array<long, AnchorIndex::kStride> at{};  // sampled: one window per class
    long dense_at = -1;
    unsigned width = 0;  // of the keys
    double share = 0;    // expected hits per byte of content
};

// Four sampled keys of `width` bytes for `run`: the rarest window of each offset class.
RunPlan sampled_plan(std::span<const uint8_t> run, unsigned width, double& worst) {
    RunPlan plan;
    plan.width = width;
    plan.sampled = true;
    worst = 0;
    for (unsigned r = 0; r < AnchorIndex::kStride; ++r) {
        double best = 2;
        for (size_t i = r; i + width <= run.size(); i += AnchorIndex::kStride) {
            const double sh = key_share(run.data() + i, width);
            if (sh < best) best = sh, plan.at[r] = static_cast<long>(i);
        }
        plan.share += best / AnchorIndex::kStride;
        worst = std::max(worst, best);
    }
    return plan;
}

// The most hits per probed position any class of a run sampled with 4-byte keys may expect
// (bench/run_inspect.sh: 2^-8 to 2^-10 beat both fewer and more such runs sampled).
constexpr double kShortSampledShare = 1.0 / 256;

RunPlan plan_run(std::span<const uint8_t> run) {
    // A long run is always sampled, even when one of its classes has only common windows:
    // every key probed at every position costs the scan a pass over each byte, which on real
    // content took about as long as all the rest of the matching together
    // (bench/run_inspect.sh), far more than the extra hits of a common sampled key. Sampled
    // keys are 8 bytes long where the run allows: on real content 4-byte keys cut from code
    // are hit about eight times as often.
    double worst = 0;
    if (run.size() >= AnchorIndex::kSampledRun)
        return sampled_plan(run, AnchorIndex::kSampledWidth, worst);
    // Shorter runs get 4-byte sampled keys only when every class has a rare one: 4-byte
    // windows of code are often common, and a class forced onto such a window costs more in
    // hits than the per-position pass it saves.
    if (run.size() >= AnchorIndex::kShortSampledRun) {
        RunPlan plan = sampled_plan(run, AnchorIndex::kShortSampledWidth, worst);
        if (worst <= kShortSampledShare) return plan;
    }
    RunPlan plan;
    plan.width = static_cast<unsigned>(std::min<size_t>(run.size(), 4));
    plan.dense_at = best_anchor(run, plan.width, [](size_t) { return true; });
    plan.share = dense_share(run.data() + plan.dense_at, plan.width);
    return plan;
}

}  // namespace

double key_share(const uint8_t* p, unsigned width) {
    return share_of(rarity(p, width));
}

double dense_share(const uint8_t* p, unsigned width) {
    // The prefix test in front of the keys passes positions that share the key's first bytes.
    return key_share(p, width) + (width > 1 ? 0.1 * key_share(p, width - 1) : 0);
}

bool AnchorIndex::run_is_sampled(std::span<const uint8_t> run) {
    return !run.empty() && plan_run(run).sampled;
}

double AnchorIndex::run_share(std::span<const uint8_t> run) {
    return run.empty() ? 1 : plan_run(run).share;
}

void AnchorIndex::anchor_run(std::span<const uint8_t> run, uint32_t offset, uint32_t id,
                             std::vector<Entry>& out) {
    if (run.empty()) return;
    const RunPlan plan = plan_run(run);
    if (plan.sampled) {
        // One key per offset class: each occurrence of the run has exactly one of them at a
        // probed position.
        for (const long at : plan.at) {
            out.push_back({key_at(run.data() + at, plan.width), id,
                           offset + static_cast<uint32_t>(at), static_cast<uint8_t>(plan.width),
                           true});
            add_check(out.back(), run, static_cast<size_t>(at), [](size_t) { return true; });
        }
        return;
    }
    out.push_back({key_at(run.data() + plan.dense_at, plan.width), id,
                   offset + static_cast<uint32_t>(plan.dense_at), static_cast<uint8_t>(plan.width),
                   false});
    add_check(out.back(), run, static_cast<size_t>(plan.dense_at), [](size_t) { return true; });
    // The alternative: half keys as wide as the run allows both classes (4 bytes from a run
    // of 5).
    const size_t plain = out.size() - 1;
    auto any = [](size_t) { return true; };
    if (run.size() >= 3 &&
        add_half_keys(run, static_cast<unsigned>(std::min<size_t>(run.size() - 1, 4)), offset, id,
                      any, any, out))
        out[plain].alt = Alt::Plain;
}

namespace {

// Entries grouped by key: distinct keys in the order `less` gives (equal keys adjacent), each
// with its targets ordered by id. Calls add_key(key) for each distinct key, then
// add_target(target) for each of its entries. The order is total over what a target holds, so
// the sort (on every core) gives the same tables every time.
template <class Less, class AddKey, class AddTarget>
void group_by_key(std::vector<AnchorIndex::Entry>& entries, Less less, AddKey&& add_key,
                  AddTarget&& add_target) {
    parallel_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (less(a, b)) return true;
        if (less(b, a)) return false;
        return std::tie(a.id, a.delta, a.check, a.check_at, a.care) <
               std::tie(b.id, b.delta, b.check, b.check_at, b.care);
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i == 0 || less(entries[i - 1], entries[i])) add_key(entries[i]);
        const AnchorIndex::Entry& e = entries[i];
        add_target(AnchorIndex::Target{e.id, e.delta, e.check, e.check_at, e.care});
    }
}

}  // namespace

template <class K>
void AnchorIndex::WideTable<K>::build(std::vector<Entry> entries, bool one_bit,
                                      unsigned max_filter_bits, uint32_t base) {
    key_base = base;
    if (entries.empty()) return;
    std::vector<K> distinct;
    distinct.reserve(entries.size());
    for (const Entry& e : entries)
        distinct.push_back(static_cast<K>(e.key));
    parallel_sort(distinct.begin(), distinct.end(), std::less<>{});
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // About 128 (one bit) or 16 to 32 (three bits) filter bits per key up to the cap, and 1 to 2
    // keys per bucket. The sampled filter is probed at every fourth byte, so its size is
    // traded for the cache: on real signatures and content 16 to 32 bits per key beat both 8
    // (too many false positives, each a table lookup) and 64 (bench/run_inspect.sh).
    const size_t count = distinct.size();
    const unsigned filter_bits =
        std::clamp(ceil_log2(count) + (one_bit ? 7 : 4), 12u, max_filter_bits);
    const unsigned bucket_bits = std::clamp(ceil_log2(count), 4u, 24u);
    filter_shift = one_bit ? 64 - filter_bits : 32 - (filter_bits - 5);
    bucket_shift = 64 - bucket_bits;
    filter.assign(size_t{1} << (filter_bits - 6), 0);
    bucket_start.assign((size_t{1} << bucket_bits) + 1, 0);
    for (const K k : distinct) {
        const uint64_t h = hash(k);
        if (one_bit) {
            const uint64_t bit = h >> filter_shift;
            filter[bit >> 6] |= uint64_t{1} << (bit & 63);
        }
        ++bucket_start[(h >> bucket_shift) + 1];
    }
    if (!one_bit) build_sampled_filter(distinct);
    distinct = {};
    for (size_t b = 1; b < bucket_start.size(); ++b)
        bucket_start[b] += bucket_start[b - 1];
    const unsigned shift = bucket_shift;
    keys.reserve(count + 1);
    targets.reserve(entries.size());
    group_by_key(
        entries,
        [shift](const Entry& a, const Entry& b) {
            const uint64_t ba = hash(a.key) >> shift, bb = hash(b.key) >> shift;
            return ba != bb ? ba < bb : a.key < b.key;
        },
        [&](const Entry& e) {
            keys.push_back({static_cast<K>(e.key), static_cast<uint32_t>(targets.size())});
        },
        [&](const Target& t) { targets.push_back(t); });
    keys.push_back({0, static_cast<uint32_t>(targets.size())});
}

template <class K>
void AnchorIndex::WideTable<K>::build_sampled_filter(const std::vector<K>& distinct) {
    // Both ways of choosing a key's word, each with the share of real content's probes it is
    // expected to let through (by the measured frequency of the probed first two bytes and
    // the density of the words such probes read). Words chosen by the first two bytes are
    // read where content repeats itself, so they stay in the cache and cost about half as
    // much per probe; they are kept unless they let clearly more probes through, as they do
    // where keys crowd into prefixes that content has often (signatures cut from real code).
    auto fill = [&](std::span<uint64_t> f, bool by_prefix) {
        std::fill(f.begin(), f.end(), 0);
        for (const K k : distinct) {
            const uint32_t h = sampled_filter_hash(k);
            const uint32_t w = sampled_filter_word(k, h, by_prefix, filter_shift);
            f[w >> 1] |= uint64_t{sampled_filter_mask(h)} << (32 * (w & 1));
        }
    };
    auto passing = [&](std::span<const uint64_t> f, bool by_prefix) {
        // A probe of pair `pair` reads one of the words [lo, hi]: it passes as often as a
        // word there holds three given bits. Neighbouring pairs share their range, if any.
        double total = 0, mean = 0;
        uint32_t last_lo = 1, last_hi = 0;
        for (uint32_t pair = 0; pair < 65536; ++pair) {
            const uint32_t lo = sampled_filter_word(pair, 0, by_prefix, filter_shift);
            const uint32_t hi = sampled_filter_word(pair, ~0u, by_prefix, filter_shift);
            if (lo != last_lo || hi != last_hi) {
                mean = 0;
                for (uint32_t w = lo; w <= hi; ++w) {
                    const double d = std::popcount(filter_word(f.data(), w)) / 32.0;
                    mean += d * d * d;
                }
                mean /= hi - lo + 1;
                last_lo = lo, last_hi = hi;
            }
            const uint8_t bytes[2] = {static_cast<uint8_t>(pair), static_cast<uint8_t>(pair >> 8)};
            total += key_share(bytes, 2) * mean;
        }
        return total;
    };
    const std::span<uint64_t> hashed(filter.data(), filter.size());
    std::vector<uint64_t> prefixed(filter.size());
    fill(hashed, false);
    fill(prefixed, true);
    bool use_prefix = sampled_words == SampledWords::ByPrefix;
    if (sampled_words == SampledWords::Chosen)
        use_prefix = passing(prefixed, true) <= 2 * passing(hashed, false);
    if (use_prefix) {
        filter_by_prefix = 1;
        std::copy(prefixed.begin(), prefixed.end(), hashed.begin());
    }
}

template <class K>
size_t AnchorIndex::WideTable<K>::memory_bytes() const {
    return filter.size() * 8 + bucket_start.size() * 4 + keys.size() * sizeof(KeySlot<K>) +
           targets.size() * sizeof(Target);
}

void AnchorIndex::NarrowTable::build(std::vector<Entry> entries, uint32_t base) {
    key_base = base;
    if (entries.empty()) return;
    // Keys of 2 or 3 bytes are filed under their first two bytes, one-byte keys in the slots
    // after those.
    auto slot = [](const Entry& e) {
        return static_cast<uint32_t>(e.width == 1 ? 65536 + e.key : e.key & 0xFFFF);
    };
    start.assign(65536 + 256 + 1, 0);
    group_by_key(
        entries,
        [&](const Entry& a, const Entry& b) {
            const uint32_t sa = slot(a), sb = slot(b);
            return sa != sb ? sa < sb
                            : narrow_key(static_cast<uint32_t>(a.key), a.width) <
                                  narrow_key(static_cast<uint32_t>(b.key), b.width);
        },
        [&](const Entry& e) {
            ++start[slot(e) + 1];
            keys.push_back({narrow_key(static_cast<uint32_t>(e.key), e.width),
                            static_cast<uint32_t>(targets.size())});
        },
        [&](const Target& t) { targets.push_back(t); });
    keys.push_back({0, static_cast<uint32_t>(targets.size())});
    for (size_t b = 1; b < start.size(); ++b)
        start[b] += start[b - 1];
    keys.shrink_to_fit();
    targets.shrink_to_fit();
}

size_t AnchorIndex::NarrowTable::memory_bytes() const {
    return start.size() * 4 + keys.size() * sizeof(KeySlot<uint32_t>) +
           targets.size() * sizeof(Target);
}

namespace {

// The number of distinct keys (with their widths) of `lists`.
size_t distinct_keys(std::initializer_list<const std::vector<AnchorIndex::Entry>*> lists) {
    std::vector<uint64_t> keys;
    for (const auto* list : lists)
        for (const AnchorIndex::Entry& e : *list)
            keys.push_back(e.key | uint64_t{e.width} << 32);
    parallel_sort(keys.begin(), keys.end(), std::less<>{});
    return static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

}  // namespace

AnchorIndex::AnchorIndex(std::vector<Entry> entries) {
    std::vector<Entry> dense, sampled, short_sampled, narrow, half;
    bool wide_alone = false;  // a key of 3 or 4 bytes without half keys, probed everywhere
    for (const Entry& e : entries) {
        if (e.sampled) {
            (e.width == kSampledWidth ? sampled : short_sampled).push_back(e);
        } else if (e.alt == Alt::Half) {
            half.push_back(e);
        } else {
            (e.width < 4 ? narrow : dense).push_back(e);
            wide_alone |= e.alt == Alt::None && e.width >= 3;
        }
    }
    entries = {};
    if (!short_sampled.empty() && !fits_vector_filter(dense, narrow)) {
        // The keys probed at every position are too many for the vector filter, so a scalar
        // pass over every position runs anyway: there each run of 4-byte sampled keys costs
        // less as one key, the rarest of its four, than as four probed at every fourth byte
        // (or as two half keys, the rarest of each offset class modulo 2). A run's keys are
        // the kStride entries anchor_run appends together.
        auto share = [](const Entry& e) {
            uint8_t bytes[kShortSampledWidth];
            for (unsigned b = 0; b < kShortSampledWidth; ++b)
                bytes[b] = static_cast<uint8_t>(e.key >> (8 * b));
            return key_share(bytes, kShortSampledWidth);
        };
        for (size_t i = 0; i < short_sampled.size();) {
            size_t end = i + 1;
            while (end < short_sampled.size() && end < i + kStride &&
                   short_sampled[end].id == short_sampled[i].id)
                ++end;
            size_t best = i;
            std::array<long, 2> best_of_class{-1, -1};
            for (size_t j = i; j < end; ++j) {
                if (share(short_sampled[j]) < share(short_sampled[best])) best = j;
                long& b = best_of_class[short_sampled[j].delta & 1];
                if (b < 0 || share(short_sampled[j]) < share(short_sampled[static_cast<size_t>(b)]))
                    b = static_cast<long>(j);
            }
            Entry e = short_sampled[best];
            e.sampled = false;
            e.alt = Alt::Plain;
            dense.push_back(e);
            for (const long b : best_of_class) {
                if (b < 0) continue;
                Entry h = short_sampled[static_cast<size_t>(b)];
                h.sampled = false;
                h.alt = Alt::Half;
                half.push_back(h);
            }
            i = end;
        }
        short_sampled = {};
    }
    // Many keys probed at every position cost a lookup in a 2 MiB bitmap at each: where every
    // run among them has half keys, those are taken instead, probed at every other position.
    // The keys of runs of 1 or 2 bytes, needed at every position, are looked for from each
    // even position at it and at the next (the same bitmap marks them at both).
    const bool many = distinct_keys({&dense, &narrow}) > kTriBitsFrom;
    std::vector<Entry> every;
    if (many && !wide_alone) {
        dense_stride_ = 2;
        for (const Entry& e : narrow)
            if (e.alt == Alt::None) every.push_back(e);
        dense.clear();
        narrow.clear();
        for (const Entry& e : half)
            (e.width < 4 ? narrow : dense).push_back(e);
    }
    half = {};
    // The dense filter is the second stage behind the bitmaps: one bit per key, at most
    // 256 KiB. The sampled filter is the only stage for its keys and is probed at every
    // fourth byte: three bits per key in one word, at most 1 MiB (four keys per run; on the
    // random-pattern database, whose keys content rarely hits, 2 MiB gained nothing).
    dense_.build(std::move(dense), true, 21, 0);
    uint32_t base = static_cast<uint32_t>(dense_.key_count());
    sampled_.build(std::move(sampled), false, 23, base);
    base += static_cast<uint32_t>(sampled_.key_count());
    // The short sampled filter is tested beside the sampled one at every fourth byte: one bit
    // per key, at most 32 KiB, so that it stays in the first-level cache.
    short_.build(std::move(short_sampled), true, 18, base);
    base += static_cast<uint32_t>(short_.key_count());
    const size_t narrow_entries = narrow.size();
    narrow_.build(std::move(narrow), base);
    base += static_cast<uint32_t>(narrow_.key_count());
    every_.build(std::move(every), base);
    if (many) {
        build_tri_bits();
    } else if (narrow_entries > 0 || dense_.key_count() > 0) {
        build_pair_bits();
        build_vector_filter();
    }
}

bool AnchorIndex::fits_vector_filter(const std::vector<Entry>& dense,
                                     const std::vector<Entry>& narrow) {
    return distinct_keys({&dense, &narrow}) <= kVectorKeys;
}

namespace {

// Calls mark(prefix) for every prefix of `bytes` bytes (2 or 3) that begins with the first
// bytes of `key`, a key of `width` bytes: every extension of a shorter key, else its own start.
template <class Mark>
void for_each_prefix(uint32_t key, unsigned width, unsigned bytes, Mark&& mark) {
    const unsigned fixed = std::min(width, bytes);
    const uint32_t head = key & ((uint32_t{1} << (8 * fixed)) - 1);
    for (uint32_t x = 0; x < (uint32_t{1} << (8 * (bytes - fixed))); ++x)
        mark(head | x << (8 * fixed));
}

}  // namespace

void AnchorIndex::build_tri_bits() {
    tri_bits_.assign((size_t{1} << 24) / 64, 0);
    auto mark = [&](uint32_t t) { tri_bits_[t >> 6] |= uint64_t{1} << (t & 63); };
    for (size_t j = 0; j < dense_.key_count(); ++j)
        for_each_prefix(dense_.keys[j].key, 4, 3, mark);
    for (size_t j = 0; j < narrow_.key_count(); ++j)
        for_each_prefix(narrow_.keys[j].key & 0xFFFFFF, narrow_.keys[j].key >> 24, 3, mark);
    // Keys of 1 or 2 bytes probed at every position are looked for at each even position
    // and the odd one after it: marked as starting at the first byte and at the second.
    for (size_t j = 0; j < every_.key_count(); ++j) {
        const uint32_t key = every_.keys[j].key & 0xFFFFFF, width = every_.keys[j].key >> 24;
        for_each_prefix(key, width, 3, mark);
        for (uint32_t before = 0; before < 256; ++before)
            for_each_prefix(key, width, 2, [&](uint32_t rest) { mark(before | rest << 8); });
    }
}

void AnchorIndex::build_pair_bits() {
    // The two-byte prefixes that can start a key.
    pair_bits_.assign(65536 / 64, 0);
    auto mark = [&](uint32_t px) { pair_bits_[px >> 6] |= uint64_t{1} << (px & 63); };
    for (size_t j = 0; j < dense_.key_count(); ++j)
        for_each_prefix(dense_.keys[j].key, 4, 2, mark);
    for (size_t j = 0; j < narrow_.key_count(); ++j)
        for_each_prefix(narrow_.keys[j].key & 0xFFFFFF, narrow_.keys[j].key >> 24, 2, mark);
}

namespace {

// The nibbles a group of the vector filter lets through at each of the kVectorBytes places: at
// each, the low nibbles (bit per value) and the high nibbles its keys have there (any nibble past
// a key's end).
using GroupNibbles = std::array<std::array<uint16_t, 2>, AnchorIndex::kVectorBytes>;

GroupNibbles group_nibbles(const std::vector<std::pair<uint32_t, unsigned>>& keys,
                           const std::vector<uint8_t>& group, uint8_t g) {
    GroupNibbles nibbles{};
    for (size_t j = 0; j < keys.size(); ++j) {
        if (group[j] != g) continue;
        for (unsigned f = 0; f < AnchorIndex::kVectorBytes; ++f) {
            if (f >= keys[j].second) {
                nibbles[f] = {0xFFFF, 0xFFFF};
                continue;
            }
            const auto b = static_cast<uint8_t>(keys[j].first >> (24 - 8 * f));
            nibbles[f][0] |= static_cast<uint16_t>(1u << (b & 15));
            nibbles[f][1] |= static_cast<uint16_t>(1u << (b >> 4));
        }
    }
    return nibbles;
}

// The bytes a group lets through at each place: both of their nibbles pass there.
using Accepted = std::array<std::bitset<256>, AnchorIndex::kVectorBytes>;

Accepted accepted_bytes(const GroupNibbles& nibbles) {
    Accepted ok;
    for (unsigned f = 0; f < AnchorIndex::kVectorBytes; ++f)
        for (unsigned b = 0; b < 256; ++b)
            ok[f][b] = (nibbles[f][0] >> (b & 15) & 1) && (nibbles[f][1] >> (b >> 4) & 1);
    return ok;
}

// The expected share of positions of real files whose bytes a group lets through, as a chain
// of measured pairs. Places from which on every byte passes change nothing: the chain stops
// before them.
double accepted_share(const Accepted& ok) {
    const PairModel& m = pair_model();
    size_t places = ok.size();
    while (places > 1 && ok[places - 1].all())
        --places;
    std::array<double, 256> p{}, q{};
    for (unsigned b = 0; b < 256; ++b)
        p[b] = ok[0][b] ? m.single_share[b] : 0;
    std::array<uint8_t, 256> passing;
    for (unsigned f = 1; f < places; ++f) {
        size_t count = 0;
        for (unsigned b = 0; b < 256; ++b)
            if (ok[f][b]) passing[count++] = static_cast<uint8_t>(b);
        q.fill(0);
        for (unsigned a = 0; a < 256; ++a) {
            if (p[a] == 0 || m.single_share[a] == 0) continue;
            const double given = p[a] / m.single_share[a];
            for (size_t j = 0; j < count; ++j)
                q[passing[j]] += given * m.pair_share[a | passing[j] << 8];
        }
        p = q;
    }
    double sum = 0;
    for (const double x : p)
        sum += x;
    return sum;
}

}  // namespace

void AnchorIndex::build_vector_filter() {
    // Every key with its width, its bytes in order from the high byte.
    std::vector<std::pair<uint32_t, unsigned>> keys;
    for (size_t j = 0; j < dense_.key_count(); ++j)
        keys.emplace_back(std::byteswap(dense_.keys[j].key), 4);
    for (size_t j = 0; j < narrow_.key_count(); ++j) {
        const uint32_t k = narrow_.keys[j].key & 0xFFFFFF;
        const unsigned width = narrow_.keys[j].key >> 24;
        keys.emplace_back(std::byteswap(k), width);
    }
    if (keys.empty() || keys.size() > kVectorKeys) return;
    std::sort(keys.begin(), keys.end());
    // Eight groups: neighbours in byte order to begin with, then keys moved to another group
    // while that lowers the share of positions real files are expected to pass (a group
    // passes every mix of its keys' nibbles, so keys with common bytes, such as zeros, are best
    // kept apart from others).
    constexpr uint8_t kGroups = 8;
    std::vector<uint8_t> group(keys.size());
    for (size_t j = 0; j < keys.size(); ++j)
        group[j] = static_cast<uint8_t>(j * kGroups / keys.size());
    auto share_of = [&](uint8_t g) {
        return accepted_share(accepted_bytes(group_nibbles(keys, group, g)));
    };
    std::array<double, kGroups> share{};
    for (uint8_t g = 0; g < kGroups; ++g)
        share[g] = share_of(g);
    for (int pass = 0; pass < 4; ++pass) {
        bool moved = false;
        for (size_t j = 0; j < keys.size(); ++j) {
            const uint8_t from = group[j];
            uint8_t best = from;
            double best_gain = 1e-12, best_from = 0, best_to = 0;
            for (uint8_t to = 0; to < kGroups; ++to) {
                if (to == from) continue;
                group[j] = to;
                const double a = share_of(from), b = share_of(to);
                const double gain = share[from] + share[to] - a - b;
                if (gain > best_gain) best = to, best_gain = gain, best_from = a, best_to = b;
            }
            group[j] = best;
            if (best != from) {
                share[from] = best_from;
                share[best] = best_to;
                moved = true;
            }
        }
        if (!moved) break;
    }
    // For each place, the groups that pass each low nibble (16 bytes), then each high nibble.
    nibble_groups_.assign(kVectorBytes * 32, 0);
    for (uint8_t g = 0; g < kGroups; ++g) {
        const GroupNibbles nibbles = group_nibbles(keys, group, g);
        for (unsigned f = 0; f < kVectorBytes; ++f)
            for (unsigned half = 0; half < 2; ++half)
                for (unsigned x = 0; x < 16; ++x)
                    if ((nibbles[f][half] >> x) & 1)
                        nibble_groups_[32 * f + 16 * half + x] |= static_cast<uint8_t>(1u << g);
    }
}

size_t AnchorIndex::memory_bytes() const {
    return dense_.memory_bytes() + sampled_.memory_bytes() + short_.memory_bytes() +
           narrow_.memory_bytes() + every_.memory_bytes() + tri_bits_.size() * 8 +
           pair_bits_.size() * 8 + nibble_groups_.size();
}

}  // namespace halvorne
