#include "engine/anchor_index.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace halvorne {

namespace {

// Rough commonness of each byte value in executables, libraries and text.
constexpr std::array<uint8_t, 256> make_byte_cost() {
    std::array<uint8_t, 256> c{};
    for (auto& v : c)
        v = 1;
    for (int b = 0x21; b < 0x7F; ++b)
        c[b] = 3;
    for (int b = 'a'; b <= 'z'; ++b)
        c[b] = 5;
    for (int b : {0x01, 0x02, 0x03, 0x04, 0x08, 0x0A, 0x0D, 0x0F, 0x10, 0x20, 0x24,
                  0x40, 0x41, 0x44, 0x45, 0x48, 0x4C, 0x74, 0x75, 0x80, 0x83, 0x84,
                  0x85, 0x89, 0x8B, 0x8D, 0x90, 0xC0, 0xC3, 0xCC, 0xE8, 0xE9, 0xEB})
        c[b] = 6;
    c[0xFF] = 8;
    c[0x00] = 12;
    return c;
}
constexpr auto kByteCost = make_byte_cost();

unsigned ceil_log2(size_t n) {
    return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1));
}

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

AnchorIndex::AnchorIndex(std::vector<Entry> entries) {
    for (const Entry& e : entries)
        (e.width == 4 ? wide_ : narrow_).push_back(e);
    if (!wide_.empty()) {
        // About 24 filter bits per key, at most 2^22 bits (512 KiB, so the filter stays in
        // the L2 cache beside the data), and 1 to 2 keys per bucket.
        const unsigned filter_bits = std::clamp(ceil_log2(wide_.size()) + 5, 12u, 22u);
        const unsigned bucket_bits = std::clamp(ceil_log2(wide_.size()), 4u, 22u);
        filter_shift_ = 64 - (filter_bits - 6);
        bucket_shift_ = 64 - bucket_bits;
        filter_.assign(size_t{1} << (filter_bits - 6), 0);
        bucket_start_.assign((size_t{1} << bucket_bits) + 1, 0);
        for (const Entry& e : wide_) {
            const uint64_t h = hash(e.key);
            filter_[h >> filter_shift_] |= filter_mask(h);
            ++bucket_start_[(h >> bucket_shift_) + 1];
        }
        for (size_t b = 1; b < bucket_start_.size(); ++b)
            bucket_start_[b] += bucket_start_[b - 1];
        std::stable_sort(wide_.begin(), wide_.end(), [&](const Entry& a, const Entry& b) {
            return (hash(a.key) >> bucket_shift_) < (hash(b.key) >> bucket_shift_);
        });
        wide_.shrink_to_fit();
    }
    if (!narrow_.empty()) {
        // Keys of 2 or 3 bytes are filed under their first two bytes, one-byte keys in the
        // slots after those; the prefix bitmap marks every two-byte prefix that can start
        // any of them (all 256 prefixes that begin with a one-byte key).
        auto slot = [](const Entry& e) { return e.width == 1 ? 65536 + e.key : e.key & 0xFFFF; };
        narrow_bits_.assign(65536 / 64, 0);
        narrow_start_.assign(65536 + 256 + 1, 0);
        for (const Entry& e : narrow_) {
            if (e.width == 1) {
                for (uint32_t second = 0; second < 256; ++second) {
                    const uint32_t px = e.key | second << 8;
                    narrow_bits_[px >> 6] |= uint64_t{1} << (px & 63);
                }
            } else {
                const uint32_t px = e.key & 0xFFFF;
                narrow_bits_[px >> 6] |= uint64_t{1} << (px & 63);
            }
            ++narrow_start_[slot(e) + 1];
        }
        for (size_t b = 1; b < narrow_start_.size(); ++b)
            narrow_start_[b] += narrow_start_[b - 1];
        std::stable_sort(narrow_.begin(), narrow_.end(),
                         [&](const Entry& a, const Entry& b) { return slot(a) < slot(b); });
        narrow_.shrink_to_fit();
    }
}

size_t AnchorIndex::memory_bytes() const {
    return filter_.size() * 8 + bucket_start_.size() * 4 + wide_.size() * sizeof(Entry) +
           narrow_bits_.size() * 8 + narrow_start_.size() * 4 + narrow_.size() * sizeof(Entry);
}

}  // namespace halvorne
