// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The user's configuration file, config.toml in the program's configuration folder: the
// exclusions every scan applies. A missing file is an empty configuration.
//
//   [exclusions]
//   files = ["*.iso", "/home/me/vm/*"]
//   folders = ["node_modules", ".cache"]
//
//   [archives]            # how far archives are unpacked; each key optional
//   max_depth = 8
//   max_extracted_mib = 2048
//   max_members = 100000
//   max_ratio = 1000
//
//   [serve]               # the scanning daemon's limits; each key optional
//   stream_max_mib = 100
//   max_connections = 128
//   read_timeout_secs = 30
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "engine/archive.hpp"

namespace halvorne {

// The archive limits a user set (those not set keep their defaults).
struct ArchiveSettings {
    std::optional<uint64_t> max_depth;          // 1..64
    std::optional<uint64_t> max_extracted_mib;  // 1..1048576
    std::optional<uint64_t> max_members;        // 1..100000000
    std::optional<uint64_t> max_ratio;          // 2..1000000
    bool operator==(const ArchiveSettings&) const = default;
};

// The daemon's limits a user set (those not set keep their defaults).
struct ServeSettings {
    std::optional<uint64_t> stream_max_mib;     // 1..4096
    std::optional<uint64_t> max_connections;    // 1..100000
    std::optional<uint64_t> read_timeout_secs;  // 1..86400
    bool operator==(const ServeSettings&) const = default;
};

struct UserConfig {
    std::vector<std::string> exclude_files;    // patterns, see PathFilter
    std::vector<std::string> exclude_folders;  // patterns, see PathFilter
    ArchiveSettings archives;
    ServeSettings serve;
    bool operator==(const UserConfig&) const = default;
};

// `limits` with the settings that are set put in.
void apply_archive_settings(const ArchiveSettings& settings, ArchiveLimits& limits);

// $XDG_CONFIG_HOME/halvorne/config.toml (when absolute), else ~/.config/halvorne/config.toml;
// empty without a home.
std::filesystem::path config_path(const Environment& env);

// Reads the configuration at `path`; an empty one when there is no file. Keys it does not know
// are left alone, each named in `warnings`. Fails with "reading configuration {path}" over
// what is wrong: not a regular file, larger than 1 MiB, not TOML ("line {l}, column {c}:
// ..."), a value of the wrong type, or a bad pattern.
Result<UserConfig> read_config(const std::filesystem::path& path,
                               std::vector<std::string>& warnings);

// Writes `config` to `path` whole or not at all (a new file renamed over the old one),
// creating its folder. Keys of the old file that this program does not know are not kept.
// Fails with "writing configuration {path}" over the OS error.
Status write_config(const std::filesystem::path& path, const UserConfig& config);

}  // namespace halvorne
