// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// For the tools that read this system's files: the regular files under some directories.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvorne::tools {

// The regular files (not links) of at least `min_size` bytes under `roots`, in path order;
// unreadable directories are passed over.
inline std::vector<std::filesystem::path> regular_files_under(const std::vector<std::string>& roots,
                                                              uint64_t min_size = 0) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& root : roots) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) >= min_size)
                files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace halvorne::tools
