// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Scan targets: resolving a target into locations, the quick-scan list, and the walk that
// turns one location into the regular files to inspect.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "engine/scan_types.hpp"

namespace halvorne {

// The locations of a target: the quick-scan list, or the given paths unchanged and in order.
std::vector<std::filesystem::path> resolve_targets(const ScanTarget& target);

// The locations as one text for reports and records: each path as lossy UTF-8, joined with
// ", ".
std::string targets_text(const std::vector<std::filesystem::path>& locations);

// Whether a location can be scanned at all: it exists, and is a directory that can be listed
// or a regular file. Fails with the reason alone (the OS error as "No such file or directory
// (os error 2)", or "not a directory or regular file").
Status check_location(const std::filesystem::path& location);

// The quick-scan list: HOME's Downloads, Desktop, Documents and Public and the temporary
// directory (TMPDIR or /tmp), then /tmp and /var/tmp; only those that exist (links followed),
// sorted and de-duplicated component by component.
std::vector<std::filesystem::path> quick_scan_locations(const Environment& env);
std::vector<std::filesystem::path> quick_scan_locations();

// True when `path_text` equals an entry of `excluded`, or starts with a non-empty entry that
// begins with "/" (a text prefix, not a component prefix).
bool is_excluded(std::string_view path_text, const std::vector<std::string>& excluded);

// A folder by device and inode, whatever path reaches it (links, bind mounts).
struct FolderId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// The folder's identity; nothing when it cannot be examined.
std::optional<FolderId> folder_id(const std::filesystem::path& path);

// Whether `path` (links followed) is, or lies inside, one of `folders`. False when it cannot
// be resolved.
bool lies_inside(const std::filesystem::path& path, std::span<const FolderId> folders);

// Receives what a walk could not take in; called on the thread that asked for the walk, in
// walk order, once the walk is done.
using SkipSink = std::function<void(SkippedItem)>;

// Walks `dir` (at level `depth`) and appends the regular files it accepts to `out`: depth
// first in listing order, skipping excluded directories, special files, links (unless
// following is on) and the folders of `never_enter` (silently). Each of these adds 1 to
// progress.errors and goes to `skipped`: a directory that cannot be listed, a file larger
// than the limit, and a location (depth 0) that is neither a directory nor a regular file. A
// location that is a regular file is appended like a collected file. A directory already
// being walked (a link cycle) is not entered again. Stops at the next directory or entry once
// progress.cancelled is set. With `sizes`, each file's size as the walk found it is appended
// there beside its path. With `parallel`, the subdirectories of a directory are walked side by
// side on the task pool's free workers, with the same results.
void collect_files(const ScanOptions& options, const std::filesystem::path& dir, uint64_t depth,
                   ScanProgress& progress, std::vector<std::filesystem::path>& out,
                   const SkipSink& skipped = {}, std::span<const FolderId> never_enter = {},
                   std::vector<uint64_t>* sizes = nullptr, bool parallel = false);

// The components of a path, as a path comparison sees them: "/" for the root, then the names;
// empty pieces and "." after the first piece are left out.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace halvorne
