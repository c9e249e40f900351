// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Building a signature set from lines, as a load would leave it, for the fuzz targets.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/text.hpp"
#include "db/grammar.hpp"
#include "engine/matchers.hpp"

namespace halvorne::fuzz {

using Grammar = void (*)(std::string_view, SignatureTables&);
// By SignatureKind.
inline constexpr Grammar kGrammars[] = {
    parse_hash_line,     parse_section_line,      parse_body_line,     parse_logical_line,
    parse_filename_line, parse_allowed_file_line, parse_withdrawn_line};

// Sorts, indexes the literals and builds the matchers, like the end of a load.
inline void finish(SignatureSet& set) {
    set.whole_file.sort();
    set.sections.sort();
    set.allowed_files.sort();
    std::sort(set.withdrawn.begin(), set.withdrawn.end());
    for (uint32_t i = 0; i < set.patterns.rules.size(); ++i)
        if (!set.patterns.rules[i].has_mask() && set.patterns.rules[i].bytes_len >= 4)
            set.literal_index.push_back(i);
    if (auto m = build_pattern_matchers(set)) set.matchers = std::move(*m);
}

// Feeds each line of `text` (lines a reader would hand over: valid UTF-8 only) to `grammar`.
inline void feed(std::string_view text, Grammar grammar, SignatureSet& set) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (is_valid_utf8(line)) grammar(line, set);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace halvorne::fuzz
