// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/guard_status.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// Saves a guard's status as lines of text, reads it back and judges from it whether the guard
// still runs. Writer and reader must agree on the key names and on tabs standing for the line
// breaks between folders, so a change to one needs its match in the other. Because the writer
// renames a finished file into place, a reader meets either the old text or the new, not a
// mixture. Times are compared in seconds.
Status write_guard_status(const fs::path& file, const GuardStatus& s) {
    std::string paths = s.paths;
    for (char& c : paths)
        if (c == '\n') c = '\t';  // one line: the folders separated by tabs
    const std::string text = fmt::format(
        "pid {}\nstarted {}\nheartbeat {}\nblock {}\nstopped {}\nfiles_scanned {}\n"
        "detections {}\ncache_hits {}\ncache_misses {}\ndenied {}\npaths {}\n",
        s.pid, s.started_at, s.heartbeat, s.block ? 1 : 0, s.stopped ? 1 : 0, s.files_scanned,
        s.detections, s.cache_hits, s.cache_misses, s.denied, paths);
    fs::path temporary = file;
    temporary += fmt::format(".tmp-{}", getpid());
    // O_TRUNC reuses a temporary file left under the same process id, while O_NOFOLLOW refuses a
    // symbolic link in its place.
    UniqueFd fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return unexpected(os_error("writing " + display_path(file), errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that accepts nothing also counts as a failure, so the loop cannot spin without
        // progress.
        if (n <= 0) {
            const int e = errno;
            unlink(temporary.c_str());
            return unexpected(os_error("writing " + display_path(file), e));
        }
        done += static_cast<size_t>(n);
    }
    fd.reset();
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        const int e = errno;
        unlink(temporary.c_str());
        return unexpected(os_error("writing " + display_path(file), e));
    }
    return {};
}

std::optional<GuardStatus> read_guard_status(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    GuardStatus s;
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        // Only the first space splits the line, so values may hold spaces: "paths /srv/a b" gives
        // the value "/srv/a b".
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        auto number = [&](auto& out) {
            // On text that is not a number from_chars leaves its target alone, so the field keeps
            // its default of 0.
            std::from_chars(value.data(), value.data() + value.size(), out);
        };
        any = true;
        if (key == "pid")
            number(s.pid);
        else if (key == "started")
            number(s.started_at);
        else if (key == "heartbeat")
            number(s.heartbeat);
        else if (key == "block")
            s.block = value == "1";
        else if (key == "stopped")
            s.stopped = value == "1";
        else if (key == "files_scanned")
            number(s.files_scanned);
        else if (key == "detections")
            number(s.detections);
        else if (key == "cache_hits")
            number(s.cache_hits);
        else if (key == "cache_misses")
            number(s.cache_misses);
        else if (key == "denied")
            number(s.denied);
        else if (key == "paths") {
            s.paths = value;
            for (char& c : s.paths)
                if (c == '\t') c = '\n';
        }
    }
    // Without a positive pid there is no process to ask about, so such a file counts as no status.
    if (!any || s.pid <= 0) return std::nullopt;
    return s;
}

bool guard_running(const GuardStatus& s, int64_t now) {
    if (s.stopped || s.pid <= 0) return false;
    // Signal 0 delivers nothing and only tests whether the process exists. Other errors, such as
    // lacking permission to signal it, still mean that it is there.
    if (kill(s.pid, 0) != 0 && errno == ESRCH) return false;
    // Four missed beats of 2 seconds are allowed: a heartbeat at 100 still counts at 108 but not
    // at 109. This also catches a pid that has since passed to another process.
    return now - s.heartbeat <= 4 * kGuardHeartbeatSeconds;
}

}  // namespace halvorne
