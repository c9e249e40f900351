// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What keeps a detection from being reported although a rule matched: the databases' own
// corrections (rules they withdrew, files they list as clean) and the user's allow-list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/detection.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// Removes from `found`, the detections of one file whose bytes are `content`, every detection
// of a withdrawn rule, all of them when the file is listed as clean by the databases (its MD5
// or SHA-256 with its size), and those the user's `allow_list` (may be null) allows for the
// file's SHA-256. `sha_text` is the file's SHA-256 text when already computed, else empty (and
// filled in when needed here). Returns how many were removed. Never fails.
uint64_t drop_corrected(std::vector<Detection>& found, std::span<const uint8_t> content,
                        std::string& sha_text, const SignatureSet& set,
                        const AllowList* allow_list);

}  // namespace halvorne
