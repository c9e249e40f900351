// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The user's allow-list: files whose detections are dismissed as false positives, kept in the
// record store by the SHA-256 of their content, so that a file that changes is scanned again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "engine/scan_types.hpp"
#include "storage/store.hpp"

namespace halvorne {

struct ContentDigest {
    std::string sha256;  // lower-case hex
    uint64_t size = 0;
};

// The SHA-256 and size of the regular file at `path` as a scan reads it. Fails with why it
// cannot be opened or read, or "larger than {limit}, which is never scanned" beyond the scan's
// file-size limit.
Result<ContentDigest> content_digest(const std::filesystem::path& path);

// Allows the file at `path` as its content is now, for the rule `signature` or every rule when
// empty. Returns the entry and whether it is new (false: the same content and rule were listed
// already). Fails with "allowing {path}" over why the file cannot be read (missing, not a
// regular file, larger than the scan's size limit) or the store's error.
Result<std::pair<AllowEntry, bool>> allow_file(Store& store, const std::filesystem::path& path,
                                               const std::string& signature);

// Allows a detected file by the digest the scan computed (the content that was detected),
// or, where the detection carries none, as allow_file does.
Result<std::pair<AllowEntry, bool>> allow_detection(Store& store, const Detection& detection,
                                                    bool every_rule);

// The allow-list as a scan consults it. Fails with the store's error.
Result<std::shared_ptr<const AllowList>> load_allow_list(Store& store);

}  // namespace halvorne
