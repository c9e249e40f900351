#include "storage/unresolved.hpp"

#include <optional>
#include <string>

#include "core/files.hpp"
#include "engine/digest.hpp"

namespace halvorne {

namespace {

// The digest of the regular file at `path`; nothing when it is gone or cannot be read.
std::optional<std::string> digest_now(const std::filesystem::path& path) {
    auto opened = open_regular_file(path, true);
    if (!opened) return std::nullopt;
    auto bytes = read_up_to(opened->fd.get(), static_cast<uint64_t>(opened->status.st_size));
    if (!bytes) return std::nullopt;
    return hex_lower(sha256_of(*bytes));
}

}  // namespace

Result<std::vector<Detection>> load_unresolved_threats(Store& store, const AllowList* allow) {
    auto rows = store.list_unresolved_threats();
    if (!rows) return unexpected(rows.error());
    std::vector<Detection> out;
    for (Detection& d : *rows) {
        const auto now = digest_now(d.path);
        if (!now) continue;
        if (d.members.empty()) {
            // A file-name finding carries no digest: any content will do, and the allow-list
            // is asked about the content as it is.
            if (!d.sha256.empty() && d.sha256 != *now) continue;
            if (allow && allow->allows(d.sha256.empty() ? *now : d.sha256, d.virus_name)) continue;
        } else {
            // A member found before its archive's digest was recorded cannot be checked.
            if (d.container_sha256 != *now || d.container_sha256.empty()) continue;
            if (allow && !d.sha256.empty() && allow->allows(d.sha256, d.virus_name)) continue;
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace halvorne
