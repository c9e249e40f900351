// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The line grammars of the signature file kinds. Each takes one raw line and adds its
// rules and names to the set under construction, or skips the line; none ever fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/signature_set.hpp"

namespace halvorne {

void parse_hash_line(std::string_view line, SignatureTables& set);
void parse_section_line(std::string_view line, SignatureTables& set);
void parse_body_line(std::string_view line, SignatureTables& set);
void parse_logical_line(std::string_view line, SignatureTables& set);
void parse_filename_line(std::string_view line, SignatureTables& set);
// A known-clean file: the hash layout ("digest:size:name"), into the allowed files.
void parse_allowed_file_line(std::string_view line, SignatureTables& set);
// A withdrawn rule: its name, then optional colon-separated fields that are ignored. The
// names are sorted and made unique once every database is loaded.
void parse_withdrawn_line(std::string_view line, SignatureTables& set);

// Field helpers shared by the grammars.

// An optional single "+" then one or more ASCII digits, within range; nothing else.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX);

// The type bits for a body signature's target field (already trimmed).
uint32_t target_bits(std::string_view field);

}  // namespace halvorne
