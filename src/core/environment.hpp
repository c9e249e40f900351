// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What the program reads from its process surroundings: environment variables and the
// password database. Passed as a value so tests can hand in a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorne {

struct Environment {
    std::function<std::optional<std::string>(const char* name)> variable;
    std::function<std::optional<std::string>()> password_home;  // the real user's home field
};

// The process's real environment and password database.
Environment process_environment();

// The user's home: HOME when set and not empty, else the password database's non-empty entry.
std::optional<std::string> home_directory(const Environment& env);

// A path as a shell expands a leading "~": "~" and "~/..." name the user's home. Anything else
// ("~user", "a/~", no home known) is returned as it is.
std::string expand_home(std::string_view path, const Environment& env);

}  // namespace halvorne
