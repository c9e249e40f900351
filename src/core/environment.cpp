// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace halvorne {

// Supplies the sources of a home directory and resolves paths that start with a tilde. The lookups
// run when the callables are called, not when the Environment is built. expand_home asks
// home_directory, which tries HOME and turns to the password database only when that is unset or
// empty.
Environment process_environment() {
    Environment env;
    env.variable = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    env.password_home = []() -> std::optional<std::string> {
        const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats; other
        // failures leave found null.
        while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
            buf.resize(buf.size() * 2);
        if (!found || !found->pw_dir) return std::nullopt;
        // pw_dir points into buf, so it must be copied out before buf goes.
        return std::string(found->pw_dir);
    };
    return env;
}

std::optional<std::string> home_directory(const Environment& env) {
    std::optional<std::string> home = env.variable("HOME");
    if (!home || home->empty()) home = env.password_home();
    if (!home || home->empty()) return std::nullopt;
    return home;
}

std::string expand_home(std::string_view path, const Environment& env) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const auto home = home_directory(env);
    if (!home) return std::string(path);
    std::string out = *home;
    if (path.size() >= 2) {
        // With home "/", "~/x" becomes "/x", not "//x".
        if (!out.ends_with('/')) out += '/';
        out += path.substr(2);
    }
    return out;
}

}  // namespace halvorne
