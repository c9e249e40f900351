// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/pe.hpp"

namespace halvorne {

namespace {

// Little-endian, whatever the host. Neither reader checks bounds, so callers must first prove that
// the bytes exist.
uint32_t u32_at(std::span<const uint8_t> c, uint64_t at) {
    return uint32_t{c[at]} | uint32_t{c[at + 1]} << 8 | uint32_t{c[at + 2]} << 16 |
           uint32_t{c[at + 3]} << 24;
}
uint16_t u16_at(std::span<const uint8_t> c, uint64_t at) {
    return static_cast<uint16_t>(c[at] | c[at + 1] << 8);
}

}  // namespace

std::vector<PeSection> pe_sections(std::span<const uint8_t> c) {
    const uint64_t n = c.size();
    if (n < 64 || c[0] != 'M' || c[1] != 'Z') return {};
    // Held in 64 bits, so adding to a header offset near the 32-bit limit cannot wrap past the
    // check below.
    const uint64_t pe = u32_at(c, 60);
    if (pe + 24 > n) return {};
    if (c[pe] != 'P' || c[pe + 1] != 'E' || c[pe + 2] != 0 || c[pe + 3] != 0) return {};
    const uint16_t count = u16_at(c, pe + 6);
    if (count == 0) return {};
    // The table follows the optional header, whose size is at pe + 20. With pe 128 and size 240 it
    // starts at 392, and three sections need 512 bytes.
    const uint64_t table = pe + 24 + u16_at(c, pe + 20);
    if (table + 40ull * count > n) return {};
    std::vector<PeSection> out;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t h = table + 40 * i;
        const PeSection s{u32_at(c, h + 16), u32_at(c, h + 20)};
        if (s.raw_size != 0) out.push_back(s);
    }
    return out;
}

}  // namespace halvorne
