// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A vault over a record store in a temporary data directory, for the vault's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "storage/vault.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace halvorne::testing {

struct Vault {
    TempDir tmp;
    DataDir dir = data_dir_at(tmp / "data");
    Store store = [this] {
        std::filesystem::create_directories(dir.quarantine);
        return std::move(*open_store(dir));
    }();

    // A pattern detection of `p` (SHA-256 text as given, empty by default).
    Detection detection(const std::filesystem::path& p, std::string name = "Win.Test.Sig-1",
                        std::string sha = "") {
        return Detection{.path = p,
                         .virus_name = std::move(name),
                         .kind = DetectionKind::Pattern,
                         .severity = Severity::Malicious,
                         .sha256 = std::move(sha)};
    }
    mode_t mode_of(const std::filesystem::path& p) {
        struct stat st {};
        lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string sql(const std::string& q) { return sql_rows(dir.database, q); }
};

}  // namespace halvorne::testing
