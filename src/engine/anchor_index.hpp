// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The multi-literal matching core: finds, in one pass over a buffer, every place where any of
// many short keys occurs, and reports where the thing each key anchors would start. The layers
// above verify whole patterns at each reported start.
//
// Keys of long runs are "sampled": a run long enough gets four keys, one at each offset class
// modulo 4, and the buffer is probed for them only at positions that are multiples of 4, so
// every occurrence of the run is still seen exactly once at a quarter of the cost. Runs of 11
// bytes or more get 8-byte keys, behind a blocked Bloom filter (three bits per key in one word,
// eight probes hashed and tested at once where the processor has 256-bit vectors, their words
// asked for a few blocks ahead; the word chosen by the key's first two bytes unless keys crowd
// where content often is, so that probes of repeating content stay in the cache) in front of a
// bucketed table; runs of 7 to 10 bytes whose every class has a rare window get 4-byte keys,
// behind a one-bit filter small enough to stay in the first-level cache, tested at the same
// positions from the same load. The other ("dense") keys, of 1 to 4 bytes, are probed at every
// position: with few of them, a bitmap of the two-byte prefixes that can start any of them comes
// first, then a one-bit filter for the 4-byte ones; with very few (the usual case on real
// signatures) and a processor with 256-bit vectors, 32 positions at a time are first tested on the
// nibbles of their first four bytes against eight groups of keys. Where they are too many for that,
// runs of 7 to 10 bytes are keyed like them. Where they are many (thousands of short literals),
// each position would cost a lookup in a 2 MiB bitmap of every three-byte prefix that can start
// one: runs of 3 bytes or more then take "half" keys instead, one per offset class modulo 2, probed
// at even positions only, and the keys of runs of 1 or 2 bytes are looked for from each even
// position at it and at the next; the bitmap's words are fetched for eight probed positions at once
// by a vector gather where the processor has one (the bitmap is larger than a core's own cache: its
// speed depends on the shared one; a hashed 512 KiB filter in its place measured slower,
// bench/README.md). Sampled keys that pass their filter are looked up in small batches, their table
// lines fetched ahead. Each table keeps its distinct keys with their entries, so a key many things
// share is looked up once.
#pragma once

// The 256-bit vector scans exist on x86 only; elsewhere (arm64) the plain scans run, with the
// same results.
#if defined(__x86_64__) || defined(__i386__)
#define HALVORNE_X86_VECTORS 1
#define HALVORNE_AVX2 [[gnu::target("avx2")]]
#include <immintrin.h>
#else
#define HALVORNE_X86_VECTORS 0
#define HALVORNE_AVX2
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/pod_vector.hpp"

namespace halvorne {

// Whether the processor has 256-bit integer vectors (AVX2), for the scans that can use them.
inline bool cpu_has_avx2() {
#if HALVORNE_X86_VECTORS
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

class AnchorIndex {
  public:
    // Two ways to anchor one run of 3 to 10 bytes: a `Plain` key probed at every position, or
    // a pair of `Half` keys, one per offset class modulo 2, probed at even positions only. The
    // index keeps the half keys where the keys probed at every position would be many (each
    // position then costs a bitmap lookup, and half keys halve the lookups), else the plain
    // key. Keys of neither kind (`None`) are always kept.
    enum class Alt : uint8_t { None, Plain, Half };
    struct Entry {
        uint64_t key;          // the key's bytes, little-endian, zero above its width
        uint32_t id;           // the caller's number for what the key anchors
        uint32_t delta;        // where the key sits in what it anchors
        uint8_t width;         // 1 to 4; kSampledWidth or kShortSampledWidth if sampled
        bool sampled = false;  // probed at multiples of kStride only
        // A second check before the caller compares in full: up to four more bytes of what
        // the key anchors, `check_at` bytes from the key, those of `care` (bit per byte)
        // compared. No bits: nothing to check.
        uint32_t check = 0;
        int8_t check_at = 0;
        uint8_t care = 0;
        Alt alt = Alt::None;
    };

    // Positions probed for sampled keys are multiples of this. Sampled keys are kSampledWidth
    // bytes long; a run needs kSampledRun bytes so that each offset class holds a whole key.
    // Shorter runs, down to kShortSampledRun bytes, are sampled with kShortSampledWidth-byte
    // keys.
    static constexpr unsigned kStride = 4;
    static constexpr unsigned kSampledWidth = 8;
    static constexpr size_t kSampledRun = kStride + kSampledWidth - 1;
    static constexpr unsigned kShortSampledWidth = 4;
    static constexpr size_t kShortSampledRun = kStride + kShortSampledWidth - 1;

    AnchorIndex() = default;
    // Whether scans may use the processor's vector instructions where it has them (tests
    // compare both ways).
    static inline bool vector_scan = true;
    // How the sampled filter chooses a key's word: as the build judges best, or (for tests)
    // always by the hash, or always by the key's first two bytes.
    enum class SampledWords : uint8_t { Chosen, Hashed, ByPrefix };
    static inline SampledWords sampled_words = SampledWords::Chosen;
    // Builds the index. Duplicate entries are kept.
    explicit AnchorIndex(std::vector<Entry> entries);

    // Bytes held by the index's tables.
    size_t memory_bytes() const;

    // What a key anchors: the caller's number, where the key sits in it and its second check.
    struct Target {
        uint32_t id;
        uint32_t delta;
        uint32_t check;
        int8_t check_at;
        uint8_t care;
        uint16_t unused = 0;  // padding, spelled out for the compiled file

        // Whether the checked bytes around the key found at `pos` of `data` agree: false
        // means what the key anchors does not occur there (its checked bytes are outside the
        // data or differ). Costs no memory beyond the target itself.
        bool passes(const uint8_t* data, size_t n, size_t pos) const {
            if (!care) return true;
            const int64_t at = static_cast<int64_t>(pos) + check_at;
            if (at < 0 || static_cast<uint64_t>(at) + 4 > n) return false;
            uint32_t word;
            std::memcpy(&word, data + at, 4);
            return ((word ^ check) & byte_mask(care)) == 0;
        }
        static uint32_t byte_mask(uint8_t care) {
            return (care & 1 ? 0xFFu : 0) | (care & 2 ? 0xFF00u : 0) | (care & 4 ? 0xFF0000u : 0) |
                   (care & 8 ? 0xFF000000u : 0);
        }
    };

    // Gives `e`, a key at `key_at` of `bytes` (what it anchors, or a run of it), its second
    // check: the four bytes after the key where they are in `bytes`, else the four before it;
    // only bytes for which usable(i) holds are compared.
    template <class Usable>
    static void add_check(Entry& e, std::span<const uint8_t> bytes, size_t key_at, Usable&& usable);

    // Finds every place where a key occurs (for sampled keys only at multiples of kStride, for
    // half keys the index kept only at even positions) and calls on_key(key, pos, targets):
    // `key` numbers the distinct key (below key_count()), `targets` are its entries, ordered
    // by id. Works through the data in blocks and calls done(upto) after each: by then every
    // key beginning before `upto` has been reported; when done returns false the scan stops.
    // Keys are not reported in position order.
    template <class OnKey, class Done>
    void scan_keys(std::span<const uint8_t> data, OnKey&& on_key, Done&& done) const {
        scan_keys_in(data, 0, data.size(), on_key, done);
    }
    // The same for the keys beginning in [from, to) of `data` only (bytes after `to` are read
    // where keys reach them), `from` a multiple of kScanBlock: the scans of neighbouring
    // ranges together report what one scan of the whole reports.
    template <class OnKey, class Done>
    void scan_keys_in(std::span<const uint8_t> data, size_t from, size_t to, OnKey&& on_key,
                      Done&& done) const;
    // Scans work through the data in blocks of this many bytes (a multiple of kStride).
    static constexpr size_t kScanBlock = size_t{1} << 16;

    // Calls on_hit(id, start) for every entry whose key occurs at start + delta (with
    // start >= 0; for sampled entries only where start + delta is a multiple of kStride, for
    // half entries the index kept only where it is even). Hits are not in position order.
    template <class OnHit>
    void scan(std::span<const uint8_t> data, OnHit&& on_hit) const {
        scan_keys(
            data,
            [&](uint32_t, size_t pos, std::span<const Target> targets) {
                for (const Target& t : targets)
                    if (pos >= t.delta) on_hit(t.id, pos - t.delta);
            },
            [](size_t) { return true; });
    }

    // The number of distinct keys (a key of another width or sampling counts apart).
    size_t key_count() const {
        return dense_.key_count() + sampled_.key_count() + short_.key_count() +
               narrow_.key_count() + every_.key_count();
    }

    // Appends the entries that anchor `id` on `run`, a run of compared bytes that starts
    // `offset` bytes into what it anchors: four sampled keys (the rarest window of each offset
    // class) when the run is long enough (kShortSampledRun; 8-byte keys from kSampledRun),
    // else its rarest window of up to four bytes, probed everywhere, and from 3 bytes on also
    // the alternative half keys (the rarest window of up to four bytes of each offset class
    // modulo 2). Nothing for an empty run.
    static void anchor_run(std::span<const uint8_t> run, uint32_t offset, uint32_t id,
                           std::vector<Entry>& out);
    // Whether anchor_run gives `run` sampled keys.
    static bool run_is_sampled(std::span<const uint8_t> run);
    // The expected hits per byte of content of the keys anchor_run gives `run`.
    static double run_share(std::span<const uint8_t> run);

    // The key of `width` bytes at p.
    static uint64_t key_at(const uint8_t* p, unsigned width) {
        uint64_t k = 0;
        std::memcpy(&k, p, width);
        return k;
    }

    // The fields that make the index, for whoever stores it: `a(fields...)`, nested tables
    // through their own stored_fields. Tables whose keys can be whole short pieces hand those
    // arrays over as `a.scrambled(...)`: stored as they are, they would read as the pieces.
    template <class A, class Self>
    static void stored_fields(A& a, Self& s) {
        a(s.dense_, s.narrow_, s.every_, s.dense_stride_, s.sampled_, s.short_, s.tri_bits_,
          s.pair_bits_, s.nibble_groups_);
    }
    // The sizes of the stored records, as text: a change is a new format.
    static std::string stored_layout();

  private:
    // A distinct key and where its targets start; the next key's `first` ends them. Stored
    // types spell out their padding, so that a compiled file holds no undefined bytes.
    template <class K>
    struct PackedKeySlot {
        K key;
        uint32_t first;
    };
    template <class K>
    struct PaddedKeySlot {
        K key;
        uint32_t first;
        uint32_t unused = 0;
    };
    template <class K>
    using KeySlot = std::conditional_t<sizeof(K) == 8, PaddedKeySlot<K>, PackedKeySlot<K>>;
    // Keys: a filter (one bit per key, or for sampled keys three bits in one 32-bit word) in
    // front of a table bucketed by the hash's top bits, each bucket its distinct keys in order.
    template <class K>
    struct WideTable {
        unsigned filter_shift = 63;
        uint32_t filter_by_prefix = 0;  // three-bit filter: 1 if words are chosen by the keys'
                                        // first two bytes (see sampled_filter_word)
        unsigned bucket_shift = 63;
        uint32_t key_base = 0;  // the number of keys[0] among all keys of the index
        PodVector<uint64_t> filter;
        PodVector<uint32_t> bucket_start;  // into keys
        PodVector<KeySlot<K>> keys;        // grouped by bucket, by key within one; + end
        PodVector<Target> targets;         // grouped by key

        template <class A, class Self>
        static void stored_fields(A& a, Self& s) {
            // Keys are pieces' bytes as they are: stored next to each other (and to the zero
            // padding of a slot) they would read as pieces. Targets hold at most four bytes of
            // a piece, apart from its key: those matter only where the key is the whole piece.
            if constexpr (sizeof(K) == 4) {
                a(s.filter_shift, s.filter_by_prefix, s.bucket_shift, s.key_base, s.filter,
                  s.bucket_start, a.scrambled(s.keys), a.scrambled(s.targets));
            } else {
                a(s.filter_shift, s.filter_by_prefix, s.bucket_shift, s.key_base, s.filter,
                  s.bucket_start, a.scrambled(s.keys), s.targets);
            }
        }

        void build(std::vector<Entry> keys, bool one_bit, unsigned max_filter_bits, uint32_t base);
        // The three-bit filter of `distinct`, its words chosen by the hash or by the keys'
        // first two bytes, whichever real content is expected to probe faster.
        void build_sampled_filter(const std::vector<K>& distinct);
        size_t key_count() const { return keys.empty() ? 0 : keys.size() - 1; }
        size_t memory_bytes() const;
        // Reports key k (hash h) found at position i, if it is one of the table's. Kept out of
        // line: the filter lets few positions through.
        template <class OnKey>
        [[gnu::noinline]] void report(K k, uint64_t h, size_t i, OnKey& on_key) const;
    };

    // A key of 1 to 3 bytes with its width in the top byte: keys of one slot sort by width.
    static uint32_t narrow_key(uint32_t key, unsigned width) { return key | width << 24; }
    // Keys of 1 to 3 bytes: 2- and 3-byte keys filed under their first two bytes, one-byte
    // keys in slots of their own.
    struct NarrowTable {
        uint32_t key_base = 0;              // the number of keys[0] among all keys of the index
        PodVector<uint32_t> start;          // into keys: 65536 two-byte prefixes (the 2-byte key
                                            // first, then 3-byte keys in order), then 256 one-byte
                                            // keys, then the end
        PodVector<KeySlot<uint32_t>> keys;  // as narrow_key() gives them; + end
        PodVector<Target> targets;

        template <class A, class Self>
        static void stored_fields(A& a, Self& s) {
            a(s.key_base, s.start, a.scrambled(s.keys), a.scrambled(s.targets));
        }

        void build(std::vector<Entry> entries, uint32_t base);
        bool empty() const { return targets.empty(); }
        size_t key_count() const { return keys.empty() ? 0 : keys.size() - 1; }
        size_t memory_bytes() const;
        // Reports the keys found at position i, `avail` bytes before the data's end.
        template <class OnKey>
        void probe(const uint8_t* p, size_t avail, size_t i, OnKey& on_key) const;
    };

    static uint64_t hash(uint64_t k) { return k * 0x9E3779B97F4A7C15ull; }
    // The one-bit filters (dense and short sampled keys): the bit the hash's top bits choose.
    static bool filter_hit(const uint64_t* filter, unsigned shift, uint64_t h) {
        const uint64_t bit = h >> shift;
        return (filter[bit >> 6] >> (bit & 63)) & 1;
    }
    // The sampled filter: three bits per key in one 32-bit word (sampled_filter_word). Its
    // hash takes 32-bit arithmetic only, so that eight probes are hashed and tested at once in
    // 256-bit vectors; the three bits come from the top 15 bits of one more multiply (with two
    // bits, twice as many probes passed the filter).
    static uint32_t sampled_filter_hash(uint64_t k) {
        uint32_t f = static_cast<uint32_t>(k) * kFilterMixLow ^
                     static_cast<uint32_t>(k >> 32) * kFilterMixHigh;
        f ^= f >> 16;
        return f * kFilterMixOut;
    }
    static uint32_t sampled_filter_mask(uint32_t f) {
        const uint32_t m = f * kFilterMixHigh;
        return 1u << (m >> 27) | 1u << ((m >> 22) & 31) | 1u << ((m >> 17) & 31);
    }
    // Word w of a filter of 32-bit words kept in 64-bit ones (the low half first).
    static uint32_t filter_word(const uint64_t* filter, uint32_t w) {
        return static_cast<uint32_t>(filter[w >> 1] >> (32 * (w & 1)));
    }
    // The word: the hash's top bits, or (`by_prefix`) those of the key's first two bytes
    // above the hash's top half, so that keys sharing their first two bytes share a few words
    // and content probes them where it repeats itself. (The hash's low half, in place of its
    // top half, let fifteen times as many probes through.)
    static uint32_t sampled_filter_word(uint64_t k, uint32_t f, bool by_prefix, unsigned shift) {
        return (by_prefix ? static_cast<uint32_t>(k) << 16 | f >> 16 : f) >> shift;
    }
    static bool sampled_filter_hit(const uint64_t* filter, bool by_prefix, unsigned shift,
                                   uint64_t k, uint32_t f) {
        const uint32_t bits = sampled_filter_mask(f);
        return (filter_word(filter, sampled_filter_word(k, f, by_prefix, shift)) & bits) == bits;
    }
    static constexpr uint32_t kFilterMixLow = 0x9E3779B1u;
    static constexpr uint32_t kFilterMixHigh = 0x85EBCA77u;
    static constexpr uint32_t kFilterMixOut = 0xC2B2AE3Du;
    // The slot among [first, last) of `slots` whose key equals k, or kNoSlot.
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    template <class K>
    static uint32_t find_slot(const KeySlot<K>* slots, uint32_t first, uint32_t last, K k);
    // Calls on_key for the slots [first, last) of `slots` whose key equals k (one at most).
    template <class K, class OnKey>
    static void report_slot(const KeySlot<K>* slots, uint32_t first, uint32_t last, K k,
                            uint32_t base, const Target* targets, size_t i, OnKey& on_key);
    // Reports the keys of narrow_ and dense_ found at position i.
    template <class OnKey>
    [[gnu::noinline]] void probe_dense(const uint8_t* p, size_t n, size_t i, OnKey& on_key) const;
    // Calls probe(base + step * j) for every set bit j of `bits` (a vector filter's
    // candidates).
    template <class Probe>
    static void probe_candidates(size_t base, unsigned step, uint32_t bits, Probe& probe) {
        for (; bits; bits &= bits - 1)
            probe(base + step * static_cast<size_t>(__builtin_ctz(bits)));
    }
    template <class OnKey>
    void scan_dense(const uint8_t* p, size_t n, size_t from, size_t to, OnKey& on_key) const;
    // Calls probe(i) for the positions in [from, to) whose first bytes can start a key
    // (nibble_groups_ and pair_bits_, without tri_bits_).
    template <class Probe>
    void scan_every(const uint8_t* p, size_t n, size_t from, size_t to, Probe& probe) const;
    template <class Probe>
    HALVORNE_AVX2 size_t scan_nibbles(const uint8_t* p, size_t n, size_t from, size_t to,
                                      Probe& probe) const;
    // The same for the positions (every dense_stride_-th) whose first three bytes are in
    // tri_bits_.
    template <class Probe>
    void scan_tri(const uint8_t* p, size_t n, size_t from, size_t to, Probe& probe) const;
    template <unsigned Step, class Probe>
    HALVORNE_AVX2 size_t scan_tri_vector(const uint8_t* p, size_t n, size_t from, size_t to,
                                         Probe& probe) const;
    // The three-byte bitmap (many keys), or the two-byte bitmap and (for few keys) the vector
    // filter, for the keys of dense_, narrow_ and every_.
    void build_tri_bits();
    void build_pair_bits();
    void build_vector_filter();
    // Whether the distinct keys of `dense` and `narrow` are few enough for the vector filter.
    static bool fits_vector_filter(const std::vector<Entry>& dense,
                                   const std::vector<Entry>& narrow);
    // Sampled keys that passed the filter, looked up in batches: each step's memory is
    // fetched for the whole batch before the next step reads it, so that the table's cache
    // misses overlap instead of following one another.
    template <class OnKey>
    struct SampledBatch {
        static constexpr size_t kSize = 32;
        struct Pending {
            uint64_t key;
            uint64_t hash;
            size_t pos;
        };
        const WideTable<uint64_t>& table;
        OnKey& on_key;
        Pending pending[kSize];
        size_t count = 0;

        void add(uint64_t k, size_t pos) {
            const uint64_t h = hash(k);
            __builtin_prefetch(table.bucket_start.data() + (h >> table.bucket_shift));
            pending[count++] = {k, h, pos};
            if (count == kSize) flush();
        }
        void flush();
    };
    struct SampledHashing;
    // Short sampled keys are few and their hits rare: looked up at once.
    template <class OnKey>
    void probe_short(uint32_t k, size_t i, OnKey& on_key) const;
    template <bool Short, class OnKey>
    HALVORNE_AVX2 size_t scan_sampled_vector(const uint8_t* p, size_t from, size_t end,
                                             SampledBatch<OnKey>& batch) const;
    template <bool Long, bool Short, class OnKey>
    void scan_sampled(const uint8_t* p, size_t n, size_t from, size_t to, OnKey& on_key) const;

    // The dense keys: 4 bytes (dense_) or 1 to 3 (narrow_), probed at every dense_stride_-th
    // position; with half keys (stride 2) the keys of 1 or 2 bytes that every position needs
    // are every_'s, looked for from each even position at it and at the odd one after it.
    WideTable<uint32_t> dense_;
    NarrowTable narrow_;
    NarrowTable every_;
    uint32_t dense_stride_ = 1;
    WideTable<uint64_t> sampled_;                 // 8-byte keys probed at multiples of kStride
    WideTable<uint32_t> short_;                   // 4-byte keys probed at multiples of kStride
    static constexpr size_t kTriBitsFrom = 4096;  // dense keys that earn the 2 MiB bitmap
    // 2^24 bits: the three-byte prefixes that can start a key of dense_ or narrow_ (every
    // extension of a shorter key), and of every_ at the position or the one after it.
    PodVector<uint64_t> tri_bits_;
    // Without tri_bits_: 65536 bits, the two-byte prefixes that can start a key, and where
    // the keys are few a vector filter: for each of a key's first four bytes, which of 8
    // groups of keys can have a byte with each low nibble (16 bytes), then each high nibble
    // (16 bytes).
    PodVector<uint64_t> pair_bits_;
    static constexpr size_t kVectorKeys = 64;

  public:
    // The bytes from a position the vector filter tests.
    static constexpr unsigned kVectorBytes = 4;

  private:
    PodVector<uint8_t> nibble_groups_;
};

template <class K>
uint32_t AnchorIndex::find_slot(const KeySlot<K>* slots, uint32_t first, uint32_t last, K k) {
    if (last - first > 8) {
        first = static_cast<uint32_t>(
            std::lower_bound(slots + first, slots + last, k,
                             [](const KeySlot<K>& s, K x) { return s.key < x; }) -
            slots);
        last = std::min(last, first + 1);
    }
    for (uint32_t j = first; j < last; ++j)
        if (slots[j].key == k) return j;
    return kNoSlot;
}

template <class K, class OnKey>
void AnchorIndex::report_slot(const KeySlot<K>* slots, uint32_t first, uint32_t last, K k,
                              uint32_t base, const Target* targets, size_t i, OnKey& on_key) {
    const uint32_t j = find_slot(slots, first, last, k);
    if (j == kNoSlot) return;
    on_key(base + j, i,
           std::span<const Target>(targets + slots[j].first, slots[j + 1].first - slots[j].first));
}

template <class K>
template <class OnKey>
void AnchorIndex::WideTable<K>::report(K k, uint64_t h, size_t i, OnKey& on_key) const {
    const auto b = static_cast<uint32_t>(h >> bucket_shift);
    report_slot(keys.data(), bucket_start[b], bucket_start[b + 1], k, key_base, targets.data(), i,
                on_key);
}

template <class OnKey>
void AnchorIndex::NarrowTable::probe(const uint8_t* p, size_t avail, size_t i,
                                     OnKey& on_key) const {
    const uint32_t b0 = p[i];
    report_slot(keys.data(), start[b0 + 65536], start[b0 + 65537], narrow_key(b0, 1), key_base,
                targets.data(), i, on_key);
    if (avail < 2) return;
    const uint32_t prefix = b0 | uint32_t{p[i + 1]} << 8;
    const uint32_t first = start[prefix], last = start[prefix + 1];
    if (first == last) return;
    report_slot(keys.data(), first, last, narrow_key(prefix, 2), key_base, targets.data(), i,
                on_key);
    if (avail >= 3)
        report_slot(keys.data(), first, last, narrow_key(prefix | uint32_t{p[i + 2]} << 16, 3),
                    key_base, targets.data(), i, on_key);
}

template <class OnKey>
void AnchorIndex::probe_dense(const uint8_t* p, size_t n, size_t i, OnKey& on_key) const {
    if (!narrow_.empty()) narrow_.probe(p, n - i, i, on_key);
    if (i + 4 > n || dense_.targets.empty()) return;
    uint32_t k;
    std::memcpy(&k, p + i, 4);
    const uint64_t h = hash(k);
    if (filter_hit(dense_.filter.data(), dense_.filter_shift, h)) dense_.report(k, h, i, on_key);
}

template <class Probe>
size_t AnchorIndex::scan_nibbles(const uint8_t* p, size_t n, size_t from, size_t to,
                                 Probe& probe) const {
#if HALVORNE_X86_VECTORS
    // 32 positions at a time: each of the four bytes from a position looked up by its two
    // nibbles in the groups' tables; a position goes on only where one group has all four.
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    __m256i low[kVectorBytes], high[kVectorBytes];
    for (unsigned f = 0; f < kVectorBytes; ++f) {
        low[f] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibble_groups_.data() + 32 * f)));
        high[f] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibble_groups_.data() + 32 * f + 16)));
    }
    size_t i = from;
    for (; i + 32 <= to && i + 31 + kVectorBytes <= n; i += 32) {
        __m256i groups = _mm256_set1_epi8(-1);
        for (unsigned f = 0; f < kVectorBytes; ++f) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + f));
            const __m256i lo = _mm256_shuffle_epi8(low[f], _mm256_and_si256(v, low_nibble));
            const __m256i hi =
                _mm256_shuffle_epi8(high[f], _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble));
            groups = _mm256_and_si256(groups, _mm256_and_si256(lo, hi));
        }
        probe_candidates(i, 1,
                         ~static_cast<uint32_t>(_mm256_movemask_epi8(
                             _mm256_cmpeq_epi8(groups, _mm256_setzero_si256()))),
                         probe);
    }
    return i;
#else
    (void)p, (void)n, (void)to, (void)probe;
    return from;
#endif
}

template <unsigned Step, class Probe>
size_t AnchorIndex::scan_tri_vector(const uint8_t* p, size_t n, size_t from, size_t to,
                                    Probe& probe) const {
#if HALVORNE_X86_VECTORS
    // Eight positions at a time: their three-byte prefixes built from 16 loaded bytes (at
    // every position) or from two loads 8 bytes apart (at every other), their bitmap words
    // fetched by one gather, so that the loads' cache misses overlap.
    static_assert(Step == 1 || Step == 2);
    const int* words = reinterpret_cast<const int*>(tri_bits_.data());
    const __m256i prefixes =
        Step == 1 ? _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1, 4, 5, 6,
                                     -1, 5, 6, 7, -1, 6, 7, 8, -1, 7, 8, 9, -1)
                  : _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1, 0, 1, 2,
                                     -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1);
    const __m256i low5 = _mm256_set1_epi32(31);
    size_t i = from;
    for (; i + 8 * Step <= to && i + 16 + 8 * (Step - 1) <= n; i += 8 * Step) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m256i bytes =
            Step == 1 ? _mm256_broadcastsi128_si256(first)
                      : _mm256_inserti128_si256(
                            _mm256_castsi128_si256(first),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)), 1);
        const __m256i t = _mm256_shuffle_epi8(bytes, prefixes);
        const __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(t, 5), 4);
        const __m256i bit = _mm256_sllv_epi32(w, _mm256_sub_epi32(low5, _mm256_and_si256(t, low5)));
        probe_candidates(
            i, Step, static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(bit))), probe);
    }
    return i;
#else
    (void)p, (void)n, (void)to, (void)probe;
    return from;
#endif
}

template <class Probe>
void AnchorIndex::scan_tri(const uint8_t* p, size_t n, size_t from, size_t to, Probe& probe) const {
    // Many keys: one bit test per probed position on the first three bytes; real data repeats
    // its three-byte sequences, so the bitmap's hot part stays in the cache.
    const unsigned step = dense_stride_;
    size_t i = from;
    if (vector_scan && cpu_has_avx2())
        i = step == 1 ? scan_tri_vector<1>(p, n, from, to, probe)
                      : scan_tri_vector<2>(p, n, from, to, probe);
    const size_t whole = n >= 4 ? std::min(to, n - 3) : from;  // keys of 4 bytes fit before it
    const uint64_t* bits = tri_bits_.data();
    for (; i < whole; i += step) {
        uint32_t k;
        std::memcpy(&k, p + i, 4);
        const uint32_t t = k & 0xFFFFFF;
        if ((bits[t >> 6] >> (t & 63)) & 1) [[unlikely]]
            probe(i);
    }
    for (; i < to; i += step)
        probe(i);  // the last three bytes: short keys only
}

template <class Probe>
void AnchorIndex::scan_every(const uint8_t* p, size_t n, size_t from, size_t to,
                             Probe& probe) const {
    size_t i = from;
    if (vector_scan && cpu_has_avx2() && !nibble_groups_.empty())
        i = scan_nibbles(p, n, from, to, probe);
    // One bit test per position on the first two bytes, in a bitmap of 8 KiB.
    const size_t whole = n >= 2 ? std::min(to, n - 1) : from;
    const uint64_t* bits = pair_bits_.data();
    for (; i < whole; ++i) {
        uint16_t px;
        std::memcpy(&px, p + i, 2);
        if ((bits[px >> 6] >> (px & 63)) & 1) [[unlikely]]
            probe(i);
    }
    for (; i < to; ++i)
        probe(i);  // the last byte: one-byte keys only
}

template <class OnKey>
void AnchorIndex::scan_dense(const uint8_t* p, size_t n, size_t from, size_t to,
                             OnKey& on_key) const {
    auto dense = [&](size_t i) { probe_dense(p, n, i, on_key); };
    if (tri_bits_.empty()) {
        scan_every(p, n, from, to, dense);
        return;
    }
    if (every_.empty()) {
        scan_tri(p, n, from, to, dense);
        return;
    }
    // Half keys at even positions, and the keys of 1 or 2 bytes that every position needs at
    // the even position and the odd one after it: both are in the bitmap.
    auto both = [&](size_t i) {
        probe_dense(p, n, i, on_key);
        every_.probe(p, n - i, i, on_key);
        if (i + 1 < n) every_.probe(p, n - i - 1, i + 1, on_key);
    };
    scan_tri(p, n, from, to, both);
}

template <class OnKey>
void AnchorIndex::SampledBatch<OnKey>::flush() {
    const uint32_t* bucket_start = table.bucket_start.data();
    for (size_t j = 0; j < count; ++j)
        __builtin_prefetch(table.keys.data() + bucket_start[pending[j].hash >> table.bucket_shift]);
    // The slot of each key found, its targets asked for, then the keys reported.
    uint32_t found[kSize];
    for (size_t j = 0; j < count; ++j) {
        const auto b = static_cast<uint32_t>(pending[j].hash >> table.bucket_shift);
        found[j] =
            find_slot(table.keys.data(), bucket_start[b], bucket_start[b + 1], pending[j].key);
        if (found[j] != kNoSlot)
            __builtin_prefetch(table.targets.data() + table.keys[found[j]].first);
    }
    for (size_t j = 0; j < count; ++j) {
        if (found[j] == kNoSlot) continue;
        const auto* slot = table.keys.data() + found[j];
        on_key(table.key_base + found[j], pending[j].pos,
               std::span<const Target>(table.targets.data() + slot[0].first,
                                       slot[1].first - slot[0].first));
    }
    count = 0;
}

template <class OnKey>
void AnchorIndex::probe_short(uint32_t k, size_t i, OnKey& on_key) const {
    const uint64_t h = hash(k);
    if (filter_hit(short_.filter.data(), short_.filter_shift, h)) [[unlikely]]
        short_.report(k, h, i, on_key);
}

#if HALVORNE_X86_VECTORS
// The vector form of the sampled filter's hash and word choice for eight keys at once.
struct AnchorIndex::SampledHashing {
    const int* words;
    __m128i shift, hash_shift;
    __m256i prefix_bytes, mix_low, mix_high, mix_out;

    HALVORNE_AVX2 explicit SampledHashing(const WideTable<uint64_t>& t)
        : words(reinterpret_cast<const int*>(t.filter.data())),
          shift(_mm_cvtsi32_si128(static_cast<int>(t.filter_shift))),
          hash_shift(_mm_cvtsi32_si128(t.filter_by_prefix ? 16 : 0)),
          prefix_bytes(_mm256_set1_epi32(t.filter_by_prefix ? static_cast<int>(0xFFFF0000u) : 0)),
          mix_low(_mm256_set1_epi32(static_cast<int>(kFilterMixLow))),
          mix_high(_mm256_set1_epi32(static_cast<int>(kFilterMixHigh))),
          mix_out(_mm256_set1_epi32(static_cast<int>(kFilterMixOut))) {}

    // The hashes and filter words of the eight keys at p, p + 4, ..., p + 28, their words asked
    // for.
    HALVORNE_AVX2 void hash_and_ask(const uint8_t* p, __m256i& f_out, __m256i& word_out) const {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        __m256i f =
            _mm256_xor_si256(_mm256_mullo_epi32(low, mix_low), _mm256_mullo_epi32(high, mix_high));
        f = _mm256_mullo_epi32(_mm256_xor_si256(f, _mm256_srli_epi32(f, 16)), mix_out);
        f_out = f;
        word_out = _mm256_srl_epi32(
            _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(low, 16), prefix_bytes),
                            _mm256_srl_epi32(f, hash_shift)),
            shift);
        alignas(32) uint32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), word_out);
        for (const uint32_t w : at)
            __builtin_prefetch(words + w);
    }
};
#endif

template <bool Short, class OnKey>
size_t AnchorIndex::scan_sampled_vector(const uint8_t* p, size_t from, size_t end,
                                        SampledBatch<OnKey>& batch) const {
#if HALVORNE_X86_VECTORS
    // Eight probes at a time (32 bytes): the low and high halves of their keys are the
    // 32-bit lanes of two loads four bytes apart; their filter words fetched by one gather.
    const SampledHashing hashing(sampled_);
    const int* words = hashing.words;
    const __m256i mix_high = hashing.mix_high;
    const __m256i low5 = _mm256_set1_epi32(31);
    // The words of the block kAhead blocks on are asked for before this block's are read:
    // the filter is larger than a core's own cache, and its misses then overlap.
    constexpr size_t kAhead = 4, kBlockBytes = 8 * kStride;
    __m256i ring_f[kAhead], ring_word[kAhead];
    size_t i = from;
    for (size_t k = 0; k < kAhead && i + k * kBlockBytes + 7 * kStride < end; ++k)
        hashing.hash_and_ask(p + i + k * kBlockBytes, ring_f[k], ring_word[k]);
    for (size_t k = 0; i + 7 * kStride < end; i += kBlockBytes, k = (k + 1) % kAhead) {
        const __m256i f = ring_f[k], word = ring_word[k];
        if (const size_t next = i + kAhead * kBlockBytes; next + 7 * kStride < end)
            hashing.hash_and_ask(p + next, ring_f[k], ring_word[k]);
        const __m256i w = _mm256_i32gather_epi32(words, word, 4);
        const __m256i m = _mm256_mullo_epi32(f, mix_high);
        const __m256i one = _mm256_srlv_epi32(w, _mm256_srli_epi32(m, 27));
        const __m256i two = _mm256_srlv_epi32(w, _mm256_and_si256(_mm256_srli_epi32(m, 22), low5));
        const __m256i three =
            _mm256_srlv_epi32(w, _mm256_and_si256(_mm256_srli_epi32(m, 17), low5));
        const __m256i both =
            _mm256_slli_epi32(_mm256_and_si256(_mm256_and_si256(one, two), three), 31);
        for (auto bits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(both))); bits;
             bits &= bits - 1) {
            const size_t at = i + kStride * static_cast<size_t>(__builtin_ctz(bits));
            batch.add(key_at(p + at, kSampledWidth), at);
        }
        if constexpr (Short) {
            for (size_t j = 0; j < 8; ++j)
                probe_short(static_cast<uint32_t>(key_at(p + i + kStride * j, 4)), i + kStride * j,
                            batch.on_key);
        }
    }
    return i;
#else
    (void)p, (void)end, (void)batch;
    return from;
#endif
}

template <bool Long, bool Short, class OnKey>
void AnchorIndex::scan_sampled(const uint8_t* p, size_t n, size_t from, size_t to,
                               OnKey& on_key) const {
    const uint64_t* filter = sampled_.filter.data();
    const unsigned shift = sampled_.filter_shift;
    const bool by_prefix = sampled_.filter_by_prefix != 0;
    const size_t end = n >= kSampledWidth ? std::min(to, n - (kSampledWidth - 1)) : from;
    SampledBatch<OnKey> batch{sampled_, on_key};
    size_t i = from;
    if constexpr (Long) {
        if (vector_scan && cpu_has_avx2()) i = scan_sampled_vector<Short>(p, from, end, batch);
    }
    for (; i < end; i += kStride) {
        const uint64_t k = key_at(p + i, kSampledWidth);
        if constexpr (Long) {
            if (sampled_filter_hit(filter, by_prefix, shift, k, sampled_filter_hash(k)))
                [[unlikely]]
                batch.add(k, i);
        }
        if constexpr (Short) probe_short(static_cast<uint32_t>(k), i, on_key);
    }
    if constexpr (Long) batch.flush();
    if constexpr (Short) {
        for (; i < to && i + kShortSampledWidth <= n; i += kStride)  // too near the end for 8
            probe_short(static_cast<uint32_t>(key_at(p + i, kShortSampledWidth)), i, on_key);
    }
}

template <class OnKey, class Done>
void AnchorIndex::scan_keys_in(std::span<const uint8_t> data, size_t begin, size_t end,
                               OnKey&& on_key, Done&& done) const {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    end = std::min(end, n);
    const bool sampled = !sampled_.targets.empty();
    const bool short_sampled = !short_.targets.empty();
    const bool narrow = !narrow_.empty() || !every_.empty();
    const bool wide = !dense_.targets.empty();
    if (!sampled && !short_sampled && !narrow && !wide) return;
    for (size_t from = begin; from < end; from += kScanBlock) {
        const size_t to = std::min(end, from + kScanBlock);
        if (sampled && short_sampled) {
            scan_sampled<true, true>(p, n, from, to, on_key);
        } else if (sampled) {
            scan_sampled<true, false>(p, n, from, to, on_key);
        } else if (short_sampled) {
            scan_sampled<false, true>(p, n, from, to, on_key);
        }
        if (narrow || wide) scan_dense(p, n, from, to, on_key);
        if (!done(to)) return;
    }
}

template <class Usable>
void AnchorIndex::add_check(Entry& e, std::span<const uint8_t> bytes, size_t key_at,
                            Usable&& usable) {
    // After the key when the whole window fits there, else before it when it does, else
    // whatever part fits after it. A window that would not lie wholly inside the data is
    // never checked: its bytes would be outside what the key anchors too.
    const size_t after = key_at + e.width;
    long from;
    if (after + 4 <= bytes.size()) {
        from = static_cast<long>(after);
    } else if (key_at >= 4) {
        from = static_cast<long>(key_at) - 4;
    } else {
        return;
    }
    e.check = 0;
    e.care = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const size_t at = static_cast<size_t>(from) + i;
        if (!usable(at)) continue;
        e.check |= uint32_t{bytes[at]} << (8 * i);
        e.care |= static_cast<uint8_t>(1u << i);
    }
    e.check_at = static_cast<int8_t>(from - static_cast<long>(key_at));
}

// The expected share of positions in real files at which the `width` bytes at p occur,
// estimated from measured frequencies of adjacent byte pairs.
double key_share(const uint8_t* p, unsigned width);
// The same for a key probed at every position, counting the positions that the prefix test in
// front of such keys lets through.
double dense_share(const uint8_t* p, unsigned width);

// The offset of the window of `width` bytes inside `bytes` that real files are expected to hit
// least as a key probed at every position. `usable(i)` limits the choice (for example to
// windows without wildcard bytes); -1 when none is usable.
template <class Usable>
long best_anchor(std::span<const uint8_t> bytes, unsigned width, Usable&& usable) {
    long best = -1;
    double best_share = 3;
    for (size_t i = 0; i + width <= bytes.size(); ++i) {
        if (!usable(i)) continue;
        const double share = dense_share(bytes.data() + i, width);
        if (share < best_share) {
            best_share = share;
            best = static_cast<long>(i);
        }
    }
    return best;
}

// Appends the half keys that anchor `id` on `bytes` (what it anchors, or a run of it, `offset`
// bytes in), the alternative to a plain key probed at every position: for each offset class
// modulo 2, the rarest window of `width` bytes (2 to 4) at the class's offsets for which
// usable(i) holds, with its second check from the bytes for which usable_byte(i) holds.
// Returns false, appending nothing, unless both classes have such a window.
template <class Usable, class UsableByte>
bool add_half_keys(std::span<const uint8_t> bytes, unsigned width, uint32_t offset, uint32_t id,
                   Usable&& usable, UsableByte&& usable_byte,
                   std::vector<AnchorIndex::Entry>& out) {
    std::array<long, 2> at{};
    for (size_t c = 0; c < 2; ++c) {
        at[c] = best_anchor(bytes, width, [&](size_t i) { return i % 2 == c && usable(i); });
        if (at[c] < 0) return false;
    }
    for (const long a : at) {
        out.push_back({AnchorIndex::key_at(bytes.data() + a, width), id,
                       offset + static_cast<uint32_t>(a), static_cast<uint8_t>(width), false});
        out.back().alt = AnchorIndex::Alt::Half;
        AnchorIndex::add_check(out.back(), bytes, static_cast<size_t>(a), usable_byte);
    }
    return true;
}

}  // namespace halvorne
