// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The one home of the signature set: which files of a signature directory are databases, and
// loading them into the set the engine scans with, through the compiled form kept beside them.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/cvd.hpp"
#include "engine/signature_set.hpp"

namespace halvorne {

// The compiled form of the loaded set, kept in the signature directory.
inline constexpr const char* kCompiledFileName = "compiled-signatures.bin";

// Whether a file of this name is a signature database: its extension (the text after the last
// ".", which does not lead the name) is "cvd" in any ASCII case.
bool is_database_file_name(std::string_view name);

// The database files of `dir`, sorted component by component. Fails with the OS error when the
// directory cannot be listed.
Result<std::vector<std::filesystem::path>> list_database_files(const std::filesystem::path& dir);

// True when `dir` can be listed and holds a database file.
bool has_database_files(const std::filesystem::path& dir);

// The headers of the database files of `dir`, in the order they load; files whose header
// cannot be read are left out.
std::vector<CvdInfo> describe_databases(const std::filesystem::path& dir);

// Loads the database files of `dir` with the detection engine's matchers; through the compiled
// form at `compiled` when one is given (opened when current, else written after the load).
// `compiling`, when given, is called before a load that does not come from a current compiled
// form (and so takes seconds, not a blink).
// Fails with "loading signatures from {}" over "reading database directory {}", "no .cvd
// database files found in {}. ..." or the loader's error.
Result<SignatureSetHandle> load_cvd_directory(const std::filesystem::path& dir,
                                              const std::filesystem::path& compiled = {},
                                              const std::function<void()>& compiling = {});

}  // namespace halvorne
