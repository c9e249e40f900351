// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/corrections.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "engine/digest.hpp"

namespace halvorne {

namespace {

// Filters one file's detections in three passes: withdrawn names first, which need no digest, then
// the databases' listed digests, where a hit clears everything, then the allow-list, name by name.
// A later pass runs only while detections remain, and the SHA-256 text that one pass computes
// reaches the next through sha_text.
bool listed_clean(const DigestView& t, std::span<const uint8_t> content, std::string& sha_text) {
    const uint64_t size = content.size();
    if (t.has_md5()) {
        const Md5 md5 = md5_of(content);
        if (t.find_md5(md5, size) || t.find_md5_any(md5)) return true;
    }
    if (t.has_sha256()) {
        const Sha256 sha = sha256_of(content);
        // Text the caller already supplied is kept; the raw digest is still computed, because the
        // lookups below take bytes.
        if (sha_text.empty()) sha_text = hex_lower(sha);
        if (t.find_sha256(sha, size) || t.find_sha256_any(sha)) return true;
    }
    return false;
}

}  // namespace

uint64_t drop_corrected(std::vector<Detection>& found, std::span<const uint8_t> content,
                        std::string& sha_text, const SignatureSet& set,
                        const AllowList* allow_list) {
    if (found.empty()) return 0;
    const size_t before = found.size();
    if (!set.withdrawn.empty())
        std::erase_if(found, [&](const Detection& d) { return set.is_withdrawn(d.virus_name); });
    if (!found.empty() && set.allowed_digests().count() != 0 &&
        listed_clean(set.allowed_digests(), content, sha_text))
        found.clear();
    if (!found.empty() && allow_list && !allow_list->empty()) {
        if (sha_text.empty()) sha_text = hex_lower(sha256_of(content));
        std::erase_if(
            found, [&](const Detection& d) { return allow_list->allows(sha_text, d.virus_name); });
    }
    // Counts all passes together: of 5 detections, 2 withdrawn and 3 cleared by a listed digest
    // give 5.
    return before - found.size();
}

}  // namespace halvorne
