// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "dbupdate/mirror.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "db/cvd.hpp"
#include "db/gzip.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "halvorne::dbupdate";
constexpr const char* kNoNetwork = "no network connection";

// One curl run; the body on success.
Result<std::string> download(const std::string& url, std::stop_token stop) {
    auto run =
        run_process({"curl", "--silent", "--show-error", "--fail", "--location", "--max-time",
                     "300", "--retry", "2", "--user-agent", kUserAgent, "--output", "-", url},
                    std::nullopt, stop);
    if (!run)
        return unexpected(wrap("running curl to download the signature database", run.error()));
    if (!run->success()) {
        Error failed{fmt::format("download failed with status {}: {}", describe_status(*run),
                                 trim_unicode(lossy_utf8(run->err))),
                     {}};
        // The failures a user can act on, in plain words, with curl's own below them.
        const int code = run->exit_code.value_or(-1);
        if (code == 5 || code == 6) return unexpected(wrap(kNoNetwork, std::move(failed)));
        if (code == 7 || code == 28)
            return unexpected(wrap("the download server did not answer", std::move(failed)));
        return unexpected(std::move(failed));
    }
    return std::move(run->out);
}

// Writes the download to a fresh private name beside its place and renames it there, under
// the signature directory's lock: a link planted at a temporary name is never written
// through, and two updates at once never write into each other's file.
Status install(const fs::path& dir, std::string_view name, std::string_view bytes) {
    static std::atomic<uint64_t> counter{0};
    const fs::path partial =
        dir / fmt::format(".{}.{}-{}.partial", name, getpid(), counter.fetch_add(1));
    const fs::path final_path = dir / std::string(name);
    const fs::path lock_path = dir / ".update.lock";
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock) return unexpected(os_error("locking " + display_path(lock_path), errno));
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return unexpected(os_error("locking " + display_path(lock_path), errno));
    UniqueFd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return unexpected(os_error("writing " + display_path(partial), errno));
    size_t done = 0;
    int err = 0;
    while (done < bytes.size() && err == 0) {
        const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd.get()) != 0) err = errno;
    if (fd.close() != 0 && err == 0) err = errno;
    if (err != 0) {
        unlink(partial.c_str());
        return unexpected(os_error("writing " + display_path(partial), err));
    }
    if (rename(partial.c_str(), final_path.c_str()) != 0) {
        const int e = errno;
        unlink(partial.c_str());
        return unexpected(os_error("installing " + display_path(final_path), e));
    }
    return {};
}

Result<uint64_t> update_one(const fs::path& dir, std::string_view name,
                            const std::vector<std::string>& mirrors, std::stop_token stop) {
    std::optional<Error> last;
    for (const std::string& base : mirrors) {
        if (stop.stop_requested()) return unexpected(Error{"the update was stopped", {}});
        const std::string url = fmt::format("{}/{}", base, name);
        auto body = download(url, stop);
        // A download ended by the stop request is not the mirror's fault, nor a valid file.
        if (stop.stop_requested()) return unexpected(Error{"the update was stopped", {}});
        if (!body) {
            log::debug(kTarget, "mirror {} failed: {}", url, body.error().message);
            last = body.error();
            continue;
        }
        if (auto valid = validate_download(*body); !valid)
            return unexpected(
                wrap(fmt::format("validating downloaded {} from {}", name, url), valid.error()));
        if (auto installed = install(dir, name, *body); !installed)
            return unexpected(installed.error());
        return body->size();
    }
    return unexpected(last.value_or(Error{"no mirror to download from", {}}));
}

}  // namespace

std::vector<std::string> mirror_bases() {
    std::vector<std::string> out;
    if (const char* list = std::getenv(kMirrorsVariable)) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view item = trim_ascii(rest.substr(0, comma));
            if (!item.empty()) out.emplace_back(item);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    if (out.empty()) out.assign(kMirrorBases.begin(), kMirrorBases.end());
    return out;
}

Status validate_download(std::string_view bytes) {
    if (bytes.size() < kCvdHeaderSize)
        return unexpected(Error{"database is too small to be valid", {}});
    if (!bytes.starts_with(kCvdTag))
        return unexpected(Error{"database does not carry the ClamAV-VDB header", {}});
    std::string head;
    uint64_t total = 0;
    auto inflated = gunzip(bytes.substr(kCvdHeaderSize), [&](std::string_view piece) {
        total += piece.size();
        if (head.size() < 512) head.append(piece.substr(0, 512 - head.size()));
    });
    if (!inflated) return unexpected(wrap("decompressing the database payload", inflated.error()));
    if (total < 512) return unexpected(Error{"decompressed payload is too small", {}});
    if (head.compare(257, 5, "ustar") != 0)
        return unexpected(Error{"decompressed payload is not a tar archive", {}});
    return {};
}

Result<std::vector<UpdateOutcome>> update_databases(const fs::path& dir,
                                                    const std::vector<std::string>& mirrors,
                                                    std::stop_token stop,
                                                    const UpdateProgress& progress) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return unexpected(wrap("creating signature directory " + display_path(dir), os_error(ec)));
    std::vector<UpdateOutcome> out;
    std::optional<Error> offline;
    for (size_t i = 0; i < kDatabaseFiles.size(); ++i) {
        const std::string_view name = kDatabaseFiles[i];
        if (progress) progress(name, i, kDatabaseFiles.size());
        // Without a network every other file fails the same way: said once, not waited for
        // again on every mirror.
        auto size =
            offline ? Result<uint64_t>(unexpected(*offline)) : update_one(dir, name, mirrors, stop);
        if (!size && size.error().message == kNoNetwork) offline = size.error();
        if (size) {
            log::info(kTarget, "updated {} ({} bytes)", name, *size);
            out.push_back({std::string(name), std::nullopt, *size, true});
        } else {
            log::warn(kTarget, "could not update {}: {}", name, size.error().message);
            out.push_back({std::string(name), size.error().message, 0, false});
        }
    }
    return out;
}

Result<std::vector<UpdateOutcome>> update_databases(const fs::path& dir) {
    return update_databases(dir, mirror_bases());
}

}  // namespace halvorne
