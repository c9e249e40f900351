// The multi-literal matching core: finds every position where any of many short keys (1 to 4
// bytes, one width per index) occurs in a buffer. A bitmap filter in front of a bucketed
// table keeps the cost per byte to a load, a multiply and a bit test; the layers above
// verify whole patterns around each hit.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace halvorne {

class AnchorIndex {
public:
    struct Entry {
        uint32_t key;  // the key's bytes, little-endian, zero above the width
        uint32_t id;   // the caller's number for what the key anchors
    };

    AnchorIndex() = default;
    // Builds the index for keys of `width` bytes (1 to 4). Duplicate entries are kept.
    AnchorIndex(unsigned width, std::vector<Entry> entries);

    bool empty() const { return entries_.empty(); }
    unsigned width() const { return width_; }
    size_t memory_bytes() const;

    // Calls on_hit(id, pos) for every entry whose key occurs at pos, positions ascending.
    template <class OnHit>
    void scan(std::span<const uint8_t> data, OnHit&& on_hit) const;

    // The key of `width` bytes at p.
    static uint32_t key_at(const uint8_t* p, unsigned width) {
        uint32_t k = 0;
        std::memcpy(&k, p, width);
        return k;
    }

private:
    static uint32_t hash(uint32_t k) { return k * 0x9E3779B1u; }

    unsigned width_ = 4;
    unsigned filter_shift_ = 32;
    unsigned bucket_shift_ = 32;
    std::vector<uint64_t> filter_;
    std::vector<uint32_t> bucket_start_;
    std::vector<Entry> entries_;  // grouped by bucket
};

template <class OnHit>
void AnchorIndex::scan(std::span<const uint8_t> data, OnHit&& on_hit) const {
    if (entries_.empty() || data.size() < width_) return;
    const uint8_t* p = data.data();
    const size_t last = data.size() - width_;
    const uint64_t* filter = filter_.data();
    auto probe = [&](size_t i, uint32_t k) {
        const uint32_t h = hash(k);
        const uint32_t f = h >> filter_shift_;
        if (!((filter[f >> 6] >> (f & 63)) & 1)) return;
        const uint32_t b = h >> bucket_shift_;
        for (uint32_t e = bucket_start_[b], end = bucket_start_[b + 1]; e < end; ++e)
            if (entries_[e].key == k) on_hit(entries_[e].id, i);
    };
    size_t i = 0;
    if (width_ == 4) {
        for (; i <= last; ++i) {
            uint32_t k;
            std::memcpy(&k, p + i, 4);
            probe(i, k);
        }
    } else {
        // Narrow keys: read four bytes while they exist, then the tail byte by byte.
        const uint32_t mask = width_ == 3 ? 0xFFFFFFu : width_ == 2 ? 0xFFFFu : 0xFFu;
        for (; i + 4 <= data.size() && i <= last; ++i) {
            uint32_t k;
            std::memcpy(&k, p + i, 4);
            probe(i, k & mask);
        }
        for (; i <= last; ++i) probe(i, key_at(p + i, width_));
    }
}

// Picks the offset of the key of `width` bytes inside `bytes` that is likely rarest in files
// (few zero, 0xFF, common opcode and lower-case text bytes; no repeats). `usable(i)` limits
// the choice to windows the caller can anchor on (for example without wildcard bytes);
// returns -1 when no window is usable.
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
