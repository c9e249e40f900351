// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Opening files that must be regular files: never blocking on a FIFO or device put where a
// file was expected, never reading without bound from a pseudo-file.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace halvorne {

struct OpenedFile {
    UniqueFd fd;
    struct stat status {};  // of the descriptor, at opening
};

// Why a file could not be opened as a regular file.
struct OpenFailure {
    int errnum = 0;  // the OS error (ENOENT, ELOOP for a refused link, ...); 0: not regular
    bool missing() const { return errnum == ENOENT; }
    bool not_regular() const { return errnum == 0; }
    // The OS error, or "not a regular file".
    Error error() const;
};

// Opens `path` read-only without blocking (a FIFO or device does not hold the caller) and
// checks that it is a regular file; `follow_links` false refuses a symbolic link at `path`.
// The descriptor stays non-blocking, which a regular file ignores.
expected<OpenedFile, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                    bool follow_links);

// Reads from `fd` until its end or until `limit` bytes, whichever comes first. Fails with the
// OS error.
Result<std::vector<uint8_t>> read_up_to(int fd, uint64_t limit);

// The names of the folders in `dir` (links to folders included, names starting with "." left
// out), sorted, at most `limit` of them. Fails with "reading {}" over the OS error.
Result<std::vector<std::string>> list_subfolders(const std::filesystem::path& dir, size_t limit);

}  // namespace halvorne
