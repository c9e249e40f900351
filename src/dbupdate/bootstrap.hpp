// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Getting the signature set into memory at start-up (importing a system installation's files
// or downloading them into an empty signature directory first), and the two update flows.
#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "core/error.hpp"
#include "sigset/signature_store.hpp"

namespace halvorne {

inline constexpr const char* kSystemSignatureDir = "/var/lib/clamav";
// Copies daily.cvd, main.cvd and bytecode.cvd from `system_dir` into `signature_dir` (contents
// and permission bits) when `system_dir` exists. Logs what it did; never fails.
void import_system_signatures(const std::filesystem::path& system_dir,
                              const std::filesystem::path& signature_dir);

// Copies every database file of `from` into `signature_dir` (each replaced whole or not at
// all); how many. Fails with "no signature databases in {}" when `from` holds none, or with
// the error of listing, creating the directory or copying.
Result<size_t> import_databases(const std::filesystem::path& from,
                                const std::filesystem::path& signature_dir);

// Fills an empty signature directory from the mirrors when nothing could be imported; the
// console passes its printing update flow. Its error ends the load unchanged.
using BootstrapDownload = std::function<Status()>;

// The loaded set of `signature_dir`: imported from the system directory or downloaded first
// (through `download`) when the directory holds no database file, else loaded from the system
// directory as a fall-back; through the compiled form kept in `signature_dir` (`compiling` is
// called before a load that does not come from a current compiled form). Fails with the
// download's error unchanged, or "loading signatures from {}" over "reading database
// directory {}", "no .cvd database files found in {}. ..." or the loader's error.
Result<SignatureSetHandle> load_signature_set(
    const std::filesystem::path& signature_dir, const BootstrapDownload& download,
    const std::filesystem::path& system_dir = kSystemSignatureDir,
    const std::function<void()>& compiling = {});

}  // namespace halvorne
