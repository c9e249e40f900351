// The multi-literal matching core: finds, in one pass over a buffer, every place where any of
// many short keys (1 to 4 bytes) occurs, and reports where the thing each key anchors would
// start. The layers above verify whole patterns at each reported start.
//
// Keys of long runs are "sampled": a run of 7 or more bytes gets four 4-byte keys, one at each
// offset class modulo 4, and the buffer is probed for them only at positions that are multiples
// of 4, so every occurrence of the run is still seen exactly once at a quarter of the cost.
// Sampled keys sit behind a blocked Bloom filter (two bits per key in one word) in front of a
// bucketed table. The other ("dense") keys are probed at every position: with many of them, a
// bitmap of every three-byte prefix that can start one (2 MiB, but real data repeats its
// three-byte sequences, so the part in use stays cached) comes first; with few, a bitmap of
// two-byte prefixes for the short keys and a one-bit filter for the 4-byte ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace halvorne {

class AnchorIndex {
  public:
    struct Entry {
        uint32_t key;          // the key's bytes, little-endian, zero above its width
        uint32_t id;           // the caller's number for what the key anchors
        uint32_t delta;        // where the key sits in what it anchors
        uint8_t width;         // 1 to 4
        bool sampled = false;  // probed at multiples of 4 only (4-byte keys)
    };

    // Positions probed for sampled keys are multiples of this; a run needs kSampledRun bytes
    // so that each offset class holds a whole key.
    static constexpr unsigned kStride = 4;
    static constexpr size_t kSampledRun = kStride + 3;

    AnchorIndex() = default;
    // Builds the index. Duplicate entries are kept.
    explicit AnchorIndex(std::vector<Entry> entries);

    // Bytes held by the index's tables.
    size_t memory_bytes() const;

    // Calls on_hit(id, start) for every entry whose key occurs at start + delta (with
    // start >= 0; for sampled entries only where start + delta is a multiple of kStride). Works
    // through the data in blocks and calls done(upto) after each: by then every hit whose key
    // begins before `upto` has been reported. Hits are not in position order.
    template <class OnHit, class Done>
    void scan(std::span<const uint8_t> data, OnHit&& on_hit, Done&& done) const;
    template <class OnHit>
    void scan(std::span<const uint8_t> data, OnHit&& on_hit) const {
        scan(data, on_hit, [](size_t) {});
    }

    // Appends the entries that anchor `id` on `run`, a run of compared bytes that starts
    // `offset` bytes into what it anchors: four sampled keys when the run is long enough, else
    // its rarest window of up to four bytes. Nothing for an empty run.
    static void anchor_run(std::span<const uint8_t> run, uint32_t offset, uint32_t id,
                           std::vector<Entry>& out);

    // The key of `width` bytes at p.
    static uint32_t key_at(const uint8_t* p, unsigned width) {
        uint32_t k = 0;
        std::memcpy(&k, p, width);
        return k;
    }

  private:
    struct Hit {
        uint32_t key, id, delta;
    };
    // Four-byte keys: a filter (one bit per key, or two bits in the word the hash selects) in
    // front of a table bucketed by the hash's top bits.
    struct WideTable {
        unsigned filter_shift = 63;
        unsigned bucket_shift = 63;
        std::vector<uint64_t> filter;
        std::vector<uint32_t> bucket_start;
        std::vector<Hit> entries;  // grouped by bucket

        void build(std::vector<Entry> keys, bool one_bit, unsigned max_filter_bits);
        size_t memory_bytes() const;
        // Reports the entries of key k (hash h) found at position i. Kept out of line: the
        // filter lets few positions through.
        template <class OnHit>
        [[gnu::noinline]] void report(uint32_t k, uint64_t h, size_t i, OnHit& on_hit) const;
    };

    static uint64_t hash(uint32_t k) { return uint64_t{k} * 0x9E3779B97F4A7C15ull; }
    // One filter bit per key, chosen by the hash's top bits (dense table), or two bits in the
    // 64-bit word the top bits choose (sampled table).
    template <bool OneBit>
    static bool filter_hit(const uint64_t* filter, unsigned shift, uint64_t h) {
        if constexpr (OneBit) {
            const uint64_t bit = h >> shift;
            return (filter[bit >> 6] >> (bit & 63)) & 1;
        } else {
            const uint64_t bits = filter_mask(h);
            return (filter[h >> shift] & bits) == bits;
        }
    }
    static uint64_t filter_mask(uint64_t h) {
        return uint64_t{1} << ((h >> 20) & 63) | uint64_t{1} << ((h >> 26) & 63);
    }
    template <class OnHit>
    void probe_narrow(const uint8_t* p, size_t avail, size_t i, OnHit& on_hit) const;
    template <class OnHit>
    [[gnu::noinline]] void probe_dense(const uint8_t* p, size_t n, size_t i, OnHit& on_hit) const;
    template <class OnHit>
    void scan_dense(const uint8_t* p, size_t n, size_t from, size_t to, OnHit& on_hit) const;
    template <class OnHit>
    void scan_sampled(const uint8_t* p, size_t n, size_t from, size_t to, OnHit& on_hit) const;

    WideTable dense_;                             // 4-byte keys probed everywhere
    WideTable sampled_;                           // 4-byte keys probed at multiples of kStride
    static constexpr size_t kTriBitsFrom = 4096;  // dense keys that earn the 2 MiB bitmap
    std::vector<uint64_t> tri_bits_;      // 2^24 bits: three-byte prefixes that can start a dense
                                          // key (every extension of a shorter key)
    std::vector<uint64_t> narrow_bits_;   // 65536 bits: two-byte prefixes of keys of 1-3 bytes
    std::vector<uint32_t> narrow_start_;  // offsets into narrow_: 65536 two-byte prefixes,
                                          // then 256 one-byte keys
    std::vector<Entry> narrow_;           // keys of 1 to 3 bytes, by that slot
};

template <class OnHit>
void AnchorIndex::WideTable::report(uint32_t k, uint64_t h, size_t i, OnHit& on_hit) const {
    const auto b = static_cast<uint32_t>(h >> bucket_shift);
    for (uint32_t e = bucket_start[b], end = bucket_start[b + 1]; e < end; ++e) {
        const Hit& en = entries[e];
        if (en.key == k && i >= en.delta) on_hit(en.id, i - en.delta);
    }
}

template <class OnHit>
void AnchorIndex::probe_narrow(const uint8_t* p, size_t avail, size_t i, OnHit& on_hit) const {
    const uint32_t b0 = p[i];
    for (uint32_t e = narrow_start_[b0 + 65536], end = narrow_start_[b0 + 65537]; e < end; ++e)
        if (i >= narrow_[e].delta) on_hit(narrow_[e].id, i - narrow_[e].delta);
    if (avail < 2) return;
    const uint32_t prefix = b0 | uint32_t{p[i + 1]} << 8;
    const uint32_t k3 = avail >= 3 ? prefix | uint32_t{p[i + 2]} << 16 : UINT32_MAX;
    for (uint32_t e = narrow_start_[prefix], end = narrow_start_[prefix + 1]; e < end; ++e) {
        const Entry& en = narrow_[e];
        if ((en.width == 2 || en.key == k3) && i >= en.delta) on_hit(en.id, i - en.delta);
    }
}

template <class OnHit>
void AnchorIndex::probe_dense(const uint8_t* p, size_t n, size_t i, OnHit& on_hit) const {
    if (!narrow_.empty()) probe_narrow(p, n - i, i, on_hit);
    if (i + 4 > n || dense_.entries.empty()) return;
    uint32_t k;
    std::memcpy(&k, p + i, 4);
    const uint64_t h = hash(k);
    if (filter_hit<true>(dense_.filter.data(), dense_.filter_shift, h))
        dense_.report(k, h, i, on_hit);
}

template <class OnHit>
void AnchorIndex::scan_dense(const uint8_t* p, size_t n, size_t from, size_t to,
                             OnHit& on_hit) const {
    size_t i = from;
    const size_t whole = n >= 4 ? std::min(to, n - 3) : from;  // keys of 4 bytes fit before it
    if (!tri_bits_.empty()) {
        // Many keys: one bit test per position on the first three bytes; real data repeats
        // its three-byte sequences, so the bitmap's hot part stays in the cache.
        const uint64_t* bits = tri_bits_.data();
        for (; i < whole; ++i) {
            uint32_t k;
            std::memcpy(&k, p + i, 4);
            const uint32_t t = k & 0xFFFFFF;
            if ((bits[t >> 6] >> (t & 63)) & 1) [[unlikely]]
                probe_dense(p, n, i, on_hit);
        }
    } else {
        // Few keys (file names are short): the two-byte bitmap of the short keys and the
        // filter of the 4-byte keys, both small.
        const uint64_t* narrow_bits = narrow_bits_.data();
        const bool narrow = !narrow_.empty();
        for (; i < whole; ++i) {
            uint32_t k;
            std::memcpy(&k, p + i, 4);
            const uint32_t prefix = k & 0xFFFF;
            if (narrow && ((narrow_bits[prefix >> 6] >> (prefix & 63)) & 1))
                probe_narrow(p, n - i, i, on_hit);
            const uint64_t h = hash(k);
            if (!dense_.entries.empty() &&
                filter_hit<true>(dense_.filter.data(), dense_.filter_shift, h))
                dense_.report(k, h, i, on_hit);
        }
    }
    for (; i < to; ++i)
        probe_dense(p, n, i, on_hit);  // the last three bytes: short keys only
}

template <class OnHit>
void AnchorIndex::scan_sampled(const uint8_t* p, size_t n, size_t from, size_t to,
                               OnHit& on_hit) const {
    const uint64_t* filter = sampled_.filter.data();
    const unsigned shift = sampled_.filter_shift;
    const size_t end = n >= 4 ? std::min(to, n - 3) : from;
    for (size_t i = from; i < end; i += kStride) {
        uint32_t k;
        std::memcpy(&k, p + i, 4);
        const uint64_t h = hash(k);
        if (filter_hit<false>(filter, shift, h)) [[unlikely]]
            sampled_.report(k, h, i, on_hit);
    }
}

template <class OnHit, class Done>
void AnchorIndex::scan(std::span<const uint8_t> data, OnHit&& on_hit, Done&& done) const {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    const bool sampled = !sampled_.entries.empty();
    const bool narrow = !narrow_.empty();
    const bool wide = !dense_.entries.empty();
    if (!sampled && !narrow && !wide) return;
    constexpr size_t kBlock = size_t{1} << 16;  // a multiple of kStride
    for (size_t from = 0; from < n; from += kBlock) {
        const size_t to = std::min(n, from + kBlock);
        if (sampled) scan_sampled(p, n, from, to, on_hit);
        if (narrow || wide) scan_dense(p, n, from, to, on_hit);
        done(to);
    }
}

// The offset of the window of `width` bytes inside `bytes` that is likely rarest in files
// (few zero, 0xFF, common opcode and lower-case text bytes; no repeats). `usable(i)` limits
// the choice (for example to windows without wildcard bytes); -1 when none is usable.
template <class Usable>
long best_anchor(std::span<const uint8_t> bytes, unsigned width, Usable&& usable);

// The score behind best_anchor: lower is rarer.
unsigned anchor_cost(const uint8_t* p, unsigned width);

template <class Usable>
long best_anchor(std::span<const uint8_t> bytes, unsigned width, Usable&& usable) {
    long best = -1;
    unsigned best_cost = ~0u;
    for (size_t i = 0; i + width <= bytes.size(); ++i) {
        if (!usable(i)) continue;
        const unsigned c = anchor_cost(bytes.data() + i, width);
        if (c < best_cost) {
            best_cost = c;
            best = static_cast<long>(i);
        }
    }
    return best;
}

}  // namespace halvorne
