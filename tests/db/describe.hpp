// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Renders the rules of a signature set as short text lines so tests can compare whole sets.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/signature_set.hpp"

namespace halvorne::testing {

inline std::string hex(std::span<const uint8_t> bytes) {
    std::string s;
    for (uint8_t b : bytes)
        s += fmt::format("{:02x}", b);
    return s;
}

// One line per rule, in table order: "md5 <hex> <size> <name>", "md5* <hex> <name>",
// "sha <hex> <size> <name>", "sha* ...", the same with "sec-" in front for section rules,
// "pat <bytes> mask=<bits> off=<min>,<max> t=<target> <name>", "ldb <sub>|<sub> <name>",
// "cdb <text> <name>".
inline std::vector<std::string> describe(const SignatureTables& s) {
    std::vector<std::string> out;
    auto tables = [&](const DigestTables& t, const char* prefix) {
        t.md5_sized.each([&](const auto& r) {
            out.push_back(
                fmt::format("{}md5 {} {} {}", prefix, hex(r.digest), r.size, s.name_of(r.name)));
        });
        t.md5_any.each([&](const auto& r) {
            out.push_back(fmt::format("{}md5* {} {}", prefix, hex(r.digest), s.name_of(r.name)));
        });
        t.sha256_sized.each([&](const auto& r) {
            out.push_back(
                fmt::format("{}sha {} {} {}", prefix, hex(r.digest), r.size, s.name_of(r.name)));
        });
        t.sha256_any.each([&](const auto& r) {
            out.push_back(fmt::format("{}sha* {} {}", prefix, hex(r.digest), s.name_of(r.name)));
        });
    };
    tables(s.whole_file, "");
    tables(s.sections, "sec-");
    for (const auto& r : s.patterns.rules) {
        std::string mask;
        const auto words = s.patterns.mask(r);
        for (uint32_t i = 0; i < r.bytes_len && !words.empty(); ++i)
            mask += (words[i / 64] >> (i % 64)) & 1 ? '1' : '0';
        out.push_back(fmt::format("pat {} mask={} off={},{} t={:#x} {}", hex(s.patterns.bytes(r)),
                                  mask.empty() ? "-" : mask, r.min_offset, r.max_offset, r.target,
                                  s.name_of(r.name)));
    }
    for (const auto& r : s.logical.rules) {
        std::string subs;
        for (uint32_t i = 0; i < r.sub_count; ++i)
            subs += (i ? "|" : "") + hex(s.logical.sub(r, i));
        out.push_back(fmt::format("ldb {} {}", subs, s.name_of(r.name)));
    }
    for (const auto& r : s.filename_rules)
        out.push_back(fmt::format("cdb {} {}", r.text, s.name_of(r.name)));
    return out;
}

}  // namespace halvorne::testing
