// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// How often pairs of adjacent bytes occur in real files, measured once by
// tools/gen_byte_pairs.cpp: the matchers pick anchors by it.
#pragma once

namespace halvorne {

// 65536 characters: pair (a, b) at a + 256 * b, twice -log2 of its share of all pairs in the
// digits 0-9 A-Z a-z + / (63 for pairs never seen).
extern const char* const kBytePairTable;

}  // namespace halvorne
