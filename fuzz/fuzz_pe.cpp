// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The PE section table reader on arbitrary content: every section it returns has a size.
#include "engine/pe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const auto& s : halvorne::pe_sections({data, size}))
        if (s.raw_size == 0) __builtin_trap();
    return 0;
}
