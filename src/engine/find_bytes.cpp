// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/find_bytes.hpp"

#include <array>
#include <cstring>

#include "engine/anchor_index.hpp"

namespace halvorne {

namespace {

#if HALVORNE_X86_VECTORS
// How often each byte value occurs in real files, as the anchors' pair model estimates it.
const std::array<double, 256>& byte_shares() {
    // Filled on the first call and only read afterwards; the initialisation of a local static is
    // safe between threads.
    static const auto shares = [] {
        std::array<double, 256> s{};
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<uint8_t>(b);
            s[b] = key_share(&byte, 1);
        }
        return s;
    }();
    return shares;
}

HALVORNE_AVX2 const uint8_t* find_vector(const uint8_t* hay, size_t n, const uint8_t* needle,
                                         size_t k, size_t a, size_t b) {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(needle[a]));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(needle[b]));
    const size_t reach = a > b ? a : b;  // the farther of the two tested bytes
    size_t pos = 0;
    // Both 32-byte loads must end inside the buffer. With n = 100 and reach = 3, blocks start at
    // 0, 32 and 64 (64 + 3 + 32 = 99), and the tail search takes over at 96.
    for (; pos + reach + 32 <= n; pos += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + pos + a));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + pos + b));
        auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(x, first), _mm256_cmpeq_epi8(y, second))));
        // Clears the lowest set bit each round, so candidates come in rising order and the first
        // full match is the earliest.
        for (; bits; bits &= bits - 1) {
            const size_t at = pos + static_cast<size_t>(__builtin_ctz(bits));
            // The loop bound covers the two tested bytes but not the whole needle, so the room for
            // it is checked before memcmp reads.
            if (at + k > n) return nullptr;  // later positions leave even less room
            if (std::memcmp(hay + at, needle, k) == 0) return hay + at;
        }
    }
    if (pos + k > n) return nullptr;
    // Every start before pos has been ruled out, so the search continues from pos itself.
    return static_cast<const uint8_t*>(memmem(hay + pos, n - pos, needle, k));
}
#endif

}  // namespace

const uint8_t* find_bytes(std::span<const uint8_t> hay, std::span<const uint8_t> needle,
                          bool vector) {
    const size_t k = needle.size();
    if (k == 0) return hay.data();
    if (hay.size() < k) return nullptr;
#if HALVORNE_X86_VECTORS
    // Two different places need at least two needle bytes, and k + 32 bytes of content guarantee
    // one full vector block.
    if (!vector || !cpu_has_avx2() || k < 2 || hay.size() < k + 32)
        return static_cast<const uint8_t*>(memmem(hay.data(), hay.size(), needle.data(), k));
    // The needle's two rarest bytes, at different places.
    const auto& shares = byte_shares();
    size_t a = 0, b = 1;
    // From here on a is the rarest place seen and b the second rarest. Shares 5, 3, 1, 2 start as
    // a = 1, b = 0, become a = 2, b = 1, and end as a = 2, b = 3.
    if (shares[needle[b]] < shares[needle[a]]) std::swap(a, b);
    for (size_t i = 2; i < k; ++i) {
        if (shares[needle[i]] < shares[needle[a]]) {
            b = a;
            a = i;
        } else if (shares[needle[i]] < shares[needle[b]]) {
            b = i;
        }
    }
    return find_vector(hay.data(), hay.size(), needle.data(), k, a, b);
#else
    (void)vector;
    return static_cast<const uint8_t*>(memmem(hay.data(), hay.size(), needle.data(), k));
#endif
}

}  // namespace halvorne
