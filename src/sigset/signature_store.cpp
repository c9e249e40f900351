// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "sigset/signature_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "engine/targets.hpp"
#include "sigset/compiled_set.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// Picks the .cvd files out of a directory by name and turns them into one shared, read-only
// signature set. The presence check, the header summary and the loader all go through
// list_database_files, so they agree on which files count and in what order. The loader uses the
// compiled form when it is given a path for one, and otherwise parses and compiles the databases
// in memory.
bool is_database_file_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    // Setting bit 0x20 folds an ASCII capital to lower case: 'C' is 0x43 and becomes 0x63, which
    // is 'c'.
    return ext.size() == 3 && (ext[0] | 0x20) == 'c' && (ext[1] | 0x20) == 'v' &&
           (ext[2] | 0x20) == 'd';
}

Result<std::vector<fs::path>> list_database_files(const fs::path& dir) {
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The error code ends the loop and is tested again below, so a listing that breaks off halfway
    // fails instead of passing for a complete one.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_database_file_name(it->path().filename().native())) paths.push_back(it->path());
    if (ec) return unexpected(os_error(ec));
    // Directory iteration has no defined order; sorting makes the load order repeatable.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return path_components(a.native()) < path_components(b.native());
    });
    return paths;
}

bool has_database_files(const fs::path& dir) {
    const auto files = list_database_files(dir);
    return files && !files->empty();
}

std::vector<CvdInfo> describe_databases(const fs::path& dir) {
    std::vector<CvdInfo> out;
    if (auto paths = list_database_files(dir)) {
        for (const fs::path& p : *paths)
            if (auto info = read_cvd_info(p)) out.push_back(std::move(*info));
    }
    return out;
}

Result<SignatureSetHandle> load_cvd_directory(const fs::path& dir, const fs::path& compiled,
                                              const std::function<void()>& compiling) {
    const std::string shown = display_path(dir);
    // The lambda gathers the early returns, so that each failure gets the same outer context at
    // the end.
    auto loaded = [&]() -> Result<SignatureSetHandle> {
        auto paths = list_database_files(dir);
        if (!paths) return unexpected(wrap("reading database directory " + shown, paths.error()));
        if (paths->empty()) {
            return unexpected(Error{
                fmt::format("no .cvd database files found in {}. Run `halvorne update-db` first.",
                            shown),
                {}});
        }
        if (!compiled.empty()) {
            auto set = load_with_compiled_form(*paths, compiled, compiling);
            if (!set) return unexpected(set.error());
            return std::make_shared<const SignatureSet>(std::move(*set));
        }
        // Without a compiled path the set is built from the databases every time, so the callback
        // needs no further condition here.
        if (compiling) compiling();
        auto tables = load_databases(*paths);
        if (!tables) return unexpected(tables.error());
        return std::make_shared<const SignatureSet>(compile_signature_set(std::move(*tables)));
    }();
    return with_context(std::move(loaded), "loading signatures from " + shown);
}

}  // namespace halvorne
