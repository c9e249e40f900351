// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <sstream>

#include "core/data_dir.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/exclusions.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// Reads and writes the user's TOML settings and applies the archive part to a scan's limits.
// Reading bounds the file's size, parses the text and hands each known section to a reader that
// checks types and ranges; wrong values fail with their line and column, while unknown keys become
// warnings. The limit tables serve both directions, since read_limits checks against them and
// limits_table writes from them, so a key added there is read and saved alike. Writing fills a
// temporary file first and then renames it over the old one.
constexpr uint64_t kConfigLimit = uint64_t{1} << 20;

std::string where(const toml::source_region& r) {
    return fmt::format("line {}, column {}", r.begin.line, r.begin.column);
}

// The list of texts at `key` of `table` into `out`; fails naming the place of a wrong value.
Status read_patterns(const toml::table& table, std::string_view key, std::string_view shown,
                     std::vector<std::string>& out) {
    const toml::node* node = table.get(key);
    // An absent key is no error and leaves `out` as it was.
    if (!node) return {};
    const toml::array* list = node->as_array();
    if (!list)
        return unexpected(
            Error{fmt::format("{}: {} must be a list of texts", where(node->source()), shown), {}});
    for (const toml::node& item : *list) {
        const auto text = item.value<std::string>();
        if (!text)
            return unexpected(Error{
                fmt::format("{}: {} must be a list of texts", where(item.source()), shown), {}});
        // Patterns are checked while their place in the file is still known, so the message can
        // point at the bad one.
        if (const std::string problem = pattern_problem(*text); !problem.empty())
            return unexpected(Error{fmt::format("{}: exclusion pattern \"{}\": {}",
                                                where(item.source()), printable(*text), problem),
                                    {}});
        out.push_back(*text);
    }
    return {};
}

// A whole-number setting of a section, with its range.
template <class Section>
struct Limit {
    const char* key;
    // A pointer to member lets one generic reader and one generic writer reach whichever field of
    // the section the row names.
    std::optional<uint64_t> Section::*field;
    // Both ends are allowed values. They must fit in int64_t, because TOML integers are signed and
    // the values pass through that type when read and written.
    uint64_t low, high;
};
// The ranges are repeated beside the fields in the header, so the two change together. The upper
// ends also keep apply_archive_settings within its types: a depth of 64 fits in 32 bits, and
// 1048576 MiB is 2^40 bytes.
constexpr Limit<ArchiveSettings> kArchiveLimits[] = {
    {"max_depth", &ArchiveSettings::max_depth, 1, 64},
    {"max_extracted_mib", &ArchiveSettings::max_extracted_mib, 1, 1048576},
    {"max_members", &ArchiveSettings::max_members, 1, 100000000},
    {"max_ratio", &ArchiveSettings::max_ratio, 2, 1000000},
};
constexpr Limit<ServeSettings> kServeLimits[] = {
    {"stream_max_mib", &ServeSettings::stream_max_mib, 1, 4096},
    {"max_connections", &ServeSettings::max_connections, 1, 100000},
    {"read_timeout_secs", &ServeSettings::read_timeout_secs, 1, 86400},
};

// Reads the table `node` of the section `name` into `out`, whose keys are `limits`.
template <class Section, size_t N>
Status read_limits(const toml::node& node, std::string_view name, const Limit<Section> (&limits)[N],
                   Section& out, std::vector<std::string>& warnings) {
    const toml::table* table = node.as_table();
    if (!table)
        return unexpected(
            Error{fmt::format("{}: {} must be a table", where(node.source()), name), {}});
    for (const auto& [key, value] : *table) {
        const Limit<Section>* limit = nullptr;
        for (const Limit<Section>& l : limits)
            if (key.str() == l.key) limit = &l;
        // An unknown key costs only a warning, and the rest of the section is still read.
        if (!limit) {
            warnings.push_back(
                fmt::format("unknown key \"{}.{}\" ignored", name, printable(key.str())));
            continue;
        }
        // This conversion is lenient and would accept 8.0 as 8, so is_integer() below is what
        // insists on a real integer.
        const auto number = value.template value<int64_t>();
        // The lower bound is compared as a signed number, so -1 is refused before the cast to
        // unsigned. For max_depth, 0 and 65 fail while 1 and 64 pass.
        if (!value.is_integer() || !number || *number < static_cast<int64_t>(limit->low) ||
            static_cast<uint64_t>(*number) > limit->high)
            return unexpected(
                Error{fmt::format("{}: {}.{} must be a whole number from {} "
                                  "to {}",
                                  where(value.source()), name, limit->key, limit->low, limit->high),
                      {}});
        out.*(limit->field) = static_cast<uint64_t>(*number);
    }
    return {};
}

// The set values of `limits` in `section`, as a table.
template <class Section, size_t N>
toml::table limits_table(const Limit<Section> (&limits)[N], const Section& section) {
    // Settings that are not set are left out, so a section with none gives an empty table, which
    // write_config then omits from the file.
    toml::table out;
    for (const Limit<Section>& l : limits)
        if (const auto& v = section.*(l.field)) out.insert(l.key, static_cast<int64_t>(*v));
    return out;
}

// Sections that are missing keep their empty defaults. The first wrong value ends the parse with
// an error, so the caller does not get a half-filled configuration.
Result<UserConfig> parse(std::string_view text, std::vector<std::string>& warnings) {
    toml::table root;
    // The library reports bad syntax by throwing; it is turned into a Result here, like the other
    // failures.
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return unexpected(
            Error{fmt::format("{}: {}", where(e.source()), printable(e.description())), {}});
    }
    UserConfig config;
    for (const auto& [key, node] : root) {
        if (key.str() == "archives") {
            if (auto r = read_limits(node, "archives", kArchiveLimits, config.archives, warnings);
                !r)
                return unexpected(r.error());
            continue;
        }
        if (key.str() == "serve") {
            if (auto r = read_limits(node, "serve", kServeLimits, config.serve, warnings); !r)
                return unexpected(r.error());
            continue;
        }
        if (key.str() != "exclusions") {
            warnings.push_back(fmt::format("unknown key \"{}\" ignored", printable(key.str())));
            continue;
        }
        const toml::table* exclusions = node.as_table();
        if (!exclusions)
            return unexpected(
                Error{fmt::format("{}: exclusions must be a table", where(node.source())), {}});
        // This pass only looks for unknown names. The values of the two known keys are read and
        // checked after it.
        for (const auto& [inner, value] : *exclusions) {
            if (inner.str() != "files" && inner.str() != "folders")
                warnings.push_back(
                    fmt::format("unknown key \"exclusions.{}\" ignored", printable(inner.str())));
        }
        if (auto r = read_patterns(*exclusions, "files", "exclusions.files", config.exclude_files);
            !r)
            return unexpected(r.error());
        if (auto r =
                read_patterns(*exclusions, "folders", "exclusions.folders", config.exclude_folders);
            !r)
            return unexpected(r.error());
    }
    return config;
}

}  // namespace

// Checks no ranges itself; it relies on values within those of kArchiveLimits, as read_limits
// ensures.
void apply_archive_settings(const ArchiveSettings& s, ArchiveLimits& limits) {
    if (s.max_depth) limits.max_depth = static_cast<uint32_t>(*s.max_depth);
    // The shift turns MiB into bytes: 2048 becomes 2147483648.
    if (s.max_extracted_mib) limits.max_total_bytes = *s.max_extracted_mib << 20;
    if (s.max_members) limits.max_members = *s.max_members;
    if (s.max_ratio) limits.max_ratio = *s.max_ratio;
}

fs::path config_path(const Environment& env) {
    if (const auto xdg = env.variable("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/'))
        return fs::path(*xdg) / "halvorne/config.toml";
    const auto home = home_directory(env);
    // read_config takes this empty path as an empty configuration, so a missing home does not stop
    // a scan.
    if (!home) return {};
    return fs::path(*home) / ".config/halvorne/config.toml";
}

Result<UserConfig> read_config(const fs::path& path, std::vector<std::string>& warnings) {
    const std::string shown = "reading configuration " + printable_path(path);
    if (path.empty()) return UserConfig{};
    auto opened = open_regular_file(path, true);
    if (!opened) {
        // Only a missing file counts as an empty configuration. A file that exists but cannot be
        // opened is an error, as otherwise the user's exclusions would silently not apply.
        if (opened.error().missing()) return UserConfig{};
        return unexpected(wrap(shown, opened.error().error()));
    }
    if (static_cast<uint64_t>(opened->status.st_size) > kConfigLimit)
        return unexpected(wrap(shown, Error{"larger than 1 MiB", {}}));
    // Asking for 1048577 bytes, one over the limit, reveals a file that grew after the size check
    // above.
    auto bytes = read_up_to(opened->fd.get(), kConfigLimit + 1);
    if (!bytes) return unexpected(wrap(shown, bytes.error()));
    if (bytes->size() > kConfigLimit)
        return unexpected(wrap(shown, Error{"larger than 1 MiB", {}}));
    // This view borrows from `bytes`, which must outlive the parse.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Warnings are gathered apart, so a failed parse adds none to the caller's list, and each one
    // can be given the file's path.
    std::vector<std::string> found;
    auto config = parse(text, found);
    if (!config) return unexpected(wrap(shown, config.error()));
    for (const std::string& w : found)
        warnings.push_back("configuration " + printable_path(path) + ": " + w);
    return config;
}

Status write_config(const fs::path& path, const UserConfig& config) {
    const std::string shown = "writing configuration " + printable_path(path);
    if (auto made = create_directory_tree(path.parent_path()); !made)
        return unexpected(wrap(shown, made.error()));
    toml::array files, folders;
    for (const std::string& p : config.exclude_files)
        files.push_back(p);
    for (const std::string& p : config.exclude_folders)
        folders.push_back(p);
    // The exclusions section is written even when both lists are empty, unlike the two limit
    // sections below.
    toml::table root{{"exclusions", toml::table{{"files", files}, {"folders", folders}}}};
    if (toml::table archives = limits_table(kArchiveLimits, config.archives); !archives.empty())
        root.insert("archives", std::move(archives));
    if (toml::table serve = limits_table(kServeLimits, config.serve); !serve.empty())
        root.insert("serve", std::move(serve));
    std::ostringstream text;
    text << "# Halvorne's settings. Patterns: \"*\" any run of characters, \"?\" one, \"[...]\" "
            "a set;\n# each is matched against the full path and the base name.\n\n"
         << root << "\n";
    const std::string data = text.str();

    // The temporary file sits in the same folder as the target, because rename cannot cross file
    // systems. The process id in its name keeps two processes from sharing it.
    fs::path temporary = path;
    temporary += fmt::format(".tmp-{}", getpid());
    // O_EXCL makes the open fail when the name already exists, even as a symbolic link, so nothing
    // already there is overwritten.
    const UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return unexpected(os_error(shown, errno));
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from what was accepted; an
    // interrupted call is simply repeated.
    while (done < data.size()) {
        const ssize_t w = ::write(fd.get(), data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            // unlink may change errno, so the cause of the failure is kept first.
            const int err = errno;
            ::unlink(temporary.c_str());
            return unexpected(os_error(shown, err));
        }
        done += static_cast<size_t>(w);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk. If the flush fails, the rename is not tried and
    // the old file stays.
    if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return unexpected(os_error(shown, err));
    }
    return {};
}

}  // namespace halvorne
