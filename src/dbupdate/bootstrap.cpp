// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "dbupdate/bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "dbupdate/mirror.hpp"
#include "sigset/signature_store.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// Fills the signature directory and loads the signature set from it. load_signature_set tries the
// system directory first, then the caller's download, and looks at the directory again after each,
// since the import reports its failures only to the log. Both importers go through copy_with_mode,
// but a failed copy ends import_databases with an error, while import_system_signatures logs a
// warning and returns. Files copied before the failure stay in place either way.
constexpr std::string_view kTarget = "halvorne";

// Copies `from` to `to` with its permission bits, through a private name beside `to` renamed
// over it: a disk that fills up half-way leaves the file that was there.
Status copy_with_mode(const fs::path& from, const fs::path& to) {
    static std::atomic<uint64_t> counter{0};
    // The process id keeps two processes apart and the counter two calls in one process: the first
    // copy of main.cvd in process 812 goes through ".main.cvd.812-0.partial". Sharing the parent
    // directory of `to` keeps the rename within one directory.
    const fs::path partial =
        to.parent_path() /
        fmt::format(".{}.{}-{}.partial", to.filename().native(), getpid(), counter.fetch_add(1));
    std::error_code ec;
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
    // The mode is set before the rename, so the file never shows under its final name with other
    // permissions. Each step runs only while `ec` is clear, so the first failure is the one
    // reported.
    if (!ec) fs::permissions(partial, fs::status(from).permissions(), ec);
    if (!ec) fs::rename(partial, to, ec);
    if (ec) {
        // A separate code, because remove would overwrite the `ec` that the message below still
        // needs.
        std::error_code ignored;
        fs::remove(partial, ignored);
        return unexpected(wrap(
            fmt::format("copying {} to {}", display_path(from), display_path(to)), os_error(ec)));
    }
    return {};
}

}  // namespace

Result<size_t> import_databases(const fs::path& from, const fs::path& signature_dir) {
    auto files = list_database_files(from);
    if (!files) return unexpected(wrap("reading " + display_path(from), files.error()));
    if (files->empty())
        return unexpected(Error{"no signature databases in " + display_path(from), {}});
    std::error_code ec;
    fs::create_directories(signature_dir, ec);
    if (ec)
        return unexpected(
            wrap("creating signature directory " + display_path(signature_dir), os_error(ec)));
    for (const fs::path& f : *files)
        if (auto r = copy_with_mode(f, signature_dir / f.filename()); !r)
            return unexpected(r.error());
    log::info(kTarget, "imported {} database files from {}", files->size(), display_path(from));
    return files->size();
}

void import_system_signatures(const fs::path& system_dir, const fs::path& signature_dir) {
    struct stat st {};
    // Returns before the signature directory is created or anything is logged.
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
        // A missing file is skipped, not an error: with two of the names present, `copied` ends at
        // 2.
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

Result<SignatureSetHandle> load_signature_set(const fs::path& signature_dir,
                                              const BootstrapDownload& download,
                                              const fs::path& system_dir,
                                              const std::function<void()>& compiling) {
    if (!has_database_files(signature_dir)) import_system_signatures(system_dir, signature_dir);
    if (!has_database_files(signature_dir)) {
        log::info(kTarget, "no signature database found, downloading");
        if (auto r = download(); !r) return unexpected(r.error());
    }
    // The fall-back is reached when the download reports success but left no database file, as
    // update_databases can: it records each file's failure in its outcomes and still returns a
    // value.
    const fs::path& load_dir = has_database_files(signature_dir) ? signature_dir : system_dir;
    log::info(kTarget, "loading signature database from {}", display_path(load_dir));
    auto set = load_cvd_directory(load_dir, signature_dir / kCompiledFileName, compiling);
    if (set)
        log::info(kTarget, "loaded {} signatures ({:.2f}s)", (*set)->counts.total,
                  (*set)->load_seconds);
    return set;
}

}  // namespace halvorne
