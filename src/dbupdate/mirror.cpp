// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "dbupdate/mirror.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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
constexpr const char* kNoAnswer = "the download server did not answer";
// The line curl writes to its standard error after a transfer (--write-out), read back here.
constexpr std::string_view kReplyMarker = "halvorne-reply ";

// A download's first checks: its size (`size`, of which `header` holds the first bytes) and
// its header tag.
Status check_header(std::string_view header, uint64_t size) {
    if (size < kCvdHeaderSize) return unexpected(Error{"database is too small to be valid", {}});
    if (!header.starts_with(kCvdTag))
        return unexpected(Error{"database does not carry the ClamAV-VDB header", {}});
    return {};
}

// The checks of a download's decompressed payload, fed piece by piece: at least one tar block,
// the first of them a ustar header.
struct PayloadCheck {
    std::string head;
    uint64_t total = 0;
    void add(std::string_view piece) {
        total += piece.size();
        if (head.size() < 512) head.append(piece.substr(0, 512 - head.size()));
    }
    Status finish() const {
        if (total < 512) return unexpected(Error{"decompressed payload is too small", {}});
        if (head.compare(257, 5, "ustar") != 0)
            return unexpected(Error{"decompressed payload is not a tar archive", {}});
        return {};
    }
};

// What a transfer's reply said of itself.
struct Reply {
    int http_code = 0;
    std::optional<uint64_t> total;  // the whole file's size, from a partial reply's range
};

// Curl's account of a failure: its last "curl: (N) ..." line (the retries before it are
// counted, not repeated), else its whole trimmed output.
std::string curl_words(std::string_view err) {
    std::string last;
    int retries = 0;
    for (size_t at = 0; at < err.size();) {
        const size_t eol = std::min(err.find('\n', at), err.size());
        const std::string_view line = err.substr(at, eol - at);
        if (line.starts_with("curl: (")) last = std::string(line);
        if (line.find("Will retry in") != std::string_view::npos) ++retries;
        at = eol + 1;
    }
    if (last.empty()) last = trim_unicode(lossy_utf8(err));
    if (retries > 0)
        last += fmt::format(" (after {} {})", retries, retries == 1 ? "retry" : "retries");
    return last;
}

// Takes the reply line out of curl's standard error.
Reply take_reply(std::string& err) {
    Reply reply;
    const size_t at = err.rfind(kReplyMarker);
    if (at == std::string::npos) return reply;
    const size_t eol = std::min(err.find('\n', at), err.size());
    const std::string_view line =
        std::string_view(err).substr(at + kReplyMarker.size(), eol - at - kReplyMarker.size());
    std::from_chars(line.data(), line.data() + line.size(), reply.http_code);
    // "bytes 0-511/123456"
    if (const size_t slash = line.rfind('/'); slash != std::string_view::npos) {
        uint64_t total = 0;
        const auto [end, ec] =
            std::from_chars(line.data() + slash + 1, line.data() + line.size(), total);
        if (ec == std::errc() && total > 0) reply.total = total;
    }
    const size_t from = at > 0 && err[at - 1] == '\n' ? at - 1 : at;
    err.erase(from, eol + 1 - from);
    return reply;
}

// One curl run writing the reply's body into the open file `out` (from its start): the first
// 512 bytes only when `probe`, else the whole file. `tick` is called while it runs.
Result<Reply> fetch(const std::string& url, int out, bool probe, std::stop_token stop,
                    const std::function<void()>& tick) {
    if (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0)
        return unexpected(os_error("preparing the download file", errno));
    // A probe that cannot connect within a few seconds is the answer: offline, the whole
    // update is over within ten (two mirrors).
    std::vector<std::string> argv{"curl",
                                  "--silent",
                                  "--show-error",
                                  "--fail",
                                  "--location",
                                  "--connect-timeout",
                                  probe ? "4" : "10",
                                  "--max-time",
                                  probe ? "30" : "3600",
                                  "--retry",
                                  probe ? "0" : "2",
                                  "--user-agent",
                                  kUserAgent,
                                  "--write-out",
                                  std::string("%{stderr}\\n") + std::string(kReplyMarker) +
                                      "%{http_code} %header{content-range}\\n"};
    if (probe) {
        argv.push_back("--range");
        argv.push_back(fmt::format("0-{}", kCvdHeaderSize - 1));
    }
    argv.push_back(url);
    auto run =
        run_process(argv, std::nullopt, stop, ProcessOptions{.stdout_fd = out, .tick = tick});
    if (!run)
        return unexpected(wrap("running curl to download the signature database", run.error()));
    const Reply reply = take_reply(run->err);
    if (!run->success()) {
        Error failed{fmt::format("download failed with status {}: {}", describe_status(*run),
                                 curl_words(run->err)),
                     {}};
        // The failures a user can act on, in plain words, with curl's own below them.
        const int code = run->exit_code.value_or(-1);
        if (code == 5 || code == 6) return unexpected(wrap(kNoNetwork, std::move(failed)));
        if (code == 7 || code == 28) return unexpected(wrap(kNoAnswer, std::move(failed)));
        return unexpected(std::move(failed));
    }
    return reply;
}

// A fresh private file beside `name` in `dir`, created here (never through a link planted at
// its name) and open for writing.
struct Partial {
    fs::path path;
    UniqueFd fd;
    ~Partial() {
        if (!path.empty()) unlink(path.c_str());
    }
};

Status open_partial(Partial& p, const fs::path& dir, std::string_view name) {
    static std::atomic<uint64_t> counter{0};
    const fs::path path =
        dir / fmt::format(".{}.{}-{}.partial", name, getpid(), counter.fetch_add(1));
    p.fd = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!p.fd)
        return unexpected(os_error("writing " + display_path(dir / std::string(name)), errno));
    p.path = path;
    return {};
}

// Checks the downloaded file as validate_download does, decompressing it as a stream (a
// database is hundreds of megabytes: never held in memory whole).
Status validate_file(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return unexpected(os_error("reading the download", errno));
    std::string header(kCvdHeaderSize, '\0');
    const ssize_t got = pread(fd, header.data(), header.size(), 0);
    if (got < 0) return unexpected(os_error("reading the download", errno));
    header.resize(static_cast<size_t>(got));
    if (auto checked = check_header(header, static_cast<uint64_t>(st.st_size)); !checked)
        return checked;
    if (lseek(fd, static_cast<off_t>(kCvdHeaderSize), SEEK_SET) < 0)
        return unexpected(os_error("reading the download", errno));
    GzipReader reader(fd);
    PayloadCheck payload;
    for (;;) {
        auto piece = reader.next_chunk();
        if (!piece) return unexpected(wrap("decompressing the database payload", piece.error()));
        if (piece->empty()) break;
        payload.add(*piece);
    }
    return payload.finish();
}

// Renames the finished download into place, under the signature directory's lock, so that
// two updates at once never install into each other's file.
Status install(const fs::path& dir, std::string_view name, Partial& partial) {
    if (fsync(partial.fd.get()) != 0)
        return unexpected(os_error("writing " + display_path(partial.path), errno));
    const fs::path final_path = dir / std::string(name);
    const fs::path lock_path = dir / ".update.lock";
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock) return unexpected(os_error("locking " + display_path(lock_path), errno));
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return unexpected(os_error("locking " + display_path(lock_path), errno));
    if (rename(partial.path.c_str(), final_path.c_str()) != 0)
        return unexpected(os_error("installing " + display_path(final_path), errno));
    partial.path.clear();  // installed: nothing to remove
    return {};
}

uint64_t file_size(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The version in the header of the database at `path`; 0 when it has none or is no database.
uint64_t version_of(const fs::path& path) {
    auto info = read_cvd_info(path);
    return info ? info->version : 0;
}

struct FileResult {
    uint64_t size = 0;
    bool unchanged = false;
    uint64_t version = 0;
};

// Whether a failure is the network's, not one mirror's: the next file would meet it too.
bool network_failure(const Error& e) {
    return e.message == kNoNetwork || e.message == kNoAnswer;
}

Result<FileResult> update_one(const fs::path& dir, std::string_view name,
                              const std::vector<std::string>& mirrors, std::stop_token stop,
                              const ByteProgress& bytes, bool& network_down) {
    const fs::path final_path = dir / std::string(name);
    Partial part;
    if (auto made = open_partial(part, dir, name); !made) return unexpected(made.error());
    const uint64_t have = version_of(final_path);  // 0: none to compare with
    std::optional<Error> last;
    bool every_failure_network = true;
    for (const std::string& base : mirrors) {
        if (stop.stop_requested()) return unexpected(Error{"the update was stopped", {}});
        const std::string url = fmt::format("{}/{}", base, name);
        // First the header alone: an unchanged database costs this one small request.
        auto probe = fetch(url, part.fd.get(), true, stop, {});
        if (stop.stop_requested()) return unexpected(Error{"the update was stopped", {}});
        // A server that ignores the range sends the whole file; one too slow to send it all
        // within the probe's time has still sent the header, and is asked again in full.
        const bool header_arrived = !probe && probe.error().message == kNoAnswer &&
                                    file_size(part.fd.get()) >= kCvdHeaderSize;
        if (!probe && !header_arrived) {
            log::debug(kTarget, "mirror {} failed: {}", url, one_line(probe.error()));
            every_failure_network = every_failure_network && network_failure(probe.error());
            last = probe.error();
            continue;
        }
        every_failure_network = false;
        const bool whole = probe && probe->http_code != 206;  // the file itself, not a range
        // Only a newer version is taken: an unchanged database costs the header alone, and a
        // mirror that lags behind never takes back a newer one.
        const auto not_newer = [&](uint64_t v) { return have != 0 && v != 0 && v <= have; };
        uint64_t version = version_of(part.path);
        if (not_newer(version)) return FileResult{.size = 0, .unchanged = true, .version = have};
        if (!whole) {
            auto ticker = [&, total = probe ? probe->total : std::nullopt] {
                if (bytes) bytes(name, file_size(part.fd.get()), total.value_or(0));
            };
            auto full = fetch(url, part.fd.get(), false, stop, ticker);
            if (stop.stop_requested()) return unexpected(Error{"the update was stopped", {}});
            if (!full) {
                log::debug(kTarget, "mirror {} failed: {}", url, one_line(full.error()));
                last = full.error();
                continue;
            }
            // The file may have been replaced between the two requests.
            version = version_of(part.path);
            if (not_newer(version))
                return FileResult{.size = 0, .unchanged = true, .version = have};
        }
        if (auto valid = validate_file(part.fd.get()); !valid)
            return unexpected(
                wrap(fmt::format("validating downloaded {} from {}", name, url), valid.error()));
        const uint64_t size = file_size(part.fd.get());
        if (auto installed = install(dir, name, part); !installed)
            return unexpected(installed.error());
        return FileResult{.size = size, .unchanged = false, .version = version};
    }
    network_down = last && every_failure_network;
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
            // Without a comma the whole rest was the item, and the loop ends. A list of "a, ,b"
            // gives a and b, while one of only commas and blanks gives nothing and falls back to
            // the built-in mirrors.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    if (out.empty()) out.assign(kMirrorBases.begin(), kMirrorBases.end());
    return out;
}

Status validate_download(std::string_view bytes) {
    if (auto header =
            check_header(bytes.substr(0, std::min(bytes.size(), kCvdHeaderSize)), bytes.size());
        !header)
        return header;
    PayloadCheck payload;
    auto inflated =
        gunzip(bytes.substr(kCvdHeaderSize), [&](std::string_view piece) { payload.add(piece); });
    if (!inflated) return unexpected(wrap("decompressing the database payload", inflated.error()));
    return payload.finish();
}

Result<std::vector<UpdateOutcome>> update_databases(const fs::path& dir,
                                                    const std::vector<std::string>& mirrors,
                                                    std::stop_token stop,
                                                    const UpdateProgress& progress,
                                                    const ByteProgress& bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return unexpected(wrap("creating signature directory " + display_path(dir), os_error(ec)));
    std::vector<UpdateOutcome> out;
    std::optional<Error> offline;
    for (size_t i = 0; i < kDatabaseFiles.size(); ++i) {
        const std::string_view name = kDatabaseFiles[i];
        if (progress) progress(name, i, kDatabaseFiles.size());
        // Without a network (no mirror could be reached) every other file fails the same way:
        // said once, not waited for again on every mirror.
        bool network_down = false;
        auto result = offline ? Result<FileResult>(unexpected(*offline))
                              : update_one(dir, name, mirrors, stop, bytes, network_down);
        if (network_down) offline = result.error();
        if (result && result->unchanged) {
            log::debug(kTarget, "{} is up to date (version {})", name, result->version);
            out.push_back({std::string(name), std::nullopt, 0, true, true, result->version});
        } else if (result) {
            log::debug(kTarget, "updated {} ({} bytes)", name, result->size);
            out.push_back(
                {std::string(name), std::nullopt, result->size, true, false, result->version});
        } else {
            // The caller reports each outcome: logged here for the record only.
            log::debug(kTarget, "could not update {}: {}", name, one_line(result.error()));
            out.push_back({std::string(name), result.error().message, 0, false});
        }
    }
    return out;
}

Result<std::vector<UpdateOutcome>> update_databases(const fs::path& dir) {
    return update_databases(dir, mirror_bases());
}

}  // namespace halvorne
