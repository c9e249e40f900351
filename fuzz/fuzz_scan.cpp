// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// File typing and the pattern and logical passes on arbitrary content, against a small fixed
// signature set that has literal, wildcard, short and logical rules.
#include "engine/patterns.hpp"
#include "engine/pe.hpp"
#include "fuzz_set.hpp"

namespace {

const halvorne::SignatureSet& fixed_set() {
    static const halvorne::SignatureSet set = [] {
        halvorne::SignatureSet s;
        halvorne::fuzz::feed(
            "A:0:*:4d5a9000*50450000\nB:4:10,200:41??4344\nC:0:*:000000000000\n"
            "D:3:EOF-5:7f454c46\nE:0:*:??\nF:0:*:4142\nG:0:*:4d??\n",
            halvorne::parse_body_line, s);
        halvorne::fuzz::feed("L;T;0&1;4d5a;5045\nM;T;0&1;00;ff\nN;T;0&1;414243444546;4748\n",
                             halvorne::parse_logical_line, s);
        halvorne::fuzz::finish(s);
        return s;
    }();
    return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> c(data, size);
    const std::filesystem::path path = "/fuzz";
    const std::string sha;
    halvorne::MatchScratch scratch;
    (void)halvorne::match_patterns(c, halvorne::detect_file_type(c), fixed_set(), {path, size, sha},
                                   scratch);
    (void)halvorne::match_logical(c, fixed_set(), {path, size, sha}, scratch);
    (void)halvorne::pe_sections(c);
    return 0;
}
