/*
 * Chooses the data directory and makes sure its folders exist. choose_data_root picks the root,
 * data_dir_at derives the other paths from it, and resolve_data_dir creates the folders and
 * returns the set. The environment and the password database are reached only through the two
 * functions in DataDirEnvironment, so a caller can supply other sources.
 */
#include "main/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/text.hpp"

namespace halvorne {

namespace fs = std::filesystem;

DataDirEnvironment process_environment() {
    DataDirEnvironment env;
    env.variable = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    env.password_home = []() -> std::optional<std::string> {
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it knows no limit. ERANGE below means the buffer was too small,
        // and it is doubled until the entry fits.
        std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
        struct passwd pw{};
        struct passwd* found = nullptr;
        while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
            buf.resize(buf.size() * 2);
        if (!found || !found->pw_dir) return std::nullopt;
        // pw_dir points into buf, so the text is copied before buf goes away.
        return std::string(found->pw_dir);
    };
    return env;
}

DataDir data_dir_at(const fs::path& root) {
    return DataDir{root, root / "halvorne.sqlite3", root / "quarantine", root / "signatures",
                   root / "vault.key"};
}

fs::path choose_data_root(const DataDirEnvironment& env) {
    if (auto home = env.variable("HALVORNE_HOME")) return fs::path(*home);
    std::optional<std::string> home = env.variable("HOME");
    if (!home || home->empty()) home = env.password_home();
    if (!home || home->empty()) return fs::path("/var/lib/halvorne");
    const auto xdg = env.variable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored: with HOME=/home/me and XDG_DATA_HOME=data the root is
    // /home/me/.local/share/halvorne.
    const fs::path base = xdg && xdg->starts_with('/') ? fs::path(*xdg)
                                                        : fs::path(*home) / ".local/share";
    return base / "halvorne";
}

Status create_directory_tree(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(wrap("creating directory " + display_path(dir), os_error(ec)));
    }
    return {};
}

Result<DataDir> resolve_data_dir(const DataDirEnvironment& env) {
    DataDir dir = data_dir_at(choose_data_root(env));
    // The database and the key are files and are not created here.
    for (const fs::path* p : {&dir.root, &dir.quarantine, &dir.signatures}) {
        if (auto made = create_directory_tree(*p); !made)
            return std::unexpected(wrap("resolving the Halvorne data directory", made.error()));
    }
    return dir;
}

Result<DataDir> resolve_data_dir() { return resolve_data_dir(process_environment()); }

}  // namespace halvorne
