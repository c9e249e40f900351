// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/allow_list.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "engine/digest.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// Records files as allowed by the SHA-256 of their content and builds the list a scan consults.
// Both ways of allowing end in add, which stamps the time, stores the entry and copies the store's
// id into what it returns. The file itself is read and hashed only when a detection brings no
// digest or when the caller names a path.
Result<std::pair<AllowEntry, bool>> add(Store& store, AllowEntry entry) {
    entry.added_at = wall_seconds(std::chrono::system_clock::now());
    auto added = store.add_allowed(entry);
    if (!added) return unexpected(added.error());
    entry.id = added->first;
    return std::pair{std::move(entry), added->second};
}

// Falls back to the path as given when it cannot be made absolute. The list built for scans takes
// only digest and rule, so an imperfect path is no reason to refuse the entry.
std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return display_path(ec ? path : absolute);
}

}  // namespace

Result<ContentDigest> content_digest(const fs::path& path) {
    auto opened = open_regular_file(path, true);
    if (!opened) return unexpected(opened.error().error());
    const uint64_t limit = default_scan_options().max_file_size;
    const Error too_large{"larger than " + size_limit_text(limit) + ", which is never scanned", {}};
    // Refuses an oversized file by its recorded size, before any of it is read.
    if (static_cast<uint64_t>(opened->status.st_size) > limit) return unexpected(too_large);
    // One byte beyond the limit is asked for, so a file that grew after its size was taken shows
    // up as too large instead of being hashed in part.
    auto bytes = read_up_to(opened->fd.get(), limit + 1);
    if (!bytes) return unexpected(bytes.error());
    if (bytes->size() > limit) return unexpected(too_large);
    return ContentDigest{hex_lower(sha256_of(*bytes)), bytes->size()};
}

Result<std::pair<AllowEntry, bool>> allow_file(Store& store, const fs::path& path,
                                               const std::string& signature) {
    auto digest = content_digest(path);
    if (!digest) return unexpected(wrap("allowing " + printable_path(path), digest.error()));
    return add(store, AllowEntry{.sha256 = std::move(digest->sha256),
                                 .signature = signature,
                                 .path = absolute_text(path),
                                 .size = digest->size});
}

Result<std::pair<AllowEntry, bool>> allow_detection(Store& store, const Detection& d,
                                                    bool every_rule) {
    const std::string signature = every_rule ? std::string() : d.virus_name;
    // Only this branch needs the file to be readable now; with a digest at hand, a detection can
    // be allowed even after its file is gone.
    if (d.sha256.empty()) return allow_file(store, d.path, signature);
    return add(store, AllowEntry{.sha256 = d.sha256,
                                 .signature = signature,
                                 .path = absolute_text(d.path),
                                 .size = d.size});
}

Result<std::shared_ptr<const AllowList>> load_allow_list(Store& store) {
    auto entries = store.list_allowed();
    if (!entries) return unexpected(entries.error());
    auto list = std::make_shared<AllowList>();
    for (AllowEntry& e : *entries)
        list->add(std::move(e.sha256), std::move(e.signature));
    return std::shared_ptr<const AllowList>(std::move(list));
}

}  // namespace halvorne
