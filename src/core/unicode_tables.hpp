// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Generated Unicode data: lower-case mappings and the properties of the final-sigma rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvorne::unicode {

struct LowerRun {
    char32_t first, last;  // code points first, first + stride, ... up to last
    uint8_t stride;
    int32_t delta;  // lower case = code point + delta
};
struct LowerMulti {
    char32_t from;
    char32_t to[3];  // zero-padded
};
struct Range {
    char32_t first, last;
};

extern const LowerRun kLowerRuns[];
extern const size_t kLowerRunCount;
extern const LowerMulti kLowerMulti[];
extern const size_t kLowerMultiCount;
extern const Range kCased[];
extern const size_t kCasedCount;
extern const Range kCaseIgnorable[];
extern const size_t kCaseIgnorableCount;

}  // namespace halvorne::unicode
