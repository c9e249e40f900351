// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/unresolved.hpp"

#include <string>

#include "storage/allow_list.hpp"

namespace halvorne {

Result<std::vector<Detection>> load_unresolved_threats(Store& store, const AllowList* allow) {
    auto rows = store.list_unresolved_threats();
    if (!rows) return unexpected(rows.error());
    std::vector<Detection> out;
    for (Detection& d : *rows) {
        const auto digest = content_digest(d.path);
        if (!digest) continue;  // gone, unreadable, or too large to have been scanned
        const std::string& now = digest->sha256;
        if (d.members.empty()) {
            // A file-name finding carries no digest: any content will do, and the allow-list
            // is asked about the content as it is.
            if (!d.sha256.empty() && d.sha256 != now) continue;
            if (allow && allow->allows(d.sha256.empty() ? now : d.sha256, d.virus_name)) continue;
        } else {
            // A member found before its archive's digest was recorded cannot be checked.
            if (d.container_sha256 != now || d.container_sha256.empty()) continue;
            if (allow && !d.sha256.empty() && allow->allows(d.sha256, d.virus_name)) continue;
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace halvorne
