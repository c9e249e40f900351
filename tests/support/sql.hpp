// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Reading and changing a record database the way another tool would, on its own connection.
#pragma once

#include <filesystem>
#include <string>

struct sqlite3;

namespace halvorne::testing {

// The rows of `query`: columns joined by "|", one line per row.
std::string sql_rows(const std::filesystem::path& db, const std::string& query);

// Runs `statements`; false (with the message on standard error) when they fail.
bool sql_exec(const std::filesystem::path& db, const std::string& statements);

// Holds the database's write lock (BEGIN IMMEDIATE on a connection of its own) for as long as
// it lives, as another writer would.
class SqlLock {
  public:
    explicit SqlLock(const std::filesystem::path& db);
    ~SqlLock();
    SqlLock(const SqlLock&) = delete;
    SqlLock& operator=(const SqlLock&) = delete;

  private:
    ::sqlite3* c_ = nullptr;
};

}  // namespace halvorne::testing
