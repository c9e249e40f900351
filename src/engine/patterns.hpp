// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The pattern and logical stages of a file inspection.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/detection.hpp"
#include "engine/matchers.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// One type bit from the leading bytes (PE, ELF, ELF64, OLE2, ZIP, gzip, RAR, RTF, Flash,
// Java class), or 0.
uint32_t detect_file_type(std::span<const uint8_t> content);

// The Pattern detections for `content`: literal matches in search order (each rule's first
// reported match only), then the first match of each of the first 4096 wildcard rules in
// rule order. With `scanned`, `scratch` already holds this content's literal and wildcard
// results from EngineMatchers::scan.
std::vector<Detection> match_patterns(std::span<const uint8_t> content, uint32_t type_bits,
                                      const SignatureSet& set, const DetectionContext& ctx,
                                      MatchScratch& scratch, bool scanned = false);

// The Logical detection of the first rule (load order, two or more subsignatures) whose
// subsignatures all occur in `content`, if any. With `scanned`, `scratch` already holds this
// content's logical results.
std::optional<Detection> match_logical(std::span<const uint8_t> content, const SignatureSet& set,
                                       const DetectionContext& ctx, MatchScratch& scratch,
                                       bool scanned = false);

}  // namespace halvorne
