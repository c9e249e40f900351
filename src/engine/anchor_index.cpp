#include "engine/anchor_index.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace halvorne {

namespace {

// Rough commonness of each byte value in executables, libraries and text.
constexpr std::array<uint8_t, 256> make_byte_cost() {
    std::array<uint8_t, 256> c{};
    for (auto& v : c) v = 1;
    for (int b = 0x21; b < 0x7F; ++b) c[b] = 3;
    for (int b = 'a'; b <= 'z'; ++b) c[b] = 5;
    for (int b : {0x01, 0x02, 0x03, 0x04, 0x08, 0x0A, 0x0D, 0x0F, 0x10, 0x20, 0x24, 0x40, 0x41,
                  0x44, 0x45, 0x48, 0x4C, 0x74, 0x75, 0x80, 0x83, 0x84, 0x85, 0x89, 0x8B, 0x8D,
                  0x90, 0xC0, 0xC3, 0xCC, 0xE8, 0xE9, 0xEB})
        c[b] = 6;
    c[0xFF] = 8;
    c[0x00] = 12;
    return c;
}
constexpr auto kByteCost = make_byte_cost();

unsigned ceil_log2(size_t n) { return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1)); }

}  // namespace

unsigned anchor_cost(const uint8_t* p, unsigned width) {
    unsigned cost = 0;
    for (unsigned i = 0; i < width; ++i) {
        cost += kByteCost[p[i]];
        for (unsigned j = 0; j < i; ++j)
            if (p[j] == p[i]) cost += 4;  // repeated bytes make runs, which are common
    }
    return cost;
}

AnchorIndex::AnchorIndex(unsigned width, std::vector<Entry> entries)
    : width_(width), entries_(std::move(entries)) {
    if (entries_.empty()) return;
    // About 64 filter bits per entry (at most 2^24 bits, 2 MiB) and 2 entries per bucket.
    const unsigned filter_bits = std::clamp(ceil_log2(entries_.size()) + 6, 10u, 24u);
    const unsigned bucket_bits = std::clamp(ceil_log2(entries_.size()), 4u, 22u);
    filter_shift_ = 32 - filter_bits;
    bucket_shift_ = 32 - bucket_bits;
    filter_.assign((size_t{1} << filter_bits) / 64, 0);
    bucket_start_.assign((size_t{1} << bucket_bits) + 1, 0);
    for (const Entry& e : entries_) {
        const uint32_t h = hash(e.key);
        const uint32_t f = h >> filter_shift_;
        filter_[f >> 6] |= uint64_t{1} << (f & 63);
        ++bucket_start_[(h >> bucket_shift_) + 1];
    }
    for (size_t b = 1; b < bucket_start_.size(); ++b) bucket_start_[b] += bucket_start_[b - 1];
    // Stable grouping by bucket keeps the entries of one key in the caller's order.
    std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        return (hash(a.key) >> bucket_shift_) < (hash(b.key) >> bucket_shift_);
    });
    entries_.shrink_to_fit();
}

size_t AnchorIndex::memory_bytes() const {
    return filter_.size() * 8 + bucket_start_.size() * 4 + entries_.size() * sizeof(Entry);
}

}  // namespace halvorne
