// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The compiled form of a signature set: the tables of each database file in a part file of
// its own, written after a load of that file, and the set's own file beside them with what
// joins the parts (the pattern, logical and file-name rules renumbered over all of them) and
// the matchers. Later starts map them read-only instead of loading again: a start costs a
// checksum pass over the files and the pages a scan touches. When one database changes (the
// daily file), only its part is compiled again; the set's own file is rebuilt from the parts.
//
// Each file is keyed on everything that can change what a load gives: each database file's
// name, size, modification and change times, inode and device, the format version and the
// tables the matchers are built from. It is written to an unnamed file and renamed into place,
// so a reader sees a whole old file or a whole new one, and two starts at once each write
// whole files. A missing, stale, truncated or damaged file costs only its rebuilding.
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
inline constexpr uint32_t kCompiledFormatVersion = 26;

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

// The set of the databases `paths` (in load order) from the compiled form at `file` (the
// set's own file; the parts lie beside it) when the set's file and every part are current.
// Fails with Missing, Stale or Damaged as open_compiled_set, for the set's file or a part.
expected<SignatureSet, CompiledFailure> open_compiled_form(
    const std::vector<std::filesystem::path>& paths, const std::filesystem::path& file);

// Writes `set` under `key` to `file`, replacing it atomically; nothing is left behind on
// failure. Fails with "writing compiled signatures {}" over the OS error (a full disk, a
// directory that cannot be written).
Status save_compiled_set(const SignatureSet& set, std::string_view key,
                         const std::filesystem::path& file);

// The set of `paths` through the compiled form at `file`: opened when it is current, else
// the databases whose parts are not current loaded and their parts written, the set's own
// file rebuilt over the parts and the set served from the files, with the engine's matchers
// built meanwhile (where a file cannot be written that part stays in memory as loaded, and
// databases that changed during the load are not saved; both with a warning). A damaged file
// is warned about and replaced. Parts of databases no longer in `paths` are removed. The set's
// load_seconds is the time this really took. Fails only as load_databases does. `compiling`, when
// given, is called before the databases are loaded.
Result<SignatureSet> load_with_compiled_form(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& file,
                                             const std::function<void()>& compiling = {});

}  // namespace halvorne
