// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The fast matching layers against the plain algorithms: the input holds body and logical
// signature lines, a zero byte, then the content. Any difference traps.
#include <cstring>

#include "engine/oracle.hpp"
#include "engine/patterns.hpp"
#include "fuzz_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    // Without a zero byte there is no boundary between signatures and content, so the input is
    // skipped.
    if (!split) return 0;
    const std::string_view lines(reinterpret_cast<const char*>(data),
                                 static_cast<size_t>(split - data));
    // The zero byte belongs to neither part: with size 10 and the zero at offset 6, the lines get
    // 6 bytes and the content 3. A zero in last place gives empty content.
    const std::span<const uint8_t> c(split + 1, size - static_cast<size_t>(split - data) - 1);
    if (lines.size() > 2000 || c.size() > 4096) return 0;  // keep the plain side affordable
    halvorne::SignatureSet set;
    // Both grammars see the same lines, so one input can fill the body and the logical rules
    // together.
    halvorne::fuzz::feed(lines, halvorne::parse_body_line, set);
    halvorne::fuzz::feed(lines, halvorne::parse_logical_line, set);
    halvorne::fuzz::finish(set);
    // finish leaves the matchers unset when building them fails, and the scans below dereference
    // them.
    if (!set.matchers) return 0;
    const std::filesystem::path path = "/fuzz";
    const std::string sha;
    const halvorne::DetectionContext ctx{path, c.size(), sha};
    const uint32_t type = halvorne::detect_file_type(c);
    halvorne::MatchScratch scratch;
    if (halvorne::match_patterns(c, type, set, ctx, scratch) !=
        halvorne::oracle::match_patterns(c, type, set, ctx))
        __builtin_trap();
    if (halvorne::match_logical(c, set, ctx, scratch) !=
        halvorne::oracle::match_logical(c, set, ctx))
        __builtin_trap();
    // The exact path leaves what the anchor path leaves.
    halvorne::MatchScratch fast, exact;
    const halvorne::EngineMatchers::Want all{.literal = true, .wildcard = true, .logical = true};
    auto exact_want = all;
    exact_want.exact = true;
    // Same set and content, separate scratch: the two scans differ only in the exact flag, so any
    // difference in what they leave comes from the path taken.
    set.matchers->scan(set, c, all, fast);
    set.matchers->scan(set, c, exact_want, exact);
    if (fast.literal.size() != exact.literal.size() ||
        fast.wildcard_first != exact.wildcard_first || fast.sub_present != exact.sub_present)
        __builtin_trap();
    // The sizes were found equal above, so one index is valid for both lists. Hits are compared
    // position by position, which makes a different order trap too.
    for (size_t i = 0; i < fast.literal.size(); ++i)
        if (fast.literal[i].start != exact.literal[i].start ||
            fast.literal[i].pattern != exact.literal[i].pattern)
            __builtin_trap();
    return 0;
}
