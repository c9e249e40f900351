// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Each line grammar (chosen by the first byte) on arbitrary lines, then the matchers built
// over what they produced, run over a fixed content.
#include <string_view>

#include "engine/patterns.hpp"
#include "fuzz_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    halvorne::SignatureSet set;
    const auto grammar = halvorne::fuzz::kGrammars[data[0] % std::size(halvorne::fuzz::kGrammars)];
    halvorne::fuzz::feed({reinterpret_cast<const char*>(data + 1), size - 1}, grammar, set);
    halvorne::fuzz::finish(set);
    for (uint32_t id = 0; id < set.names.size(); ++id)
        (void)set.name_of(id);
    static const std::string content = "MZ\x90\x00 sample content \xaa\xbb\xcc\xdd 00000000";
    const std::span<const uint8_t> c(reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size());
    const std::filesystem::path path = "/fuzz";
    const std::string sha;
    halvorne::MatchScratch scratch;
    (void)halvorne::match_patterns(c, halvorne::detect_file_type(c), set, {path, c.size(), sha},
                                   scratch);
    (void)halvorne::match_logical(c, set, {path, c.size(), sha}, scratch);
    return 0;
}
