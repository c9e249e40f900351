// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The console flows: scan and info.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "core/data_dir.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "daemon/server.hpp"
#include "dbupdate/bootstrap.hpp"
#include "dbupdate/mirror.hpp"
#include "engine/scan_service.hpp"
#include "engine/targets.hpp"
#include "main/flows.hpp"
#include "main/json_report.hpp"
#include "main/report.hpp"
#include "sigset/signature_store.hpp"
#include "storage/allow_list.hpp"
#include "storage/config.hpp"
#include "storage/scan_settings.hpp"
#include "storage/store.hpp"
#include "storage/vault.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// Warnings from reading the configuration go to the log and do not stop the command; they are
// logged even when the read itself failed and the error is returned.
Result<UserConfig> user_config() {
    std::vector<std::string> warnings;
    auto config = read_config(config_path(process_environment()), warnings);
    for (const std::string& w : warnings)
        log::warn("halvorne", "{}", w);
    return config;
}

namespace {

// The first error writing to standard output, kept to be reported at the end: a report that
// did not reach its reader is not a success.
int& stdout_error() {
    // An errno value, 0 as long as no write has failed.
    static int err = 0;
    return err;
}

// Writes and flushes in one go, so that a full disk or a closed pipe shows up at this call and not
// when the process ends. It returns nothing: the failure is stored, and run_scan turns it into an
// error once the work is done.
void print(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        // The first cause is kept, as later failures tend to follow from it. EIO stands in when
        // errno is 0, because 0 would read as no error at all.
        if (stdout_error() == 0) stdout_error() = errno ? errno : EIO;
    }
}

// Collects the detections for the report, and says at once what could not be scanned: a
// mistyped path or an unreadable file must not pass for a clean one (on standard error, or as
// a JSON line). Standard input's stand-in file is named "stdin".
class ConsoleObserver : public CollectingObserver {
  public:
    ConsoleObserver(bool json, fs::path spool) : json_(json), spool_(std::move(spool)) {}
    void on_skipped(const SkippedItem& item) override {
        // The item is shared with the caller as const, so the path is replaced in a copy.
        SkippedItem shown = item;
        shown.path = shown_path(item.path);
        if (!json_) {
            log::warn("halvorne", "{}", skipped_text(shown));
            return;
        }
        // Workers call this at the same time; the lock keeps one JSON line from being mixed into
        // another and guards the stored write error.
        std::lock_guard lock(mutex_);
        print(json_skipped(shown));
    }
    // Turns the temporary file's path into "stdin" and returns other paths unchanged. The test for
    // an empty spool_ keeps an item with an empty path from being renamed when standard input is
    // not scanned.
    fs::path shown_path(const fs::path& p) const {
        return !spool_.empty() && p == spool_ ? fs::path("stdin") : p;
    }

  private:
    bool json_;
    // Empty when standard input is not among the things to scan.
    fs::path spool_;
    std::mutex mutex_;  // skips come from every worker
};

// Everything readable from `fd` until its end, handed over in pieces.
Status read_all(int fd, const std::function<Status(std::string_view)>& piece) {
    // One buffer of 65536 bytes is reused for all reads, so the view given to `piece` is valid
    // only during that call and must be copied if it is kept.
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        // A signal arrived before any data did; nothing was lost, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(os_error(errno));
        if (n == 0) return {};
        // An error from the receiver ends the reading at once and is returned unchanged.
        if (auto r = piece(std::string_view(buffer.data(), static_cast<size_t>(n))); !r) return r;
    }
}

// The paths listed in `list` ("-": standard input), one per line or NUL-separated; empty
// entries are left out. Fails with "reading the list of paths {}" over the OS error.
Result<std::vector<fs::path>> read_path_list(const fs::path& list, bool nul) {
    const bool from_stdin = list == "-";
    const std::string shown = from_stdin ? "from standard input" : display_path(list);
    // For standard input the holder gets -1, so this function does not take ownership of
    // descriptor 0. The check below must therefore leave that case out, or it would look like a
    // failed open.
    UniqueFd opened(from_stdin ? -1 : open(list.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from_stdin && !opened)
        return unexpected(wrap("reading the list of paths " + shown, os_error(errno)));
    // The list is gathered whole before it is split, since an entry can begin in one piece and end
    // in the next.
    std::string text;
    if (auto r = read_all(from_stdin ? STDIN_FILENO : opened.get(),
                          [&](std::string_view p) -> Status {
                              text.append(p);
                              return {};
                          });
        !r)
        return unexpected(wrap("reading the list of paths " + shown, r.error()));
    std::vector<fs::path> out;
    const char sep = nul ? '\0' : '\n';
    for (size_t at = 0; at < text.size();) {
        // The last entry needs no separator: find then gives npos, which std::min turns into the
        // text's size. For "a\n\nb" the entries are "a" at 0, nothing at 2, and "b" from 3 to 4.
        // Nothing is trimmed, so spaces stay part of a path.
        const size_t end = std::min(text.find(sep, at), text.size());
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Standard input's bytes in a private temporary file (mode 0600, in $TMPDIR or /tmp), so that
// they are scanned as any file is; its path. Fails with "reading standard input" over the
// OS error.
Result<fs::path> spool_stdin() {
    const char* dir = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. The six X's must stay at the end of the
    // name, as mkostemp overwrites them in place; afterwards `name` is the real path.
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/halvorne-stdin-XXXXXX";
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return unexpected(wrap("reading standard input", os_error("creating " + name, errno)));
    auto copied = read_all(STDIN_FILENO, [&](std::string_view p) -> Status {
        // write may take less than it was offered. If it takes 4096 of 65536 bytes, the view
        // shrinks to the remaining 61440 and the loop goes on.
        while (!p.empty()) {
            const ssize_t n = write(fd.get(), p.data(), p.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return unexpected(os_error("writing " + name, errno));
            p.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    });
    if (!copied) {
        // The caller does not learn the name when this fails, so the half-written file must be
        // removed here. After a success the removal is up to the caller.
        unlink(name.c_str());
        return unexpected(wrap("reading standard input", copied.error()));
    }
    return fs::path(name);
}

}  // namespace

// Gathers the paths, checks settings, loads signatures while the walk runs, scans, reports,
// quarantines if asked, and records the scan. The value is the exit status for run_main: 0, 1 or 2
// with --exit-code, otherwise 0. What kept the scan from running or its report from being written
// comes back as an error.
Result<int> run_scan(const ScanCommand& command) {
    std::vector<fs::path> paths;
    bool wants_stdin = false;
    for (const fs::path& p : command.paths) {
        // "-" is set aside as a flag, so giving it twice still scans standard input once.
        if (p == "-") {
            wants_stdin = true;
        } else {
            paths.push_back(p);
        }
    }
    // Standard input can be read to its end just once. An unset files_from compares unequal to any
    // path, so it passes.
    if (wants_stdin && command.files_from == fs::path("-"))
        return unexpected(
            Error{"standard input cannot be both the list of paths and a file to scan", {}});
    if (command.files_from) {
        auto listed = read_path_list(*command.files_from, command.null_separated);
        if (!listed) return unexpected(listed.error());
        // An empty list is an error only if nothing else was named; with "scan /home" and an empty
        // list, /home is still scanned.
        if (listed->empty() && paths.empty() && !wants_stdin)
            return unexpected(Error{"the list of paths is empty", {}});
        // Listed entries go straight into the paths without the test for "-", so such a line in a
        // list means a file of that name.
        paths.insert(paths.end(), listed->begin(), listed->end());
    }
    auto config = user_config();
    if (!config) return unexpected(config.error());
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    // The user's settings are checked before the signatures are loaded: a mistyped pattern
    // is reported at once.
    ScanOptions options = default_scan_options();
    // --quick turns off the logical rules as well as the section hashes.
    if (command.quick) options.section_hashes = options.logical_rules = false;
    if (command.no_archives) options.archives = false;
    auto store = open_store(*dir);
    if (!store) return unexpected(store.error());
    if (auto applied = apply_user_settings(options, *store, *config, command.exclude_files,
                                           command.exclude_folders);
        !applied)
        return unexpected(applied.error());
    // The walk of the paths runs while the signatures load (a scan of standard input, read
    // first, waits for them): it needs none of them.
    ScanProgress progress;
    ScanTarget target;
    std::optional<ScanRequest> request;
    // Declared after progress and request, so it is destroyed before them. The destructor of a
    // future from std::async waits for its thread, which uses both by reference, so an early
    // return does not pull them away from a running walk.
    std::future<WalkedFiles> walking;
    // Called at one of two points: before the signatures load, or after standard input has been
    // spooled. It copies `paths` into the target, so paths added later would not be walked.
    auto start_walk = [&]() -> Status {
        // A given list makes the scan a custom one, even before its entries are counted. Without
        // paths or a list the target is the quick scan.
        const bool custom = !paths.empty() || command.files_from;
        target = ScanTarget{custom ? ScanKind::Custom : ScanKind::Quick, paths};
        std::vector<fs::path> locations = resolve_targets(target);
        if (locations.empty()) return unexpected(Error{"no valid paths to scan", {}});
        // Must be filled before the thread starts, because the thread reads *request through a
        // reference.
        request = make_scan_request(std::move(locations), options, dir->root);
        // launch::async demands a thread of its own. With the default policy the walk might be put
        // off until get(), and nothing would be gained while the signatures load.
        walking = std::async(std::launch::async, [&] { return walk_request(*request, progress); });
        return {};
    };
    if (!wants_stdin)
        if (auto started = start_walk(); !started) return unexpected(started.error());
    auto set = load_signature_set(dir->signatures, run_update_db);
    if (!set) {
        // Without the cancel, leaving here would wait for the complete walk, which can be long on
        // a large tree. When standard input is wanted no walk has begun yet, and valid() is false.
        if (walking.valid()) {
            progress.cancel();
            walking.wait();
        }
        return unexpected(set.error());
    }

    // Standard input is read whole first (it may be a pipe), into a file removed afterwards.
    fs::path spool;
    if (wants_stdin) {
        auto spooled = spool_stdin();
        if (!spooled) return unexpected(spooled.error());
        spool = *spooled;
        // From here on the temporary file is one more path; what sets it apart is the name the
        // observer shows for it.
        paths.push_back(spool);
    }
    // Removes the temporary file on whichever return follows, errors included. It refers to
    // `spool`, which is declared earlier and so outlives it, and does nothing when that is empty.
    struct RemoveSpool {
        const fs::path& path;
        ~RemoveSpool() {
            if (!path.empty()) unlink(path.c_str());
        }
    } remove_spool{spool};
    if (wants_stdin)
        if (auto started = start_walk(); !started) return unexpected(started.error());
    // The request is set by now: one of the two calls of start_walk has run, and a failed one has
    // returned.
    const std::vector<fs::path>& locations = request->locations;

    ConsoleObserver observer(command.json, spool);
    if (!command.json) {
        std::vector<fs::path> shown;
        for (const fs::path& l : locations)
            shown.push_back(observer.shown_path(l));
        print(scan_header(shown, (*set)->counts.total));
    }

    // The time of the scan: its walk's and its inspection's, as without the head start.
    const auto started = std::chrono::steady_clock::now();
    // Waits for the walk if it is still running.
    WalkedFiles walked = walking.get();
    // Read before `walked` is moved into execute_scan.
    const double walk_seconds = walked.seconds;
    const Status scanned = execute_scan(*request, **set, observer, progress, std::move(walked));
    if (!scanned) return unexpected(scanned.error());
    std::vector<Detection> detections = observer.take_detections();
    // Renamed before anything is printed, so the report, the JSON lines and the quarantine step
    // below all see "stdin" and not the temporary path.
    for (Detection& d : detections)
        d.path = observer.shown_path(d.path);
    const double elapsed =
        walk_seconds +
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ScanStats stats = counters_of(progress);
    // The progress counters do not supply the final number of detections or the time, so both are
    // filled in here for the summary.
    stats.threats_found = detections.size();
    stats.elapsed_secs = elapsed;
    if (command.json) {
        for (const Detection& d : detections)
            print(json_detection(d));
    } else {
        print(scan_summary(elapsed, stats.files_scanned, stats.bytes_scanned, detections,
                           stats.allowed));
    }
    if (command.quarantine && !detections.empty()) {
        if (!command.json) print("\n");
        for (const Detection& d : detections) {
            if (!spool.empty() && d.path == "stdin") continue;  // nothing of it is on disk
            // The outcome goes into this detection's own line, and the loop moves on to the next
            // one whatever it was.
            const auto moved = quarantine_file(*store, d);
            print(command.json ? json_quarantine(d, moved) : quarantine_line(d, moved));
        }
    }
    // Comes after the quarantine lines, so the summary is the last line of the JSON output.
    if (command.json) print(json_summary(stats));

    (void)store->insert_scan(
        ScanRecord{.started_at = wall_seconds(std::chrono::system_clock::now()),
                   .scan_type = std::string(display_name(target.kind)),
                   .targets = targets_text(locations),
                   .files_scanned = stats.files_scanned,
                   .bytes_scanned = stats.bytes_scanned,
                   .threats_found = detections.size(),
                   .duration_secs = elapsed});
    // Tested after the last print and before the exit status is chosen: a report that was cut
    // short fails the command even where --exit-code would have given 1. The result of recording
    // the scan is dropped above, so a failure there does not fail the scan.
    if (stdout_error() != 0)
        return unexpected(wrap("writing the report to standard output", os_error(stdout_error())));
    if (!command.exit_code) return 0;
    // A detection outranks errors: one detection and three unreadable files give 1, while the same
    // errors without a detection give 2.
    if (!detections.empty()) return 1;
    return stats.errors > 0 ? 2 : 0;
}

Status run_info() {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto set = load_signature_set(dir->signatures, run_update_db);
    if (!set) return unexpected(set.error());
    // `set` is a result that holds a pointer, hence the two stars.
    print(info_report(dir->signatures, **set));
    return {};
}

// Destroying every quarantined file cannot be undone: without --yes it is asked on the
// terminal ("y" or "yes" goes on), and refused where there is no terminal to ask on. An empty
// vault needs no question.
Status confirm_emptying(Store& store, bool yes) {
    // With --yes the vault is not even listed; the emptying that follows reports its own errors.
    if (yes) return {};
    auto entries = store.list_quarantine();
    if (!entries) return unexpected(entries.error());
    if (entries->empty()) return {};
    if (isatty(STDIN_FILENO) != 1)
        return unexpected(
            Error{"emptying the quarantine destroys every file in it for good: "
                  "confirm with --yes",
                  {}});
    const std::string question = fmt::format("Destroy the {} quarantined file{} for good? [y/N] ",
                                             entries->size(), entries->size() == 1 ? "" : "s");
    // Asked on standard error, so the question is seen even when standard output goes to a file,
    // and does not end up in that file.
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    char answer[64] = {};
    // The end of input counts as an empty answer, which means no.
    if (!std::fgets(answer, sizeof answer, stdin)) answer[0] = '\0';
    std::string word(trim_ascii(answer));
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "y" || word == "yes") return {};
    // A refusal is an error, so the command ends with status 1 and a script can tell it from an
    // emptied vault.
    return unexpected(Error{"the quarantine was not emptied", {}});
}

// Every action opens the store first, then reports on standard output after its work has
// succeeded; an error is returned before anything is printed.
Status run_quarantine(const QuarantineCommand& command) {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto store = open_store(*dir);
    if (!store) return unexpected(store.error());
    using Action = QuarantineCommand::Action;
    switch (command.action) {
        case Action::List: {
            auto entries = store->list_quarantine();
            if (!entries) return unexpected(entries.error());
            print(quarantine_list_report(*entries));
            return {};
        }
        case Action::Restore: {
            auto restored = restore_entry(*store, command.id);
            if (!restored) return unexpected(restored.error());
            print(fmt::format("restored {}\n", printable_path(*restored)));
            return {};
        }
        case Action::Delete: {
            if (auto r = delete_entry(*store, command.id); !r) return unexpected(r.error());
            print(fmt::format("deleted quarantine entry {}\n", command.id));
            return {};
        }
        case Action::Empty: {
            // Must come before empty_quarantine, which asks nothing itself.
            if (auto confirmed = confirm_emptying(*store, command.yes); !confirmed)
                return unexpected(confirmed.error());
            // The number printed is the one that the emptying returns, not the count shown in the
            // question.
            auto n = empty_quarantine(*store);
            if (!n) return unexpected(n.error());
            print(fmt::format("emptied quarantine ({} items)\n", *n));
            return {};
        }
    }
    return {};
}

Status run_allow(const AllowCommand& command) {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto store = open_store(*dir);
    if (!store) return unexpected(store.error());
    using Action = AllowCommand::Action;
    switch (command.action) {
        case Action::Add: {
            auto added = allow_file(*store, command.path, command.signature);
            if (!added) return unexpected(added.error());
            // is_new is false when the file was on the list already. That still counts as success,
            // and the message names the existing entry so that it can be removed by id.
            const auto& [entry, is_new] = *added;
            if (is_new) {
                print(fmt::format("added allow-list entry {} for {}\n", entry.id,
                                  printable_path(command.path)));
            } else {
                print(fmt::format("{} is on the allow-list already (entry {})\n",
                                  printable_path(command.path), entry.id));
            }
            return {};
        }
        case Action::List: {
            auto entries = store->list_allowed();
            if (!entries) return unexpected(entries.error());
            print(allow_list_report(*entries));
            return {};
        }
        case Action::Remove: {
            auto removed = store->remove_allowed(command.id);
            if (!removed) return unexpected(removed.error());
            // Two failures are kept apart: the store could not do its work, handled above, or it
            // worked and had no such id, which is reported here instead of passing as done.
            if (!*removed)
                return unexpected(
                    Error{fmt::format("no allow-list entry with id {}", command.id), {}});
            print(fmt::format("removed allow-list entry {}\n", command.id));
            return {};
        }
    }
    return {};
}

// Serves the update-db command and is also handed to load_signature_set as a callback, which is
// why it takes no arguments and finds the data directory itself.
Status run_update_db() {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    print(fmt::format("Updating signature databases in {}\n", display_path(dir->signatures)));
    // On a terminal the download's progress is one line rewritten in place; into a pipe or a
    // file only the outcomes go.
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    // The progress line now on the terminal; empty as long as none was drawn.
    std::string shown;
    auto bytes = [&](std::string_view name, uint64_t done, uint64_t total) {
        std::string line = download_progress_line(name, done, total);
        // Many byte counts give the same text, so the terminal is rewritten just when the line
        // would look different.
        if (line == shown) return;
        // "\r" goes back to the first column and "\033[K" erases to the end of the line, so a
        // shorter line leaves no tail of the longer one before it.
        print("\r\033[K" + line);
        shown = std::move(line);
    };
    auto outcomes = update_databases(dir->signatures, mirror_bases(), {}, {},
                                     terminal ? ByteProgress(bytes) : ByteProgress());
    // Clears the last progress line before outcomes or an error are written. When output is not a
    // terminal nothing was drawn, and no control codes reach the pipe or file.
    if (!shown.empty()) print("\r\033[K");
    if (!outcomes) return unexpected(outcomes.error());
    bool failed = false;
    // All outcomes are printed before the failure is returned: if one of three databases fails,
    // the other two are still shown.
    for (const UpdateOutcome& o : *outcomes) {
        print(update_outcome_line(o));
        failed = failed || !o.ok;
    }
    if (failed) return unexpected(Error{"one or more databases could not be updated", {}});
    return {};
}

// Reads the configuration and the store anew on each call, so a reload picks up settings changed
// since the last one. The first load uses the same loader as a scan and passes it run_update_db;
// later loads read the signature directory directly, without that callback.
Result<ResidentRules> load_resident_rules(const DataDir& data, bool first) {
    auto config = user_config();
    if (!config) return unexpected(config.error());
    ScanOptions options = default_scan_options();
    auto store = open_store(data);
    if (!store) return unexpected(store.error());
    if (auto applied = apply_user_settings(options, *store, *config); !applied)
        return unexpected(applied.error());
    auto set = first ? load_signature_set(data.signatures, run_update_db)
                     : load_cvd_directory(data.signatures, data.signatures / kCompiledFileName);
    if (!set) return unexpected(set.error());
    return ResidentRules{std::move(*set), std::move(options)};
}

Status run_serve(const ServeCommand& command) {
    auto config = user_config();
    if (!config) return unexpected(config.error());
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    daemon::ServeSettings settings;
    settings.unix_sockets = command.sockets;
    settings.tcp = command.tcp;
    if (command.socket_mode) settings.socket_mode = static_cast<mode_t>(*command.socket_mode);
    const ServeSettings& set_by_user = config->serve;
    // The command line wins over the configuration file; if neither has a value the daemon's
    // default stays. The shift turns MiB into bytes: 100 becomes 104857600.
    if (auto mib = command.stream_max_mib ? command.stream_max_mib : set_by_user.stream_max_mib)
        settings.stream_max = *mib << 20;
    if (auto n = command.max_connections ? command.max_connections : set_by_user.max_connections)
        settings.max_connections = static_cast<unsigned>(*n);
    if (auto secs =
            command.read_timeout_secs ? command.read_timeout_secs : set_by_user.read_timeout_secs)
        settings.read_timeout = std::chrono::seconds(*secs);

    const DataDir data = *dir;
    bool first = true;
    // The lambda owns copies of the data directory and of `first`, so it depends on no local of
    // this function. It is mutable because std::exchange changes its copy of the flag: the first
    // call passes true, later ones false.
    auto load = [data, first]() mutable -> Result<daemon::LoadedSet> {
        auto rules = load_resident_rules(data, std::exchange(first, false));
        if (!rules) return unexpected(rules.error());
        return daemon::LoadedSet{std::move(rules->set),
                                 daemon::database_version_text(describe_databases(data.signatures)),
                                 std::move(rules->options)};
    };
    // The daemon gets the loader and not a loaded set, so it can call it again for a reload.
    return daemon::serve(settings, daemon::ServeContext{data.root, std::move(load)});
}

}  // namespace halvorne
