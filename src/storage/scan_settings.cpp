// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/scan_settings.hpp"

#include "engine/exclusions.hpp"
#include "storage/allow_list.hpp"

namespace halvorne {

// Merges the saved configuration, the caller's extra patterns and the stored allow-list into the
// options of a scan. The steps that can fail, building the filter and loading the list, come
// before the first change to `options`, so an error leaves it untouched. An empty filter or
// allow-list does not replace what the options already hold.
Status apply_user_settings(ScanOptions& options, Store& store, const UserConfig& config,
                           const std::vector<std::string>& extra_files,
                           const std::vector<std::string>& extra_folders) {
    std::vector<std::string> files = config.exclude_files, folders = config.exclude_folders;
    files.insert(files.end(), extra_files.begin(), extra_files.end());
    folders.insert(folders.end(), extra_folders.begin(), extra_folders.end());
    auto filter = PathFilter::make(files, folders);
    if (!filter) return unexpected(filter.error());
    auto allowed = load_allow_list(store);
    if (!allowed) return unexpected(allowed.error());
    if (!filter->empty())
        options.user_exclusions = std::make_shared<PathFilter>(std::move(*filter));
    apply_archive_settings(config.archives, options.archive_limits);
    if (!(*allowed)->empty()) options.allow_list = std::move(*allowed);
    return {};
}

}  // namespace halvorne
