// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "support/sql.hpp"

#include <sqlite3.h>

#include <cstdio>

namespace halvorne::testing {

// Queries, changes or locks a database file from outside the program under test. sql_rows and
// sql_exec open and close a connection within each call, while SqlLock keeps its own open, with a
// transaction on it, from constructor to destructor.
std::string sql_rows(const std::filesystem::path& db, const std::string& query) {
    sqlite3* c = nullptr;
    std::string out;
    if (sqlite3_open(db.c_str(), &c) == SQLITE_OK) {
        // Called once a row: the values "a" and NULL add "a|NULL" and a newline. A C callback
        // cannot capture, so `out` travels through the void pointer.
        sqlite3_exec(
            c, query.c_str(),
            [](void* o, int n, char** values, char**) {
                auto* s = static_cast<std::string*>(o);
                for (int i = 0; i < n; ++i)
                    *s += std::string(values[i] ? values[i] : "NULL") + (i + 1 < n ? "|" : "\n");
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close(c);
    return out;
}

bool sql_exec(const std::filesystem::path& db, const std::string& statements) {
    sqlite3* c = nullptr;
    char* err = nullptr;
    const bool ok = sqlite3_open(db.c_str(), &c) == SQLITE_OK &&
                    sqlite3_exec(c, statements.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    // err is filled by sqlite3_exec; when the open fails it is still null and the connection has
    // the message.
    if (!ok) std::fprintf(stderr, "sql: %s\n", err ? err : sqlite3_errmsg(c));
    sqlite3_free(err);
    sqlite3_close(c);
    return ok;
}

// BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
// write.
SqlLock::SqlLock(const std::filesystem::path& db) {
    if (sqlite3_open(db.c_str(), &c_) != SQLITE_OK ||
        sqlite3_exec(c_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "sql: %s\n", sqlite3_errmsg(c_));
}

SqlLock::~SqlLock() {
    // Nothing was written, so the rollback just ends the transaction and lets go of the lock.
    sqlite3_exec(c_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(c_);
}

}  // namespace halvorne::testing
