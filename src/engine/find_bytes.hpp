// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Finding one byte string in a buffer: the search behind logical subsignatures that no anchor
// covers. Where the processor has 256-bit vectors, 32 positions at a time are tested on the
// two bytes of the needle that real files hold least often, and only positions where both
// agree are compared in full; elsewhere, and for the last few positions, the C library's
// memmem.
#pragma once

#include <cstdint>
#include <span>

namespace halvorne {

// The first occurrence of `needle` in `hay`: a pointer into `hay`, or nullptr when there is
// none. An empty needle occurs at the start. `vector` false keeps to the plain search (tests
// compare both).
const uint8_t* find_bytes(std::span<const uint8_t> hay, std::span<const uint8_t> needle,
                          bool vector = true);

}  // namespace halvorne
