// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Locating the raw data of the sections of a PE image, with every header bound checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvorne {

struct PeSection {
    uint32_t raw_size;    // SizeOfRawData
    uint32_t raw_offset;  // PointerToRawData
};

// The sections with a non-zero raw size, in table order; empty when `content` is not a PE
// image whose section table lies wholly inside it. Section data ranges are not checked here.
std::vector<PeSection> pe_sections(std::span<const uint8_t> content);

}  // namespace halvorne
