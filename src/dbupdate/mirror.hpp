// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Downloading the signature databases: one curl run per mirror attempt, validation of the
// download as a CVD container, and an atomic install into the signature directory.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvorne {

inline constexpr std::array<std::string_view, 3> kDatabaseFiles = {"daily.cvd", "main.cvd",
                                                                   "bytecode.cvd"};
// HTTPS only: signature data decides which files get moved into the vault, so it is never
// fetched over a channel anyone on the path can rewrite. (A list set in HALVORNE_MIRRORS is
// the user's choice.)
inline constexpr std::array<std::string_view, 2> kMirrorBases = {
    "https://database.clamav.net", "https://www.clamav.net/downloads"};
inline constexpr const char* kMirrorsVariable = "HALVORNE_MIRRORS";
inline constexpr const char* kUserAgent = "Halvorne/0.1 (ClamAV signature sync)";

struct UpdateOutcome {
    std::string name;
    std::optional<std::string> error;  // the top message of a failure
    uint64_t size = 0;                 // bytes installed on success
    bool ok = false;
    bool unchanged = false;  // ok, and nothing newer than the installed file was offered
    uint64_t version = 0;    // the installed database's version after the update, when known
    bool operator==(const UpdateOutcome&) const = default;
};

// The mirrors to try: HALVORNE_MIRRORS (comma-separated base URLs) when it names any, else
// the built-in list.
std::vector<std::string> mirror_bases();

// Checks a downloaded file: size, header tag, gzip payload with trailer, decompressed size and
// the ustar magic. Fails with the message of the first check that does not hold.
Status validate_download(std::string_view bytes);

// Told which file a download starts on: its name, its place (from 0) and the number of files.
using UpdateProgress = std::function<void(std::string_view name, size_t index, size_t count)>;
// Told, about every 100 ms of a download, how many bytes of the file have arrived and how many
// it has (0: not known).
using ByteProgress = std::function<void(std::string_view name, uint64_t done, uint64_t total)>;

// Brings daily.cvd, main.cvd and bytecode.cvd of `signature_dir` up to date from the mirrors,
// one outcome per file in that order. Each mirror is first asked for a file's 512-byte header
// alone: when the version it offers is not newer than the installed file's, the outcome is
// `unchanged` and nothing more is fetched; otherwise the file is streamed to disk beside its
// place, checked, and renamed over it. Fails only with "creating signature directory {}". Once
// `stop` is requested the running download is ended and every file left is an outcome "the
// update was stopped"; nothing half-downloaded is installed. A file that no mirror could be
// reached for is "no network connection" or "the download server did not answer" (over curl's
// words), and so is every file after it, without another try.
Result<std::vector<UpdateOutcome>> update_databases(const std::filesystem::path& signature_dir);
Result<std::vector<UpdateOutcome>> update_databases(const std::filesystem::path& signature_dir,
                                                    const std::vector<std::string>& mirrors,
                                                    std::stop_token stop = {},
                                                    const UpdateProgress& progress = {},
                                                    const ByteProgress& bytes = {});

}  // namespace halvorne
