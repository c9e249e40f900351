// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/data_dir.hpp"

#include "core/text.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// The values are matched to DataDir's fields by position, so the order here must follow its
// declaration.
DataDir data_dir_at(const fs::path& root) {
    return DataDir{root, root / "halvorne.sqlite3", root / "quarantine", root / "signatures",
                   root / "vault.key"};
}

fs::path choose_data_root(const Environment& env) {
    // Taken as it is, with no "halvorne" added, unlike the XDG and home paths below.
    if (auto chosen = env.variable("HALVORNE_HOME")) return fs::path(*chosen);
    const std::optional<std::string> home = home_directory(env);
    if (!home) return fs::path("/var/lib/halvorne");
    const auto xdg = env.variable("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is passed over: "/data" gives "/data/halvorne", while
    // "data" gives ".local/share/halvorne" under the home folder.
    const fs::path base =
        xdg && xdg->starts_with('/') ? fs::path(*xdg) : fs::path(*home) / ".local/share";
    return base / "halvorne";
}

Status create_directory_tree(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An existing directory sets no error, so the code is tested rather than the returned bool.
    if (ec) {
        return unexpected(wrap("creating directory " + display_path(dir), os_error(ec)));
    }
    return {};
}

Result<DataDir> resolve_data_dir(const Environment& env) {
    DataDir dir = data_dir_at(choose_data_root(env));
    // Only the directories; the database and the vault key are files and are not created here.
    for (const fs::path* p : {&dir.root, &dir.quarantine, &dir.signatures}) {
        if (auto made = create_directory_tree(*p); !made)
            return unexpected(wrap("resolving the Halvorne data directory", made.error()));
    }
    return dir;
}

Result<DataDir> resolve_data_dir() {
    return resolve_data_dir(process_environment());
}

}  // namespace halvorne
