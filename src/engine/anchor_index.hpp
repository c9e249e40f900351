// The multi-literal matching core: finds every position where any of many short keys (1 to 4
// bytes each) occurs in a buffer, in one pass. Four-byte keys sit behind a blocked Bloom
// filter small enough to stay in the L2 cache, in front of a bucketed table; shorter keys
// behind exact bitmaps of their first one or two bytes. The cost per byte is a load and a few bit
// tests; the layers above verify whole patterns around each hit.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace halvorne {

class AnchorIndex {
  public:
    struct Entry {
        uint32_t key;   // the key's bytes, little-endian, zero above its width
        uint32_t id;    // the caller's number for what the key anchors
        uint8_t width;  // 1 to 4
    };

    AnchorIndex() = default;
    // Builds the index. Duplicate entries are kept; entries of one key are reported in the
    // order given.
    explicit AnchorIndex(std::vector<Entry> entries);

    bool empty() const { return wide_.empty() && narrow_.empty(); }
    size_t memory_bytes() const;

    // Calls on_hit(id, pos) for every entry whose key occurs at pos; positions ascending.
    template <class OnHit>
    void scan(std::span<const uint8_t> data, OnHit&& on_hit) const;

    // The key of `width` bytes at p.
    static uint32_t key_at(const uint8_t* p, unsigned width) {
        uint32_t k = 0;
        std::memcpy(&k, p, width);
        return k;
    }

  private:
    static uint64_t hash(uint32_t k) { return uint64_t{k} * 0x9E3779B97F4A7C15ull; }
    // The two filter bits of a key, both in the word its hash selects.
    static uint64_t filter_mask(uint64_t h) {
        return uint64_t{1} << ((h >> 20) & 63) | uint64_t{1} << ((h >> 26) & 63);
    }
    template <class OnHit>
    void probe_narrow(const uint8_t* p, size_t avail, size_t i, OnHit& on_hit) const;

    unsigned filter_shift_ = 63;
    unsigned bucket_shift_ = 63;
    std::vector<uint64_t> filter_;  // blocked Bloom filter of the 4-byte keys
    std::vector<uint32_t> bucket_start_;
    std::vector<Entry> wide_;             // 4-byte keys grouped by bucket
    std::vector<uint64_t> narrow_bits_;   // 65536 bits: two-byte prefixes of keys of 1-3 bytes
    std::vector<uint32_t> narrow_start_;  // offsets into narrow_: 65536 two-byte prefixes,
                                          // then 256 one-byte keys
    std::vector<Entry> narrow_;           // keys of 1 to 3 bytes, by that slot
};

template <class OnHit>
void AnchorIndex::probe_narrow(const uint8_t* p, size_t avail, size_t i, OnHit& on_hit) const {
    const uint32_t b0 = p[i];
    for (uint32_t e = narrow_start_[b0 + 65536], end = narrow_start_[b0 + 65537]; e < end; ++e)
        on_hit(narrow_[e].id, i);  // one-byte keys, filed after the two-byte prefixes
    if (avail < 2) return;
    const uint32_t prefix = b0 | uint32_t{p[i + 1]} << 8;
    const uint32_t k3 = avail >= 3 ? prefix | uint32_t{p[i + 2]} << 16 : UINT32_MAX;
    for (uint32_t e = narrow_start_[prefix], end = narrow_start_[prefix + 1]; e < end; ++e) {
        const Entry& en = narrow_[e];
        if (en.width == 2 || en.key == k3) on_hit(en.id, i);
    }
}

template <class OnHit>
void AnchorIndex::scan(std::span<const uint8_t> data, OnHit&& on_hit) const {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    const bool narrow = !narrow_.empty();
    const bool wide = !wide_.empty();
    if (!narrow && !wide) return;
    const uint64_t* filter = filter_.data();
    const uint64_t* narrow_bits = narrow_bits_.data();
    size_t i = 0;
    for (; i + 4 <= n; ++i) {
        uint32_t k;
        std::memcpy(&k, p + i, 4);
        // The bit of the first two bytes covers the keys of 1 to 3 bytes starting here.
        const uint32_t prefix = k & 0xFFFF;
        if (narrow && ((narrow_bits[prefix >> 6] >> (prefix & 63)) & 1))
            probe_narrow(p, n - i, i, on_hit);
        if (!wide) continue;
        const uint64_t h = hash(k);
        const uint64_t bits = filter_mask(h);
        if ((filter[h >> filter_shift_] & bits) != bits) continue;
        const auto b = static_cast<uint32_t>(h >> bucket_shift_);
        for (uint32_t e = bucket_start_[b], end = bucket_start_[b + 1]; e < end; ++e)
            if (wide_[e].key == k) on_hit(wide_[e].id, i);
    }
    if (narrow)
        for (; i < n; ++i)
            probe_narrow(p, n - i, i, on_hit);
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
