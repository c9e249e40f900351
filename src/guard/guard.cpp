// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "guard/guard.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/coalesced_task.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/exclusions.hpp"
#include "engine/inspect.hpp"

namespace halvorne::guard {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Marks the mounts that hold the watched folders with fanotify and scans files written under them;
// with blocking on, it also answers whether a file may be opened. One thread, in run(), polls for
// kernel events, signals, new databases and finished verdicts, and it alone answers openers.
// handle() filters an event and settles it from the verdict cache, or queues it for the worker
// threads, whose scan() posts its result back through a locked list and an eventfd. Rules sit
// behind a shared pointer that a reload swaps while scans run. At the stop, waiting openers are
// answered before the fanotify group is closed, and the threads are joined after that.
bool lies_under(const fs::path& path, const fs::path& root) {
    const std::string_view p = path.native();
    std::string_view r = root.native();
    // "/srv/a/" is compared as "/srv/a", while a bare "/" keeps its one character.
    while (r.size() > 1 && r.back() == '/')
        r.remove_suffix(1);
    if (!p.starts_with(r)) return false;
    // A shared text prefix is not enough: for the root "/srv/a", "/srv/a/b" has a slash next and
    // passes, "/srv/ab" has "b" next and fails. "/" needs its own case because the character after
    // it already belongs to a name. The size test comes first, which keeps the index inside the
    // path.
    return p.size() == r.size() || r == "/" || p[r.size()] == '/';
}

// An empty list of roots gives false.
bool lies_under(const fs::path& path, const std::vector<fs::path>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return lies_under(path, root); });
}

namespace {

constexpr std::string_view kTarget = "halvorne::guard";

// The hash just picks the bucket; FileKey's own equality decides a match. Each field is mixed in
// because files of one folder often share a device and have neighbouring inodes.
struct FileKeyHash {
    size_t operator()(const FileKey& k) const {
        uint64_t h = k.dev * 0x9E3779B97F4A7C15ull ^ k.ino;
        h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull ^ k.size;
        h = (h ^ (h >> 32)) * 0x94D049BB133111EBull ^ static_cast<uint64_t>(k.mtime_ns);
        return static_cast<size_t>(h ^ static_cast<uint64_t>(k.ctime_ns));
    }
};

// Times become whole nanoseconds: 2 s and 5 ns give 2000000005. The change time is part of the
// key, so a file whose modification time was set back by hand still gets a new key.
FileKey key_of(const struct stat& st) {
    return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

// Verdicts of files as they were when scanned; emptied when it fills, and when the rules change.
class VerdictCache {
  public:
    // Nothing means not judged yet, which is different from false, judged and found clean.
    std::optional<bool> find(const FileKey& k) {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(k);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void put(const FileKey& k, bool detected) {
        std::lock_guard lock(mutex_);
        // Reaching 65536 entries drops them all, which bounds the memory without tracking age;
        // files met again are simply scanned again.
        if (map_.size() >= kMax) map_.clear();
        map_[k] = detected;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
    }

  private:
    static constexpr size_t kMax = 1 << 16;
    std::mutex mutex_;
    std::unordered_map<FileKey, bool, FileKeyHash> map_;
};

// The path an open descriptor leads to; a removed file's " (deleted)" taken off.
fs::path path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(4096, '\0');
    // readlink writes no terminating zero, so the returned length is what sizes the string. On
    // failure the path is empty, and handle() lets such an event pass.
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n <= 0) return {};
    target.resize(static_cast<size_t>(n));
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    return target;
}

// Mount points at or under `root` (from /proc/self/mountinfo), so that other file systems
// mounted inside a watched folder are marked too.
std::vector<fs::path> mounts_under(const fs::path& root) {
    std::vector<fs::path> out;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        // id parent major:minor root mount-point ...; the mount point escapes blanks as \040.
        size_t at = 0;
        // Steps to the fourth blank, after which the mount point starts. In "36 35 98:0 / /mnt/a
        // rw" the blanks are at 2, 5, 10 and 12, so the mount point runs from 13 to the next blank
        // at 19. The loop stops at npos because npos + 1 would wrap to 0 and search the line
        // afresh.
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        const size_t end = line.find(' ', at + 1);
        std::string raw = line.substr(at + 1, end - at - 1), point;
        for (size_t i = 0; i < raw.size(); ++i) {
            // A backslash and three octal digits make one byte: "\040" is 32, a blank. The size
            // test makes sure that three characters follow the backslash.
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        // The root itself is left out because mark() already has it as its first point.
        if (point != root.native() && lies_under(point, root)) out.emplace_back(point);
    }
    return out;
}

// Shared state has one mutex per group: rules_mutex_ for rules_, jobs_mutex_ for the queues, held_
// and stopping_, verdicts_mutex_ for verdicts_. pending_ and next_token_ have none, as just the
// thread in run() touches them. The settings are held by reference and must outlive the object.
class Guard {
  public:
    Guard(const GuardSettings& settings, GuardHooks hooks)
        : settings_(settings), hooks_(std::move(hooks)) {}
    Status run();

  private:
    struct Job {
        UniqueFd fd;  // its own descriptor of the file; none for one queued by name
        fs::path path;
        uint64_t token = 0;  // a permission event waiting for this verdict; 0: none
    };
    // An opener the kernel keeps waiting. The answer names event_fd, so that descriptor has to
    // stay open until respond() has written it.
    struct Pending {
        UniqueFd event_fd;
        Clock::time_point deadline;
        fs::path path;
    };
    struct Verdict {
        uint64_t token;
        bool detected;
    };

    // Hands out a shared pointer, so a scan keeps the rules it started with even when a reload
    // replaces them halfway.
    std::shared_ptr<const GuardRules> rules() {
        std::lock_guard lock(rules_mutex_);
        return rules_;
    }
    Status mark();
    void respond(int event_fd, bool allow);
    // With blocking, opens of the clean file at `fd` stop coming to the guard until the file is
    // changed (an ignore mark on its inode, which the kernel drops at the first modification).
    void ignore_until_changed(int fd);
    void handle(const fanotify_event_metadata& m);
    bool excluded(const fs::path& path, const GuardRules& rules) const;
    bool enqueue(Job job);
    void work();
    void scan(Job& job);
    void reload() { reloader_.request(); }
    void reload_now();
    void report(bool stopped);
    GuardCounters counters() const;

    const GuardSettings& settings_;
    GuardHooks hooks_;
    UniqueFd fan_, wake_;
    std::atomic<int> fan_fd_{-1};  // fan_, for the scanning threads; -1 once it is closed
    const pid_t self_ = getpid();
    std::mutex rules_mutex_;
    std::shared_ptr<const GuardRules> rules_;
    VerdictCache cache_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_wake_;
    std::deque<Job> verdict_jobs_, write_jobs_;
    std::deque<fs::path> by_name_;  // what waits without a descriptor
    size_t held_ = 0;               // descriptors the queues hold
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    std::mutex verdicts_mutex_;
    std::vector<Verdict> verdicts_;
    std::map<uint64_t, Pending> pending_;  // the reading thread's alone
    // Incremented before use, so the first token is 1 and 0 stays free to mean that nobody waits.
    uint64_t next_token_ = 0;

    std::mutex detection_mutex_;
    CoalescedTask reloader_{[this] { reload_now(); }};

    std::atomic<uint64_t> files_{0}, bytes_{0}, detections_{0}, hits_{0}, misses_{0}, denied_{0},
        deferred_{0}, unwell_{0}, overflows_{0};
    std::atomic<uint64_t> warnings_{0};
};

GuardCounters Guard::counters() const {
    return GuardCounters{files_.load(),    bytes_.load(),  detections_.load(),
                         hits_.load(),     misses_.load(), denied_.load(),
                         deferred_.load(), unwell_.load(), overflows_.load()};
}

// A mount mark reports the whole mount, also outside the watched folder; handle() drops what does
// not lie under a watched path. The first mount that cannot be marked ends the start with an
// error.
Status Guard::mark() {
    uint64_t mask = FAN_CLOSE_WRITE;
    if (settings_.block) mask |= FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
    for (const fs::path& root : settings_.paths) {
        std::vector<fs::path> points{root};
        for (fs::path& p : mounts_under(root))
            points.push_back(std::move(p));
        for (const fs::path& p : points) {
            int rc =
                fanotify_mark(fan_.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, p.c_str());
            if (rc != 0 && errno == EINVAL && (mask & FAN_OPEN_EXEC_PERM)) {
                // A kernel without exec permission events: opens are still answered.
                mask &= ~static_cast<uint64_t>(FAN_OPEN_EXEC_PERM);
                // The reduced mask is kept for the mounts that follow, so the refused flag is
                // tried once.
                rc = fanotify_mark(fan_.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD,
                                   p.c_str());
            }
            if (rc != 0) return unexpected(os_error("watching " + display_path(p), errno));
        }
    }
    return {};
}

void Guard::ignore_until_changed(int fd) {
    if (!settings_.block) return;
    const int fan = fan_fd_.load();
    // A null path makes the mark apply to the inode behind fd. Closes after writing are not in the
    // ignored mask and still arrive. The result is dropped because a file without the mark merely
    // keeps asking and is answered from the cache.
    if (fan >= 0)
        (void)fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK,
                            FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM, fd, nullptr);
}

// Must run while event_fd is open, since the kernel matches the answer to the waiting open by that
// number. A write interrupted by a signal is repeated, or the opener would go on waiting.
void Guard::respond(int event_fd, bool allow) {
    fanotify_response r{event_fd,
                        allow ? static_cast<uint32_t>(FAN_ALLOW) : static_cast<uint32_t>(FAN_DENY)};
    while (write(fan_.get(), &r, sizeof r) < 0 && errno == EINTR) {
    }
    if (!allow) denied_.fetch_add(1);
}

bool Guard::excluded(const fs::path& path, const GuardRules& rules) const {
    if (lies_under(path, settings_.data_root)) return true;
    const auto& filter = rules.options.user_exclusions;
    if (!filter) return false;
    if (filter->excludes_file(path.native())) return true;
    // Climbs from the file's folder up to and including the watched one. With /home/a watched,
    // /home/a/x/y.txt tests /home/a/x and /home/a, then stops at /home. The second condition ends
    // the climb at "/", whose parent is itself and which would loop forever if "/" were watched.
    for (fs::path folder = path.parent_path();
         lies_under(folder, settings_.paths) && folder != folder.parent_path();
         folder = folder.parent_path())
        if (filter->excludes_folder(folder.native())) return true;
    return false;
}

// Takes the job by value, so a refused job closes its descriptor on return. Jobs without a
// descriptor are not held to the bound, which is why handle() can fall back to queueing the path
// alone.
bool Guard::enqueue(Job job) {
    std::lock_guard lock(jobs_mutex_);
    if (stopping_) return false;
    if (job.fd) {
        // held_ also counts files being scanned, as work() gives a place back after the scan. With
        // a bound of 1024, the 1025th open file is refused.
        if (held_ >= settings_.queue_bound) return false;
        ++held_;
    }
    if (job.token)
        verdict_jobs_.push_back(std::move(job));
    else if (job.fd)
        write_jobs_.push_back(std::move(job));
    else
        by_name_.push_back(std::move(job.path));
    jobs_wake_.notify_one();
    return true;
}

void Guard::handle(const fanotify_event_metadata& m) {
    // An overflow event carries no descriptor, so it is dealt with before m.fd is taken into
    // ownership.
    if (m.mask & FAN_Q_OVERFLOW) {
        overflows_.fetch_add(1);
        log::warn(kTarget, "the kernel's event queue overflowed: some writes were not seen");
        return;
    }
    // Owns the event's descriptor from here on: each return closes it unless it was moved on, so a
    // permission event has to be answered, or its descriptor kept in pending_, before returning.
    UniqueFd fd(m.fd);
    const bool permission = (m.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0;
    auto allow = [&] {
        if (permission) respond(fd.get(), true);
    };
    // Its own accesses (scans, the vault, the record store) are never looked at.
    if (m.pid == self_) return allow();
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return allow();
    if (permission) {
        // The common case first, before the path is even looked up: content judged already.
        if (const auto verdict = cache_.find(key_of(st))) {
            hits_.fetch_add(1);
            respond(fd.get(), !*verdict);
            // Reached when the file was judged but the kernel still asks, for instance because an
            // earlier mark was dropped.
            if (!*verdict) ignore_until_changed(fd.get());
            return;
        }
        // An empty file holds nothing to refuse (a file being created: it is scanned once
        // written and closed).
        if (st.st_size == 0) return allow();
    }
    const fs::path path = path_of(fd.get());
    const auto current = rules();
    if (path.empty() || !lies_under(path, settings_.paths) || excluded(path, *current))
        return allow();
    if (permission) {
        misses_.fetch_add(1);
        const uint64_t token = ++next_token_;
        // The worker reads through a duplicate, because the event's own descriptor is closed once
        // the opener is answered, and that can happen at the deadline with the scan still running.
        UniqueFd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy || !enqueue(Job{std::move(copy), path, token})) {
            // No room to decide in time: the opener goes on, and the file is looked at later.
            unwell_.fetch_add(1);
            respond(fd.get(), true);
            enqueue(Job{UniqueFd(), path, 0});
            return;
        }
        // Filed after the job is queued, yet a quick verdict is not lost: verdicts are matched by
        // this same thread, in a later pass of the loop in run().
        pending_[token] = Pending{std::move(fd), Clock::now() + settings_.verdict_deadline, path};
        return;
    }
    if (m.mask & FAN_CLOSE_WRITE) {
        if (!enqueue(Job{std::move(fd), path, 0})) {
            // Full: the file waits by name, in order, and is scanned as it is then.
            if (deferred_.fetch_add(1) % 1000 == 0)
                log::warn(kTarget, "many files written at once: scanning them later, in order");
            enqueue(Job{UniqueFd(), path, 0});
        }
    }
}

// A file that is gone, not regular or over the size limit is not inspected and leaves detected
// false, so a waiting opener is allowed. Such outcomes are not put in the cache.
void Guard::scan(Job& job) {
    const auto current = rules();
    const GuardRules& r = *current;
    UniqueFd own;
    int fd = job.fd.get();
    if (fd < 0) {
        // The name may lead to something else by now: O_NOFOLLOW refuses a link in the last place,
        // and O_NONBLOCK keeps the open from hanging on a pipe without a writer.
        own = UniqueFd(open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        fd = own.get();
    }
    bool detected = false;
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Taken before the content is read: if a write changes the size or times meanwhile, the
        // verdict stays under the old key and the newer file is a miss.
        const FileKey key = key_of(st);
        if (static_cast<uint64_t>(st.st_size) > r.options.max_file_size) {
            // The count is shared by all workers and ends these warnings after 100 for the whole
            // run.
            if (warnings_.fetch_add(1) < 100)
                log::warn(kTarget, "skipped {}: larger than {}", printable_path(job.path),
                          size_limit_text(r.options.max_file_size));
        } else {
            thread_local std::vector<uint8_t> buffer;
            buffer.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < buffer.size()) {
                const ssize_t n =
                    pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
                // pread names its offset, so the position shared between duplicated descriptors
                // does not matter. A file that shrank ends the loop early, and only the got bytes
                // are inspected.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            ScanProgress progress;
            std::vector<Detection> found;
            if (auto name_hit = file_name_hit(job.path, r.options, *r.set))
                found.push_back(*name_hit);
            auto bytes = inspect_bytes(job.path, {buffer.data(), got}, r.options, *r.set, progress);
            found.insert(found.end(), bytes.begin(), bytes.end());
            // An idle worker keeps no large buffer (there are as many workers as processors).
            if (buffer.capacity() > (size_t{1} << 20)) std::vector<uint8_t>().swap(buffer);
            files_.fetch_add(1);
            bytes_.fetch_add(got);
            detected = !found.empty();
            cache_.put(key, detected);
            if (!detected) ignore_until_changed(fd);
            if (detected) {
                detections_.fetch_add(found.size());
                std::lock_guard lock(detection_mutex_);
                for (const Detection& d : found)
                    if (hooks_.on_detection) hooks_.on_detection(d);
            }
        }
    }
    if (job.token) {
        {
            std::lock_guard lock(verdicts_mutex_);
            // The verdict is stored before the eventfd is written, so the woken thread finds it in
            // the list.
            verdicts_.push_back({job.token, detected});
        }
        const uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
    }
}

void Guard::work() {
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
        jobs_wake_.wait(lock, [&] {
            // Work by name waits while the open-file places are used up. No extra wake-up is
            // needed when one frees, because the worker that freed it tests this condition again
            // itself.
            return stopping_ || !verdict_jobs_.empty() || !write_jobs_.empty() ||
                   (!by_name_.empty() && held_ < settings_.queue_bound);
        });
        if (stopping_) return;
        Job job;
        // Opens waiting on a verdict first, then written files in order, then those by name.
        if (!verdict_jobs_.empty()) {
            job = std::move(verdict_jobs_.front());
            verdict_jobs_.pop_front();
        } else if (!write_jobs_.empty()) {
            job = std::move(write_jobs_.front());
            write_jobs_.pop_front();
        } else {
            job.path = std::move(by_name_.front());
            by_name_.pop_front();
        }
        lock.unlock();
        try {
            scan(job);
        } catch (const std::exception& e) {
            // A scan that throws posts no verdict; its opener is then let through at the deadline.
            log::warn(kTarget, "scanning {} failed: {}", printable_path(job.path), e.what());
        }
        // Noted before the reset, since afterwards a job by name and one with a descriptor look
        // the same.
        const bool held = static_cast<bool>(job.fd);
        job.fd.reset();
        lock.lock();
        if (held) --held_;
    }
}

// Loads outside the lock, so scans go on with the old rules meanwhile. After a failed load the
// rules, cache and marks stay as they were.
void Guard::reload_now() {
    auto loaded = hooks_.load();
    if (!loaded) {
        log::error(kTarget, "reloading the signatures failed, keeping the loaded ones: {}",
                   one_line(loaded.error()));
        return;
    }
    {
        std::lock_guard swap(rules_mutex_);
        rules_ = std::make_shared<const GuardRules>(std::move(*loaded));
    }
    // Verdicts of the old rules: forgotten, and files judged clean are asked about again.
    cache_.clear();
    // Without FAN_MARK_MOUNT the flush removes the inode marks, which are the ignore marks; the
    // mount marks set by mark() remain.
    if (settings_.block) fanotify_mark(fan_fd_.load(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    log::info(kTarget, "signatures reloaded");
}

void Guard::report(bool stopped) {
    if (hooks_.on_progress) hooks_.on_progress(counters(), true, stopped);
}

Status Guard::run() {
    auto signal_fd = signals_as_descriptor();
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signal_fd || !wake_) return unexpected(os_error("preparing the guard", errno));
    keep_heap_small();  // what the scanning threads free goes back (see the idle trim below)
    auto first = hooks_.load();
    if (!first) return unexpected(first.error());
    rules_ = std::make_shared<const GuardRules>(std::move(*first));

    // Permission events need the content class. FAN_NONBLOCK lets the event loop read until the
    // queue is empty instead of blocking there.
    const unsigned flags =
        FAN_CLOEXEC | FAN_NONBLOCK | (settings_.block ? FAN_CLASS_CONTENT : FAN_CLASS_NOTIF);
    fan_ = UniqueFd(fanotify_init(flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fan_) {
        const int e = errno;
        if (e == EPERM)
            return unexpected(Error{"real-time protection needs root (or CAP_SYS_ADMIN)", {}});
        return unexpected(os_error("starting real-time protection", e));
    }
    if (auto marked = mark(); !marked) return unexpected(marked.error());
    fan_fd_.store(fan_.get());
    // New databases put in place (by update-db, or a copy) are loaded.
    UniqueFd inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // The watch is optional: without it, SIGHUP still reloads the rules.
    if (inotify)
        inotify_add_watch(inotify.get(), settings_.signature_dir.c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE);

    // hardware_concurrency() may return 0 when it does not know: 0 and 1 both give 2 workers, 8
    // gives 8.
    const unsigned n_workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n_workers; ++i)
        workers_.emplace_back([this] { work(); });

    // Reports go out from a thread of their own: they write files, and a file opened by the
    // thread that answers permission events, on a watched mount, would wait for itself.
    std::mutex report_mutex;
    std::condition_variable report_wake;
    bool report_stop = false;
    std::thread reporter([&] {
        std::unique_lock lock(report_mutex);
        // The lock is released around the report, so the stop can set its flag during a slow one.
        // The first report goes out at once.
        while (!report_stop) {
            lock.unlock();
            report(false);
            lock.lock();
            report_wake.wait_for(lock, settings_.progress_every, [&] { return report_stop; });
        }
    });
    std::string where;
    for (const fs::path& p : settings_.paths)
        where += (where.empty() ? "" : ", ") + display_path(p);
    log::info(kTarget, "watching {}{}", where, settings_.block ? " (blocking detected files)" : "");

    Clock::time_point reload_at = Clock::time_point::max();  // none asked for
    alignas(fanotify_event_metadata) char buffer[64 * 1024];
    bool stopping = false;
    uint64_t files_at_trim = 0;
    Clock::time_point last_event = Clock::now();
    while (!stopping) {
        // The wait is the shortest of one second, the next deadline and the planned reload: with
        // an opener due in 300 ms and a reload in 500 ms, poll waits 300.
        auto timeout = std::chrono::milliseconds(1000);
        const auto now = Clock::now();
        for (const auto& [token, p] : pending_)
            timeout = std::min(
                timeout, std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now));
        if (reload_at != Clock::time_point::max())
            timeout = std::min(
                timeout, std::chrono::duration_cast<std::chrono::milliseconds>(reload_at - now));
        pollfd fds[4] = {{fan_.get(), POLLIN, 0},
                         {signal_fd->get(), POLLIN, 0},
                         {wake_.get(), POLLIN, 0},
                         {inotify.get(), POLLIN, 0}};
        // A time already past is raised to 0, because a negative timeout would make poll wait
        // without limit. An interrupted poll goes on to the deadline checks below.
        if (poll(fds, 4, static_cast<int>(std::max<int64_t>(timeout.count(), 0))) < 0 &&
            errno != EINTR) {
            log::error(kTarget, "waiting for events failed: {}", std::strerror(errno));
            break;
        }
        if (fds[1].revents & POLLIN) {
            if (const int sig = read_signal(signal_fd->get()); sig == SIGHUP)
                reload();
            else if (sig != 0)
                stopping = true;
        }
        if (fds[3].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            for (ssize_t n; (n = read(inotify.get(), events, sizeof events)) > 0;) {
                for (char* at = events; at < events + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    if (e->len > 0 && std::string_view(e->name).ends_with(".cvd"))
                        reload_at = Clock::now() + std::chrono::milliseconds(500);  // a burst: once
                    // Events vary in length: len counts the name with its padding and is 0 when
                    // there is none.
                    at += sizeof(inotify_event) + e->len;
                }
            }
        }
        if (reload_at != Clock::time_point::max() && Clock::now() >= reload_at) {
            reload_at = Clock::time_point::max();
            reload();
        }
        if (fds[2].revents & POLLIN) {
            uint64_t count;
            (void)!read(wake_.get(), &count, sizeof count);
        }
        std::vector<Verdict> ready;
        {
            std::lock_guard lock(verdicts_mutex_);
            // Swapped out so that workers are not held up while the answers are written. Verdicts
            // are also matched before the deadline check, so one that is already here wins over a
            // deadline that has just passed.
            ready.swap(verdicts_);
        }
        for (const Verdict& v : ready) {
            const auto it = pending_.find(v.token);
            if (it == pending_.end()) continue;  // answered already, when its time ran out
            respond(it->second.event_fd.get(), !v.detected);
            pending_.erase(it);
        }
        if (fds[0].revents & POLLIN) {
            last_event = Clock::now();
            for (;;) {
                ssize_t n = read(fan_.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                for (auto* m = reinterpret_cast<const fanotify_event_metadata*>(buffer);
                     FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                    if (m->vers != FANOTIFY_METADATA_VERSION) continue;
                    try {
                        handle(*m);
                    } catch (const std::exception& e) {
                        // Whatever went wrong, the opener is not kept waiting.
                        log::warn(kTarget, "an event could not be handled: {}", e.what());
                    }
                }
            }
        }
        // Quiet for a second after scanning: what the scans freed goes back to the system.
        if (files_.load() != files_at_trim && Clock::now() - last_event > std::chrono::seconds(1)) {
            std::lock_guard lock(jobs_mutex_);
            if (verdict_jobs_.empty() && write_jobs_.empty() && by_name_.empty()) {
                malloc_trim(0);
                files_at_trim = files_.load();
            }
        }
        // A verdict late past its time: the opener goes on, the scan finishes and is cached.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (Clock::now() < it->second.deadline) {
                ++it;
                continue;
            }
            unwell_.fetch_add(1);
            log::warn(kTarget, "{} took too long to scan: allowed, the scan goes on",
                      printable_path(it->second.path));
            respond(it->second.event_fd.get(), true);
            it = pending_.erase(it);
        }
    }
    log::info(kTarget, "stopping");
    // Nobody will match verdicts from here on, so each waiting opener is let through while the
    // descriptors are still open.
    for (auto& [token, p] : pending_)
        respond(p.event_fd.get(), true);
    pending_.clear();
    fan_fd_.store(-1);
    // Comes before the joins: a worker or the reporter opening a file on a watched mount would
    // otherwise wait for an answer from this thread, which no longer reads events.
    fan_.reset();  // the marks go with the group
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
        // Scans already running finish; what is still queued is dropped, not scanned.
        verdict_jobs_.clear();
        write_jobs_.clear();
        by_name_.clear();
        held_ = 0;
    }
    jobs_wake_.notify_all();
    for (std::thread& w : workers_)
        w.join();
    {
        std::lock_guard lock(report_mutex);
        report_stop = true;
    }
    report_wake.notify_all();
    reporter.join();
    reloader_.join();
    // Sent after the workers and the reporter have ended, so the counters are final and no other
    // progress call overlaps it.
    report(true);
    return {};
}

}  // namespace

// Blocks until the guard stops, so the caller's settings outlive the Guard that refers to them.
Status run_guard(const GuardSettings& settings, GuardHooks hooks) {
    Guard guard(settings, std::move(hooks));
    return guard.run();
}

}  // namespace halvorne::guard
