#include "dbupdate/bootstrap.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "dbupdate/mirror.hpp"
#include "engine/compiled_set.hpp"
#include "engine/matchers.hpp"
#include "engine/targets.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "halvorne";

// The text after the last "." of a file name; none for a name whose only "." leads it.
std::optional<std::string_view> extension_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool iequals_cvd(std::string_view ext) {
    return ext.size() == 3 && (ext[0] | 0x20) == 'c' && (ext[1] | 0x20) == 'v' &&
           (ext[2] | 0x20) == 'd';
}

Status copy_with_mode(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, fs::status(from).permissions(), ec);
    if (ec)
        return unexpected(wrap(
            fmt::format("copying {} to {}", display_path(from), display_path(to)), os_error(ec)));
    return {};
}

}  // namespace

bool has_cvd_files(const fs::path& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        const auto ext = extension_of(e->d_name);
        if (ext && *ext == "cvd") {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

void import_system_signatures(const fs::path& system_dir, const fs::path& signature_dir) {
    struct stat st {};
    if (stat(system_dir.c_str(), &st) != 0) return;
    log::info(kTarget, "importing signatures from {}", display_path(system_dir));
    std::error_code ec;
    fs::create_directories(signature_dir, ec);
    if (ec) {
        log::warn(kTarget, "could not import system databases: creating directory {}",
                  display_path(signature_dir));
        return;
    }
    size_t copied = 0;
    for (std::string_view name : kDatabaseFiles) {
        const fs::path from = system_dir / std::string(name);
        if (stat(from.c_str(), &st) != 0) continue;
        if (auto r = copy_with_mode(from, signature_dir / std::string(name)); !r) {
            log::warn(kTarget, "could not import system databases: {}", r.error().message);
            return;
        }
        ++copied;
    }
    if (copied > 0) {
        log::info(kTarget, "imported {} database files", copied);
    } else {
        log::info(kTarget, "no system databases to import");
    }
}

Result<SignatureSetHandle> load_cvd_directory(const fs::path& dir, const fs::path& compiled) {
    const std::string shown = display_path(dir);
    auto loaded = [&]() -> Result<SignatureSetHandle> {
        DIR* d = opendir(dir.c_str());
        if (!d) return unexpected(os_error("reading database directory " + shown, errno));
        std::vector<fs::path> paths;
        while (true) {
            errno = 0;
            const dirent* e = readdir(d);
            if (!e) {
                const int err = errno;
                closedir(d);
                if (err != 0) return unexpected(os_error(err));
                break;
            }
            const auto ext = extension_of(e->d_name);
            if (ext && iequals_cvd(*ext)) paths.push_back(dir / e->d_name);
        }
        if (paths.empty()) {
            return unexpected(Error{
                fmt::format("no .cvd database files found in {}. Run `halvorne update-db` first.",
                            shown),
                {}});
        }
        std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
            return path_components(a.native()) < path_components(b.native());
        });
        auto set = compiled.empty() ? load_databases(paths, build_pattern_matchers)
                                    : load_with_compiled_form(paths, compiled);
        if (!set) return unexpected(set.error());
        return std::make_shared<const SignatureSet>(std::move(*set));
    }();
    return with_context(std::move(loaded), "loading signatures from " + shown);
}

Result<SignatureSetHandle> load_signature_set(const fs::path& signature_dir,
                                              const BootstrapDownload& download,
                                              const fs::path& system_dir) {
    if (!has_cvd_files(signature_dir)) import_system_signatures(system_dir, signature_dir);
    if (!has_cvd_files(signature_dir)) {
        log::info(kTarget, "no signature database found, downloading");
        if (auto r = download(); !r) return unexpected(r.error());
    }
    const fs::path& load_dir = has_cvd_files(signature_dir) ? signature_dir : system_dir;
    log::info(kTarget, "loading signature database from {}", display_path(load_dir));
    auto set = load_cvd_directory(load_dir, signature_dir / kCompiledFileName);
    if (set)
        log::info(kTarget, "loaded {} signatures ({:.2f}s)", (*set)->counts.total,
                  (*set)->load_seconds);
    return set;
}

std::jthread background_update(const fs::path& signature_dir) {
    return std::jthread([signature_dir](std::stop_token stop) {
        auto outcomes = update_databases(signature_dir, mirror_bases(), stop);
        if (!outcomes) {
            log::warn(kTarget, "signature update failed: {}", outcomes.error().message);
            return;
        }
        for (const UpdateOutcome& o : *outcomes) {
            if (o.ok) {
                log::info(kTarget, "updated {}", o.name);
            } else {
                log::warn(kTarget, "failed to update {}", o.name);
            }
        }
    });
}

}  // namespace halvorne
