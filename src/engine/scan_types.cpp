// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/scan_types.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace halvorne {

std::string_view display_name(ScanKind kind) {
    switch (kind) {
        case ScanKind::Quick:
            return "Quick scan";
        case ScanKind::Full:
            return "Full scan";
        case ScanKind::Custom:
            return "Custom scan";
        case ScanKind::SingleFile:
            return "Single file";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "Custom scan";
}

ScanOptions default_scan_options() {
    ScanOptions o;
    o.excluded_paths = {
        "/proc",    "/sys",  "/dev",          "/run",  "/var/lib/clamav",  "/var/cache",
        "/var/log", "/snap", "/node_modules", "/.git", "/.cargo/registry", "/.rustup"};
    return o;
}

void AllowList::add(std::string sha256, std::string signature) {
    // Creates the entry on first use. Adding the same pair twice leaves one name, so repeated
    // additions do not lengthen the search in allows().
    auto& names = entries_[std::move(sha256)];
    if (std::find(names.begin(), names.end(), signature) == names.end())
        names.push_back(std::move(signature));
}

bool AllowList::allows(std::string_view sha256, std::string_view signature) const {
    const auto it = entries_.find(std::string(sha256));
    if (it == entries_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const std::string& name) { return name.empty() || name == signature; });
}

std::string size_limit_text(uint64_t limit) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // The default limit of 536870912 divides evenly by 1048576 and gives "512 MiB". 1572864 leaves
    // a remainder and gives "1572864 bytes", and 0 gives "0 bytes".
    if (limit >= kMiB && limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
    return fmt::format("{} bytes", limit);
}

std::string skipped_text(const SkippedItem& item) {
    // Made printable once, before the switch, so that each of the messages shows the path in the
    // same form.
    const std::string path = printable_path(item.path);
    switch (item.reason) {
        case SkipReason::CannotList:
            return fmt::format("cannot scan {}: {}", path, item.detail);
        case SkipReason::CannotRead:
            return fmt::format("cannot read {}: {}", path, item.detail);
        case SkipReason::TooLarge:
            return fmt::format("skipped {}: larger than {}", path, item.detail);
        case SkipReason::Vanished:
            return fmt::format("skipped {}: it vanished before it was read", path);
        case SkipReason::Changed:
            return fmt::format("skipped {}: it changed while it was read", path);
        case SkipReason::NotRegular:
            return fmt::format("skipped {}: not a regular file", path);
        case SkipReason::ArchiveIncomplete:
            return fmt::format("{}: {}", path, item.detail);
    }
    return fmt::format("cannot read {}: {}", path, item.detail);
}

}  // namespace halvorne
