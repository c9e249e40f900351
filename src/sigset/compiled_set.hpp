// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The compiled form of a signature set: its tables and matchers written to one file after a
// load from the CVD files, and mapped read-only on later starts instead of loading again. A
// start then costs a checksum pass over the file and the pages a scan touches.
//
// The file is keyed on everything that can change what a load gives: each database file's
// path, size, modification and change times, inode and device, the format version and the
// tables the matchers are built from. It is written to an unnamed file and renamed into place,
// so a reader sees a whole old file or a whole new one, and two starts at once each write a
// whole file. A missing, stale, truncated or damaged file costs only the normal load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// Bump when the layout of the compiled file or the way the set or its matchers are built
// changes.
inline constexpr uint32_t kCompiledFormatVersion = 10;

// The key of a load of `paths` (in that order): their stamps and the program's format.
// Fails with "reading {}" over the OS error when a file cannot be examined.
Result<std::string> compiled_key(const std::vector<std::filesystem::path>& paths);

// Why a compiled file was not used.
enum class CompiledMiss { Missing, Stale, Damaged };

struct CompiledFailure {
    CompiledMiss miss;
    Error error;
};

// The set stored in `file` when it was written under `key`. The set's large tables are views
// of the mapped file, which the set keeps mapped for as long as it (or its matchers) lives.
// Fails with Missing (no file), Stale (another key or format) or Damaged (short, truncated,
// checksum or structure wrong, or unreadable), each with the reason.
expected<SignatureSet, CompiledFailure> open_compiled_set(const std::filesystem::path& file,
                                                          std::string_view key);

// Writes `set` under `key` to `file`, replacing it atomically; nothing is left behind on
// failure. Fails with "writing compiled signatures {}" over the OS error (a full disk, a
// directory that cannot be written).
Status save_compiled_set(const SignatureSet& set, std::string_view key,
                         const std::filesystem::path& file);

// The set of `paths` through the compiled form at `file`: opened when it is current, else
// loaded from the databases, written to `file` and served from it, with the engine's matchers
// built meanwhile (where the file cannot be written the set stays in memory as loaded, and
// databases that changed during the load are not saved; both with a warning). A damaged file
// is warned about and replaced. The set's load_seconds is the time this really took. Fails
// only as load_databases does.
// `compiling`, when given, is called before the databases are loaded.
Result<SignatureSet> load_with_compiled_form(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& file,
                                             const std::function<void()>& compiling = {});

}  // namespace halvorne
