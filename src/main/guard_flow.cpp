// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// `halvorne guard`: real-time protection wired to the record store, the vault and the status
// file the window reads.
#include <fcntl.h>
#include <sys/file.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "guard/guard.hpp"
#include "main/flows.hpp"
#include "storage/guard_status.hpp"
#include "storage/store.hpp"
#include "storage/vault.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// Runs real-time protection for a set of folders, or prints the state of a guard running
// elsewhere. The two sides meet only in the status file: run_guard's progress hook rewrites it,
// and print_status reads it back together with the current time. Starting goes in a fixed order:
// configuration, folders, lock, store, scan row, then the hooks, which need that row's id. The
// hooks are then handed to the guard engine, which calls them to load rules, to handle detections
// and to report progress. Detections and progress both write to the one store, under one mutex.
constexpr std::string_view kTarget = "halvorne::guard";

int64_t now_seconds() {
    return epoch_seconds(std::chrono::system_clock::now());
}

std::string when_text(int64_t seconds) {
    return utc_minutes_text(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

// Works from the status file alone, so it takes no lock and opens no store. An absent or
// unreadable file counts as not running, and still returns success.
Status print_status(const DataDir& dir) {
    const auto status = read_guard_status(dir.root / kGuardStatusFile);
    if (!status || !guard_running(*status, now_seconds())) {
        // A guard that ended in order has left `stopped` set and gets this line only. With
        // `stopped` unset no last report was written, so the pid and the last heartbeat are shown
        // too.
        std::fputs("Real-time protection is not running.\n", stdout);
        if (status && !status->stopped)
            std::fprintf(stdout, "The last guard (pid %d) stopped answering at %s.\n", status->pid,
                         when_text(status->heartbeat).c_str());
        return {};
    }
    const uint64_t asked = status->cache_hits + status->cache_misses;
    std::string paths = status->paths;
    // run_guard joins the watched folders with newlines; spaces keep them on the one "watching"
    // row.
    for (char& c : paths)
        if (c == '\n') c = ' ';
    // The zero case avoids dividing by zero before the first open. With 900 hits and 100 misses,
    // asked is 1000 and the text is "90.0% of 1000 opens".
    const std::string hit_rate = asked == 0
                                     ? "no opens checked yet"
                                     : fmt::format("{:.1f}% of {} opens",
                                                   100.0 * static_cast<double>(status->cache_hits) /
                                                       static_cast<double>(asked),
                                                   asked);
    std::fputs(
        fmt::format("Real-time protection is running (pid {}{})\n"
                    "  since          {}\n"
                    "  watching       {}\n"
                    "  files scanned  {}\n"
                    "  detections     {}\n"
                    "  opens refused  {}\n"
                    "  cache hits     {}\n",
                    status->pid, status->block ? ", blocking" : "", when_text(status->started_at),
                    paths, status->files_scanned, status->detections, status->denied, hit_rate)
            .c_str(),
        stdout);
    return {};
}

}  // namespace

Status run_guard(const GuardCommand& command) {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    // Answered before the lock is tried, since a running guard holds it.
    if (command.status) return print_status(*dir);
    auto config = user_config();
    if (!config) return unexpected(config.error());

    // Each folder is resolved to an absolute path without symbolic links. One bad path ends the
    // flow before the lock file, the store or a scan row is touched.
    std::vector<fs::path> paths;
    for (const fs::path& p : command.paths) {
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        if (ec || !fs::is_directory(real, ec))
            return unexpected(Error{"cannot watch " + display_path(p) + ": not a folder", {}});
        paths.push_back(std::move(real));
    }
    std::error_code ec;
    // The error code is not looked at here: if the directory is still absent, opening the lock
    // file below fails and reports it.
    fs::create_directories(dir->root, ec);
    // One guard per data directory.
    const fs::path lock_path = dir->root / "guard.lock";
    // The lock belongs to this open descriptor, so it lasts as long as `lock` does and the kernel
    // drops it if the process dies. The file itself stays behind, and its presence alone means
    // nothing.
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return unexpected(os_error("locking " + display_path(lock_path), errno));
    // LOCK_NB makes a second guard fail at once instead of waiting for the first to end. The pid
    // is taken from the status file and left out when that cannot be read.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const auto other = read_guard_status(dir->root / kGuardStatusFile);
        return unexpected(Error{fmt::format("real-time protection is already running{}",
                                            other ? fmt::format(" (pid {})", other->pid) : ""),
                                {}});
    }

    auto opened = open_store(*dir);
    if (!opened) return unexpected(opened.error());
    Store& store = *opened;
    std::mutex store_mutex;  // the scanning threads and the reporter share it
    // The steady clock measures the duration, so setting the system time does not distort it;
    // started_at is wall time, for display and the records.
    const auto started = std::chrono::steady_clock::now();
    const int64_t started_at = now_seconds();
    std::string targets;
    for (const fs::path& p : paths)
        targets += (targets.empty() ? "" : "\n") + lossy_utf8(p.native());
    // The row is inserted before protection starts because threats are recorded under its id; the
    // progress hook fills in its totals later.
    auto scan_id =
        store.insert_scan(ScanRecord{.started_at = WallTime(std::chrono::seconds(started_at)),
                                     .scan_type = "Real-time protection",
                                     .targets = targets});
    if (!scan_id) return unexpected(scan_id.error());

    const DataDir data = *dir;
    bool first = true;
    guard::GuardHooks hooks;
    // `first` is copied into the closure, hence `mutable`: the exchange passes true on the first
    // call and false on later ones, even when that first load failed.
    hooks.load = [data, first]() mutable -> Result<guard::GuardRules> {
        auto rules = load_resident_rules(data, std::exchange(first, false));
        if (!rules) return unexpected(rules.error());
        return guard::GuardRules{std::move(rules->set), std::move(rules->options)};
    };
    // Captures locals by reference, which holds because the engine is run from this same frame.
    // The mutex covers both the threat row and the quarantine move, as both use the store, so a
    // slow move holds up other detections and the progress update.
    hooks.on_detection = [&](const Detection& d) {
        const std::string where =
            d.members.empty() ? printable_path(d.path)
                              : printable_path(d.path) + "//" + member_chain_text(d.members);
        log::warn(kTarget, "{}: {} FOUND", where, d.virus_name);
        std::lock_guard lock(store_mutex);
        if (auto r = store.upsert_threat(d, now_seconds(), *scan_id); !r)
            log::warn(kTarget, "could not record the threat: {}", one_line(r.error()));
        // A match inside an archive is recorded but not moved, because d.path is then the whole
        // archive.
        if (command.quarantine && d.members.empty()) {
            // When the move fails and the path no longer exists, there is nothing left to move, so
            // that is logged at debug level rather than as a warning.
            auto moved = quarantine_file(store, d);
            if (moved)
                log::info(kTarget, "moved {} into the quarantine vault (entry {})",
                          printable_path(d.path), moved->id);
            else if (!fs::exists(d.path))
                log::debug(kTarget, "{} is gone already", printable_path(d.path));
            else
                log::warn(kTarget, "could not quarantine {}: {}", printable_path(d.path),
                          one_line(moved.error()));
        }
    };
    bool told_ready = false;
    hooks.on_progress = [&](const guard::GuardCounters& c, bool, bool stopped) {
        // The first report comes once the marks are in place: ready, for systemd too.
        if (!told_ready) {
            told_ready = true;
            // Does nothing when the process was not started with a systemd notification socket, so
            // a guard run from a terminal takes the same path.
            sd_notify(0, "READY=1");
        }
        if (stopped) sd_notify(0, "STOPPING=1");
        // Built afresh for each report: the heartbeat is the current time, while started_at and
        // the paths stay those of the session.
        GuardStatus status{.pid = getpid(),
                           .started_at = started_at,
                           .heartbeat = now_seconds(),
                           .block = command.block,
                           .stopped = stopped,
                           .paths = targets,
                           .files_scanned = c.files_scanned,
                           .detections = c.detections,
                           .cache_hits = c.cache_hits,
                           .cache_misses = c.cache_misses,
                           .denied = c.denied};
        // A failed write is logged and protection goes on. It happens before the mutex is taken,
        // as the file is not part of the store.
        if (auto w = write_guard_status(data.root / kGuardStatusFile, status); !w)
            log::warn(kTarget, "could not write the status: {}", one_line(w.error()));
        std::lock_guard lock(store_mutex);
        (void)store.update_scan(ScanRecord{
            .id = *scan_id,
            .files_scanned = c.files_scanned,
            .bytes_scanned = c.bytes_scanned,
            .threats_found = c.detections,
            .duration_secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()});
    };
    // weakly_canonical gives data_root the same resolved form as the watched paths, and accepts a
    // path whose last parts do not exist.
    guard::GuardSettings settings{.paths = paths,
                                  .block = command.block,
                                  .data_root = fs::weakly_canonical(data.root),
                                  .signature_dir = data.signatures,
                                  .queue_bound = command.queue_bound};
    return guard::run_guard(settings, std::move(hooks));
}

}  // namespace halvorne
