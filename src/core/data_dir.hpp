// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The data directory: where the record database, signatures, vault and key live.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/environment.hpp"
#include "core/error.hpp"

namespace halvorne {

struct DataDir {
    std::filesystem::path root;
    std::filesystem::path database;    // root/halvorne.sqlite3
    std::filesystem::path quarantine;  // root/quarantine
    std::filesystem::path signatures;  // root/signatures
    std::filesystem::path vault_key;   // root/vault.key
};

// The paths under `root`, nothing created.
DataDir data_dir_at(const std::filesystem::path& root);

// Chooses the root from the environment (HALVORNE_HOME; HOME or the password database with
// XDG_DATA_HOME; else /var/lib/halvorne) without touching the disk.
std::filesystem::path choose_data_root(const Environment& env);

// Chooses the root and creates root, quarantine and signatures (with missing parents).
// Fails with "resolving the Halvorne data directory" over "creating directory {}" and the
// OS error; directories created before the failing one stay.
Result<DataDir> resolve_data_dir(const Environment& env);
Result<DataDir> resolve_data_dir();

// Creates `dir` and its missing parents with mode 0777 less the umask; an existing directory
// is fine, an empty path is the working directory. Fails with "creating directory {}".
Status create_directory_tree(const std::filesystem::path& dir);

}  // namespace halvorne
