// Reading and changing a record database the way another tool would, on its own connection.
#pragma once

#include <filesystem>
#include <string>

namespace halvorne::testing {

// The rows of `query`: columns joined by "|", one line per row.
std::string sql_rows(const std::filesystem::path& db, const std::string& query);

// Runs `statements`; false (with the message on standard error) when they fail.
bool sql_exec(const std::filesystem::path& db, const std::string& statements);

}  // namespace halvorne::testing
