// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Inspecting one file: file-name rules, whole-file hashes, section hashes, patterns and
// logical rules, in that order, each behind its switch.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/detection.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// The detections for the file at `path` (links followed), in stage order, then those of its
// members when it is an archive (with `options.archives`). Never fails: a file that is not
// inspected whole (it cannot be opened or read, is over `options.max_file_size`, has vanished,
// shrank while read or is not a regular file) adds 1 to `progress.errors`, is described in
// `*skipped` when given, and yields what was found before the failure; so does each thing an
// archive walk could not see (a limit reached, an encrypted member, damage), while what was
// found stays. A file read whole is counted in files_scanned, with the bytes read in
// bytes_scanned. Safe to call from many threads at once; each thread keeps one read buffer.
std::vector<Detection> inspect_file(const std::filesystem::path& path, const ScanOptions& options,
                                    const SignatureSet& set, ScanProgress& progress,
                                    std::vector<SkippedItem>* skipped = nullptr);

// The detections for `content`, bytes held in memory (a stream a client sent), as inspect_file
// gives them for a file of those bytes without its file-name rules; `name` stands for it in
// detections and notes. Content over `options.max_file_size` is a TooLarge item, not inspected.
std::vector<Detection> inspect_bytes(const std::filesystem::path& name,
                                     std::span<const uint8_t> content, const ScanOptions& options,
                                     const SignatureSet& set, ScanProgress& progress,
                                     std::vector<SkippedItem>* skipped = nullptr);

// The detection of the file-name rule that `path`'s name matches, if one does and the rules
// are on: what inspect_file adds before the bytes' stages, for callers that read the bytes
// themselves (inspect_bytes).
std::optional<Detection> file_name_hit(const std::filesystem::path& path,
                                       const ScanOptions& options, const SignatureSet& set);

// The text that file-name rules are matched against: the last normal component of `path`,
// lossily decoded and lower-cased; empty when the path ends in a root, "." or "..".
std::string name_for_rules(const std::filesystem::path& path);

// The first file-name rule (load order) whose text occurs in `name`, or null.
const FilenameRule* match_filename(const std::string& name, const SignatureSet& set);

}  // namespace halvorne
