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

void AnchorIndex::anchor_run(std::span<const uint8_t> run, uint32_t offset, uint32_t id,
                             std::vector<Entry>& out) {
    if (run.empty()) return;
    if (run.size() >= kSampledRun) {
        // One key per offset class: each occurrence of the run has exactly one of them at a
        // probed position.
        for (unsigned r = 0; r < kStride; ++r) {
            const long at = best_anchor(run, 4, [&](size_t i) { return i % kStride == r; });
            out.push_back(
                {key_at(run.data() + at, 4), id, offset + static_cast<uint32_t>(at), 4, true});
        }
        return;
    }
    const auto width = static_cast<unsigned>(std::min<size_t>(run.size(), 4));
    const long at = best_anchor(run, width, [](size_t) { return true; });
    out.push_back({key_at(run.data() + at, width), id, offset + static_cast<uint32_t>(at),
                   static_cast<uint8_t>(width), false});
}

namespace {

// Entries grouped by key: distinct keys in the order `less` gives (equal keys adjacent), each
// with its targets ordered by id. Calls add_key(key) for each distinct key, then
// add_target(target) for each of its entries.
template <class Less, class AddKey, class AddTarget>
void group_by_key(std::vector<AnchorIndex::Entry>& entries, Less less, AddKey&& add_key,
                  AddTarget&& add_target) {
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (less(a, b)) return true;
        if (less(b, a)) return false;
        return a.id != b.id ? a.id < b.id : a.delta < b.delta;
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i == 0 || less(entries[i - 1], entries[i])) add_key(entries[i]);
        add_target(AnchorIndex::Target{entries[i].id, entries[i].delta});
    }
}

}  // namespace

void AnchorIndex::WideTable::build(std::vector<Entry> entries, bool one_bit,
                                   unsigned max_filter_bits, uint32_t base) {
    key_base = base;
    if (entries.empty()) return;
    std::vector<uint32_t> distinct;
    distinct.reserve(entries.size());
    for (const Entry& e : entries)
        distinct.push_back(e.key);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // About 128 (one bit) or 32 (two bits) filter bits per key up to the cap, and 1 to 2 keys
    // per bucket.
    const size_t count = distinct.size();
    const unsigned filter_bits =
        std::clamp(ceil_log2(count) + (one_bit ? 7 : 5), 12u, max_filter_bits);
    const unsigned bucket_bits = std::clamp(ceil_log2(count), 4u, 24u);
    filter_shift = 64 - (one_bit ? filter_bits : filter_bits - 6);
    bucket_shift = 64 - bucket_bits;
    filter.assign(size_t{1} << (filter_bits - 6), 0);
    bucket_start.assign((size_t{1} << bucket_bits) + 1, 0);
    for (const uint32_t k : distinct) {
        const uint64_t h = hash(k);
        if (one_bit) {
            const uint64_t bit = h >> filter_shift;
            filter[bit >> 6] |= uint64_t{1} << (bit & 63);
        } else {
            filter[h >> filter_shift] |= filter_mask(h);
        }
        ++bucket_start[(h >> bucket_shift) + 1];
    }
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
            keys.push_back({e.key, static_cast<uint32_t>(targets.size())});
        },
        [&](const Target& t) { targets.push_back(t); });
    keys.push_back({0, static_cast<uint32_t>(targets.size())});
}

size_t AnchorIndex::WideTable::memory_bytes() const {
    return filter.size() * 8 + bucket_start.size() * 4 + keys.size() * sizeof(KeySlot) +
           targets.size() * sizeof(Target);
}

AnchorIndex::AnchorIndex(std::vector<Entry> entries) {
    std::vector<Entry> dense, sampled, narrow;
    for (const Entry& e : entries)
        (e.width < 4 ? narrow : e.sampled ? sampled : dense).push_back(e);
    entries = {};
    // The dense filter is the second stage behind the bitmaps: one bit per key, at most
    // 256 KiB. The sampled filter is the only stage for its keys and is probed at every
    // fourth byte: two bits per key in one word, at most 2 MiB (four keys per run).
    dense_.build(std::move(dense), true, 21, 0);
    sampled_.build(std::move(sampled), false, 24, static_cast<uint32_t>(dense_.key_count()));
    narrow_base_ = static_cast<uint32_t>(dense_.key_count() + sampled_.key_count());
    if (narrow.size() + dense_.key_count() > kTriBitsFrom) {
        tri_bits_.assign((size_t{1} << 24) / 64, 0);
        auto mark = [&](uint32_t t) { tri_bits_[t >> 6] |= uint64_t{1} << (t & 63); };
        for (size_t j = 0; j < dense_.key_count(); ++j)
            mark(dense_.keys[j].key & 0xFFFFFF);
        for (const Entry& e : narrow) {
            const uint32_t spread = e.width == 1 ? 65536 : e.width == 2 ? 256 : 1;
            for (uint32_t x = 0; x < spread; ++x)
                mark(e.key | x << (8 * e.width));
        }
    }
    if (!narrow.empty()) {
        // Keys of 2 or 3 bytes are filed under their first two bytes, one-byte keys in the
        // slots after those; the prefix bitmap marks every two-byte prefix that can start
        // any of them (all 256 prefixes that begin with a one-byte key).
        auto slot = [](const Entry& e) { return e.width == 1 ? 65536 + e.key : e.key & 0xFFFF; };
        narrow_bits_.assign(65536 / 64, 0);
        narrow_start_.assign(65536 + 256 + 1, 0);
        for (const Entry& e : narrow) {
            if (e.width == 1) {
                for (uint32_t second = 0; second < 256; ++second) {
                    const uint32_t px = e.key | second << 8;
                    narrow_bits_[px >> 6] |= uint64_t{1} << (px & 63);
                }
            } else {
                const uint32_t px = e.key & 0xFFFF;
                narrow_bits_[px >> 6] |= uint64_t{1} << (px & 63);
            }
        }
        group_by_key(
            narrow,
            [&](const Entry& a, const Entry& b) {
                const uint32_t sa = slot(a), sb = slot(b);
                return sa != sb ? sa < sb : narrow_key(a.key, a.width) < narrow_key(b.key, b.width);
            },
            [&](const Entry& e) {
                ++narrow_start_[slot(e) + 1];
                narrow_keys_.push_back(
                    {narrow_key(e.key, e.width), static_cast<uint32_t>(narrow_targets_.size())});
            },
            [&](const Target& t) { narrow_targets_.push_back(t); });
        narrow_keys_.push_back({0, static_cast<uint32_t>(narrow_targets_.size())});
        for (size_t b = 1; b < narrow_start_.size(); ++b)
            narrow_start_[b] += narrow_start_[b - 1];
        narrow_keys_.shrink_to_fit();
        narrow_targets_.shrink_to_fit();
    }
}

size_t AnchorIndex::memory_bytes() const {
    return dense_.memory_bytes() + sampled_.memory_bytes() + tri_bits_.size() * 8 +
           narrow_bits_.size() * 8 + narrow_start_.size() * 4 +
           narrow_keys_.size() * sizeof(KeySlot) + narrow_targets_.size() * sizeof(Target);
}

}  // namespace halvorne
