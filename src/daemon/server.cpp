// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "daemon/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/coalesced_task.hpp"
#include "core/log.hpp"
#include "core/pod_vector.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/version.hpp"
#include "daemon/access.hpp"
#include "daemon/protocol.hpp"
#include "engine/inspect.hpp"
#include "engine/scan_service.hpp"

namespace halvorne::daemon {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the scanning daemon: one thread accepts clients and detached workers serve them.
// Server::run loads the signatures, opens the listeners and polls; each accepted client is entered
// in active_, queued by hand_over and picked up by a worker, which runs a Connection until it
// ends. A Connection takes commands off its buffer and scans with the LoadedSet that is current at
// that moment, so a reload can swap the set while older scans finish on theirs. Stopping goes in
// order: close the listeners, wait for the connections, then the workers, then the reloader.
constexpr std::string_view kTarget = "halvorne::serve";

// Owns a listening socket. `path` and `inode` are filled only by open_unix; TCP and systemd
// listeners leave `path` empty, which keeps RemoveSockets in Server::run from unlinking anything
// for them.
struct Listener {
    UniqueFd fd;
    std::string shown;  // for the log
    bool is_unix = false;
    fs::path path;  // a UNIX socket this daemon made, removed at the end
    ino_t inode = 0;
};

// Binds and listens on `path`, leaving the file with permissions `mode`. The inode is recorded so
// that at the end the daemon removes this very socket and not one that has since taken its name.
Result<Listener> open_unix(const fs::path& path, mode_t mode) {
    const std::string shown = display_path(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // NUL.
    if (path.native().size() >= sizeof addr.sun_path)
        return unexpected(Error{"the socket path " + shown + " is too long", {}});
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(os_error("creating a socket", errno));
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        // Only a socket nobody answers on (left by a daemon that died) is replaced.
        if (!S_ISSOCK(st.st_mode))
            return unexpected(Error{shown + " exists and is not a socket", {}});
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return unexpected(Error{"another daemon is listening on " + shown, {}});
        if (unlink(path.c_str()) != 0)
            return unexpected(os_error("removing the stale socket " + shown, errno));
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return unexpected(os_error("listening on " + shown, errno));
    // The mode is set between bind and listen: until listen succeeds a connect is refused, so no
    // client gets in under the permissions that the umask gave the file.
    if (chmod(path.c_str(), mode) != 0 || listen(fd.get(), SOMAXCONN) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        // errno is saved first because unlink may overwrite it.
        const int e = errno;
        unlink(path.c_str());
        return unexpected(os_error("listening on " + shown, e));
    }
    return Listener{std::move(fd), shown, true, path, st.st_ino};
}

// "HOST:PORT", "[V6]:PORT" or "PORT".
Result<Listener> open_tcp(const std::string& spec) {
    // A spec without a colon is a port alone and stays on the loopback address, as does ":3310",
    // whose host is empty.
    std::string host = "127.0.0.1", port = spec;
    if (spec.starts_with('[')) {
        const size_t close = spec.find("]:");
        if (close == std::string::npos)
            return unexpected(Error{"\"" + spec + "\" is not HOST:PORT", {}});
        // For "[::1]:3310" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6. The brackets keep the colons of the address apart from the one before the
        // port.
        host = spec.substr(1, close - 1);
        port = spec.substr(close + 2);
    } else if (const size_t colon = spec.rfind(':'); colon != std::string::npos) {
        host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
        if (host.empty()) host = "127.0.0.1";
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes the port a number: a service name such as "http" is an error here.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return unexpected(Error{"listening on " + spec, {gai_strerror(rc)}});
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    // Only the first address found is bound, even when the host name resolves to several.
    UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(os_error("creating a socket", errno));
    const int one = 1;
    // Lets a restarted daemon bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || listen(fd.get(), SOMAXCONN) != 0)
        return unexpected(os_error("listening on " + spec, errno));
    bool loopback = false;
    if (found->ai_family == AF_INET)
        loopback =
            (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    if (found->ai_family == AF_INET6)
        loopback =
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
    if (!loopback)
        log::warn(kTarget,
                  "listening on {} beyond this machine: anyone who can reach it can have "
                  "streams scanned",
                  spec);
    return Listener{std::move(fd), "tcp " + spec, false, {}, 0};
}

// The sockets systemd opened for this service (socket activation).
std::vector<Listener> systemd_listeners() {
    std::vector<Listener> out;
    // The argument 1 removes the activation variables from the environment, so that child
    // processes do not take the sockets for theirs. A negative result (an error) makes the loop
    // run zero times.
    const int n = sd_listen_fds(1);
    for (int i = 0; i < n; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        // Only stream sockets that are already listening are taken; anything else systemd passed
        // is left alone.
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The address family decides is_unix, and with it whether clients are identified by
        // unix_peer or treated as anonymous.
        out.push_back(Listener{
            UniqueFd(fd), fmt::format("systemd socket {}", fd), addr.ss_family == AF_UNIX, {}, 0});
    }
    return out;
}

// An OS error's words without their number: "No such file or directory".
std::string without_code(std::string text) {
    // Cuts at the last " (os error ", and only when the text ends with a parenthesis, so "No such
    // file or directory (os error 2)" loses its tail and other texts come back unchanged.
    if (const size_t at = text.rfind(" (os error "); at != std::string::npos && text.ends_with(')'))
        text.erase(at);
    return text;
}

// The reason an item could not be scanned, in a few words for an ERROR line.
std::string reason_words(const SkippedItem& item) {
    switch (item.reason) {
        case SkipReason::CannotList:
        case SkipReason::CannotRead:
        case SkipReason::ArchiveIncomplete:
            return without_code(item.detail);
        case SkipReason::TooLarge:
            return "larger than " + item.detail;
        case SkipReason::Vanished:
            return "vanished before it was read";
        case SkipReason::Changed:
            return "changed while it was read";
        case SkipReason::NotRegular:
            return "not a regular file";
    }
    // Reached only by a value outside the cases above; with no default label, the compiler can
    // warn when a new SkipReason is not handled.
    return item.detail;
}

// Collects a path scan's results for its answer; for SCAN, the first file found ends it.
class PathScanObserver : public CollectingObserver {
  public:
    PathScanObserver(ScanProgress& progress, bool first_only)
        : progress_(progress), first_only_(first_only) {}
    void on_detections(uint64_t order, std::vector<Detection> found) override {
        // The result is stored before the scan is cancelled, so the detection that ends a SCAN is
        // there when path_scan reads the list.
        CollectingObserver::on_detections(order, std::move(found));
        if (first_only_) progress_.cancelled.store(true);
    }
    void on_skipped(const SkippedItem& item) override {
        std::lock_guard lock(mutex_);
        skipped_.push_back(item);
    }
    // Returns a copy made under the lock, so the caller can walk it without holding mutex_.
    std::vector<SkippedItem> skipped() const {
        std::lock_guard lock(mutex_);
        return skipped_;
    }

  private:
    ScanProgress& progress_;
    bool first_only_;
    mutable std::mutex mutex_;
    std::vector<SkippedItem> skipped_;
};

}  // namespace

// Gives "version/build date" for the VERSION answer. The entry named daily.cvd wins whatever its
// number; without one the highest version does, and the first of equals. With daily.cvd at 5 and
// another at 62, the answer starts with "5/".
std::string database_version_text(const std::vector<CvdInfo>& infos) {
    const CvdInfo* pick = nullptr;
    for (const CvdInfo& i : infos) {
        if (i.name == "daily.cvd") {
            pick = &i;
            break;
        }
        if (!pick || i.version > pick->version) pick = &i;
    }
    if (!pick) return "0/unknown";
    std::string date = "unknown";
    if (pick->built_at) {
        const time_t t = static_cast<time_t>(*pick->built_at);
        struct tm tm {};
        char text[32];
        // The date is in UTC. A version 5 built at 0 reads "5/Thu Jan  1 00:00:00 1970"; without a
        // build time, or if the conversion fails, the date stays "unknown".
        if (gmtime_r(&t, &tm) && std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm))
            date = text;
    }
    return fmt::format("{}/{}", pick->version, date);
}

namespace {

class Server {
  public:
    Server(const ServeSettings& settings, ServeContext context)
        : settings_(settings), context_(std::move(context)) {}

    Status run();

  private:
    // What Server::run needs to end a connection from outside. Neither member is owned: the
    // descriptor belongs to the Pending or to serve_connection, and `progress` points to a local
    // of path_scan, which clears it under active_mutex_ before that local goes away.
    struct Active {
        int fd;
        ScanProgress* progress = nullptr;  // the scan under way, to cancel at the end
    };

    // Hands out shared ownership, so the caller's set stays alive after a reload has replaced
    // set_; the old one is freed when its last user lets go. Take it once per scan, so that
    // options and signatures belong together.
    std::shared_ptr<const LoadedSet> current() {
        std::lock_guard lock(set_mutex_);
        return set_;
    }
    void reload() { reloader_.request(); }
    void reload_now();
    // A client on its way from the accepting thread to a worker. It owns the descriptor, so
    // dropping it closes the connection; `id` is its key in active_.
    struct Pending {
        UniqueFd fd;
        Peer peer;
        uint64_t id;
    };
    // Queues an accepted client for a worker, starting one when none is free.
    void hand_over(Pending client);
    // A worker thread: serves queued clients one after another (keeping its scan buffers warm)
    // and ends once it has been idle a while and enough others are, or when the daemon stops.
    void work();
    void serve_connection(UniqueFd fd, Peer peer, uint64_t id);
    void end_connection(uint64_t id);

    // A reference: the settings must outlive the Server.
    const ServeSettings& settings_;
    ServeContext context_;
    // Guards the pointer set_ only; the LoadedSet behind it is const and is read without a lock.
    std::mutex set_mutex_;
    std::shared_ptr<const LoadedSet> set_;
    CoalescedTask reloader_{[this] { reload_now(); }};
    std::atomic<bool> stopping_{false};
    UniqueFd wake_;  // an eventfd: a connection ended, or a reload finished
    // Guards active_. hand_over may take it while holding queue_mutex_, so never take queue_mutex_
    // while holding this one, or the two orders can deadlock.
    std::mutex active_mutex_;
    std::condition_variable none_active_;
    std::map<uint64_t, Active> active_;
    // Guards queue_, workers_ and idle_workers_ together: the choice to start or end a worker
    // compares them and must see one consistent state.
    std::mutex queue_mutex_;
    std::condition_variable queue_wake_, workers_gone_;
    std::deque<Pending> queue_;
    unsigned workers_ = 0, idle_workers_ = 0;

    friend class Connection;
};

// One client: its commands read and answered in order until it closes, its session ends, its
// command is answered (outside a session), it falls silent, or the daemon stops.
class Connection {
  public:
    Connection(Server& server, int fd, Peer peer, uint64_t id)
        : server_(server), fd_(fd), peer_(std::move(peer)), id_(id) {}
    void run();

  private:
    // Reads more bytes into buffer_; false on end of file, an error, silence past the read
    // timeout, or (when `idle`, between commands) the daemon stopping.
    bool read_more(bool idle);
    // Waits until the client has sent something; false as read_more.
    bool wait_readable(bool idle = false);
    // Fills `to` with the next `n` bytes of the client's (the buffered ones first); false as
    // read_more.
    bool read_exactly(uint8_t* to, size_t n);
    bool send(std::string_view text);
    bool answer(const Command& c, std::string_view text) {
        return send(reply_line(text, c.framing, request_));
    }
    bool instream(const Command& c);
    bool path_scan(const Command& c);
    // A NUL-framed answer can carry any path as its raw bytes. In a newline-framed one, a newline
    // inside a file name would split the answer in two, so the path is escaped there.
    std::string shown(const fs::path& p, const Command& c) const {
        return c.framing == Framing::Nul ? p.native() : printable_path(p);
    }

    Server& server_;
    // Borrowed from serve_connection, which closes it after run() returns.
    int fd_;
    Peer peer_;
    uint64_t id_;
    // Bytes received but not yet used. It may hold several commands, or a command and the start of
    // its stream, so look here before reading from the socket.
    std::string buffer_;
    uint64_t request_ = 0;  // inside a session: the number of the command being answered
};

// Polls in slices of at most 200 ms, so an idle connection notices stopping_ soon even with a long
// read timeout. With `idle` false the flag is not looked at: a command already being received may
// go on into the grace period. A hang-up counts as readable, and the recv that follows reports it.
bool Connection::wait_readable(bool idle) {
    const auto deadline = Clock::now() + server_.settings_.read_timeout;
    for (;;) {
        if (idle && server_.stopping_.load()) return false;
        // Recomputed on each turn, so slices and interrupted polls share one deadline: with 50 ms
        // left, poll waits 50 and not 200. Less than a millisecond rounds down to 0 and ends the
        // wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) return true;
    }
}

bool Connection::read_more(bool idle) {
    char chunk[65536];
    for (;;) {
        if (!wait_readable(idle)) return false;
        // Non-blocking, because poll can report a socket ready and recv still find nothing; a
        // blocking call would then sit past the timeout. In that case the loop waits again, with a
        // fresh deadline.
        const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

bool Connection::send(std::string_view text) {
    // send may take only part of the text, so it goes on with the rest until all is handed over.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    while (!text.empty()) {
        const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the client went away mid-answer
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reading past buffer_ keeps the byte order only because the buffer is empty by then: with 4 bytes
// buffered and n of 10, the 4 are copied and the socket is asked for exactly 6. Nothing beyond `n`
// is taken, so the next chunk's header stays in the socket.
bool Connection::read_exactly(uint8_t* to, size_t n) {
    const size_t buffered = std::min(buffer_.size(), n);
    std::memcpy(to, buffer_.data(), buffered);
    buffer_.erase(0, buffered);
    to += buffered;
    n -= buffered;
    // The rest straight from the socket into place, in as few reads as it comes.
    while (n > 0) {
        const ssize_t got = recv(fd_, to, n, MSG_DONTWAIT);
        if (got > 0) {
            to += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The timeout applies to each silence, not to the whole read: a slow stream goes on as
        // long as bytes keep coming.
        if (!wait_readable()) return false;
    }
    return true;
}

// Gathers the whole stream in memory, then scans it as one item named "stream". Returns false when
// the connection cannot be used further: the client left, fell silent or went over the limit.
bool Connection::instream(const Command& c) {
    // Large streams grow in a mapping of their own (moved, never copied, and given back whole).
    PodVector<uint8_t> data;
    const uint64_t limit = server_.settings_.stream_max;
    for (;;) {
        while (buffer_.size() < 4)
            if (!read_more(false)) return false;
        // The loop above guarantees the 4 bytes, so the optional holds a value.
        const uint32_t length = *chunk_length(buffer_);
        buffer_.erase(0, 4);
        if (length == 0) break;
        // Checked on the announced length, before any memory is set aside for it. With a limit of
        // 100 and 60 bytes held, a chunk of 40 passes and one of 41 is refused.
        if (data.size() + length > limit) {
            // The rest of the stream cannot be skipped safely: the connection ends here.
            answer(c, "INSTREAM size limit exceeded. ERROR");
            return false;
        }
        if (!read_exactly(data.extend(length), length)) return false;
    }
    // Taken only once the stream is complete, so a reload that finished during the upload already
    // counts.
    const auto loaded = server_.current();
    ScanProgress progress;
    std::vector<SkippedItem> skipped;
    const std::vector<Detection> found = inspect_bytes(
        "stream", {data.data(), data.size()}, loaded->options, *loaded->set, progress, &skipped);
    if (!found.empty()) return answer(c, "stream: " + found.front().virus_name + " FOUND");
    for (const SkippedItem& item : skipped)
        if (item.reason == SkipReason::TooLarge)
            return answer(c, "stream: " + reason_words(item) + " ERROR");
    return answer(c, "stream: OK");
}

// Answers a SCAN or CONTSCAN with one line for each finding or error, or a single OK when there is
// none. Returns false only when an answer could not be sent; a refused or failed scan is answered
// and leaves a session open.
bool Connection::path_scan(const Command& c) {
    const fs::path path(c.argument);
    if (!path.is_absolute()) return answer(c, shown(path, c) + ": the path is not absolute ERROR");
    struct stat st {};
    // errno is kept at once, since the checks below make system calls of their own; 0 means the
    // path exists.
    const int missing = stat(path.c_str(), &st) == 0 ? 0 : errno;
    // A client of another user gets answers only about what it could read itself, and learns
    // that a path does not exist only where it could list the folder.
    if (!may_read(peer_, path)) {
        const bool say_missing = missing != 0 && may_list_parent(peer_, path);
        return answer(c, shown(path, c) + (say_missing ? ": No such file or directory. ERROR"
                                                       : ": Access denied. ERROR"));
    }
    if (missing != 0) return answer(c, shown(path, c) + ": " + std::strerror(missing) + ". ERROR");
    const auto loaded = server_.current();
    ScanRequest request = make_scan_request({path}, loaded->options, server_.context_.data_root);
    // The check above covers only the path named. What the scan meets below it is put to the same
    // test through this callback; for a trusted peer it stays unset.
    if (!peer_.trusted) request.may_read = [this](const fs::path& p) { return may_read(peer_, p); };
    ScanProgress progress;
    {
        // From here on Server::run can cancel this scan. Both sides use the pointer under
        // active_mutex_, so it is never followed after it has been cleared below.
        std::lock_guard lock(server_.active_mutex_);
        server_.active_[id_].progress = &progress;
    }
    PathScanObserver observer(progress, c.kind == Command::Kind::Scan);
    const Status scanned = execute_scan(request, *loaded->set, observer, progress);
    {
        std::lock_guard lock(server_.active_mutex_);
        server_.active_[id_].progress = nullptr;
    }
    if (!scanned) return answer(c, shown(path, c) + ": " + scanned.error().message + " ERROR");
    bool said = false;
    fs::path last;
    // Only neighbours are compared, so the one line a file relies on a file's detections standing
    // next to each other.
    for (const Detection& d : observer.detections()) {
        if (said && d.path == last) continue;  // one line a file: its first detection
        if (!answer(c, shown(d.path, c) + ": " + d.virus_name + " FOUND")) return false;
        said = true;
        last = d.path;
        if (c.kind == Command::Kind::Scan) break;
    }
    for (const SkippedItem& item : observer.skipped()) {
        if (item.reason == SkipReason::ArchiveIncomplete) {
            log::info(kTarget, "{}: {}", printable_path(item.path), item.detail);
            continue;
        }
        // A file in a folder the client cannot list is not named to it.
        if (!peer_.trusted && !may_list_parent(peer_, item.path)) continue;
        if (!answer(c, shown(item.path, c) + ": " + reason_words(item) + " ERROR")) return false;
        said = true;
    }
    if (!said) return answer(c, shown(path, c) + ": OK");
    return true;
}

// Handles one command per turn, in the order they arrived. Bytes already in buffer_ are tried
// before the socket is read, so commands sent in one packet are all served in a session.
void Connection::run() {
    bool session = false;
    uint64_t next_request = 0;
    for (;;) {
        Taken taken = take_command(buffer_);
        while (taken.state == Taken::State::NeedMore) {
            if (!read_more(true)) return;
            taken = take_command(buffer_);
        }
        if (taken.state == Taken::State::TooLong) {
            // A command that is too long was never parsed, so its framing is taken from the prefix
            // again.
            const Framing f =
                !buffer_.empty() && buffer_.front() == 'z' ? Framing::Nul : Framing::Newline;
            send(reply_line("Command too long. ERROR", f));
            return;
        }
        // Removed before the command runs: instream expects the first chunk length at the very
        // start of buffer_.
        buffer_.erase(0, taken.consumed);
        const Command& c = taken.command;
        // IDSESSION itself has number 0, and after it every command counts, unknown ones included:
        // PING then VERSION are answered as "1: PONG" and "2: Halvorne ...".
        request_ = session ? ++next_request : 0;
        bool go_on = true;
        switch (c.kind) {
            case Command::Kind::Ping:
                go_on = answer(c, "PONG");
                break;
            case Command::Kind::Version:
                go_on = answer(c, fmt::format("Halvorne {}/{}", kVersion,
                                              server_.current()->database_version));
                break;
            case Command::Kind::Reload:
                server_.reload();
                go_on = answer(c, "RELOADING");
                break;
            case Command::Kind::Scan:
            case Command::Kind::ContScan:
                go_on = path_scan(c);
                break;
            case Command::Kind::InStream:
                go_on = instream(c);
                break;
            case Command::Kind::IdSession:
                if (session) {
                    go_on = answer(c, "Session already started. ERROR");
                } else {
                    session = true;
                    request_ = 0;
                }
                break;
            case Command::Kind::End:
                return;
            case Command::Kind::Unknown:
                go_on = answer(c, "UNKNOWN COMMAND");
                break;
        }
        if (!go_on) return;
        // Outside a session a connection carries one command.
        if (!session) return;
    }
}

// Loads without holding set_mutex_, so clients go on being served with the old set meanwhile; only
// the swap is locked. A failed load leaves set_ untouched, and the outcome goes to the log, not to
// the client that asked.
void Server::reload_now() {
    const auto started = Clock::now();
    auto loaded = context_.load();
    if (!loaded) {
        log::error(kTarget, "reloading the signatures failed, keeping the loaded ones: {}",
                   one_line(loaded.error()));
        return;
    }
    auto fresh = std::make_shared<const LoadedSet>(std::move(*loaded));
    {
        std::lock_guard swap(set_mutex_);
        set_ = std::move(fresh);
    }
    log::info(kTarget, "signatures reloaded in {:.2f}s",
              std::chrono::duration<double>(Clock::now() - started).count());
}

// Drops the client from active_ and wakes both who may wait for that: the poll in run(), which may
// be ignoring the listeners at the connection limit, through wake_, and the wait at the stop
// through none_active_.
void Server::end_connection(uint64_t id) {
    std::lock_guard lock(active_mutex_);
    active_.erase(id);
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    none_active_.notify_all();
}

void Server::hand_over(Pending client) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(client));
    // Compared with the queue's length, not just with zero idle workers: a notified worker still
    // counts as idle until it gets the lock. With one idle and two clients queued, 2 > 1 starts a
    // second worker.
    if (queue_.size() > idle_workers_ && workers_ < settings_.max_connections) {
        try {
            std::thread(&Server::work, this).detach();
            // Counted after the start, which is in time: the new thread needs queue_mutex_, held
            // here, before it can touch the counters.
            ++workers_;
        } catch (const std::system_error& e) {
            // With other workers alive the client stays queued for one of them. With none, nobody
            // would ever take it, so it is dropped and its entry in active_ removed.
            if (workers_ == 0) {
                log::warn(kTarget, "cannot start a thread for a client: {}", e.what());
                const uint64_t id = queue_.back().id;
                queue_.pop_back();
                end_connection(id);
                return;
            }
        }
    }
    queue_wake_.notify_one();
}

void Server::work() {
    // As many idle workers as processors stay; more idle ones end after ten seconds.
    static const unsigned kept_idle = std::max(2u, std::thread::hardware_concurrency());
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        ++idle_workers_;
        const bool woken = queue_wake_.wait_for(
            lock, std::chrono::seconds(10), [&] { return !queue_.empty() || stopping_.load(); });
        --idle_workers_;
        if (queue_.empty()) {
            // idle_workers_ no longer includes this thread here. With kept_idle at 4 and five
            // idle, the first to time out sees 4 others and ends; the next sees 3 and stays. At
            // the stop, clients still queued are taken first.
            if (stopping_.load() || (!woken && idle_workers_ >= kept_idle)) break;
            continue;
        }
        Pending client = std::move(queue_.front());
        queue_.pop_front();
        // Released while serving, or the other workers and the accepting thread would wait for
        // this client.
        lock.unlock();
        serve_connection(std::move(client.fd), std::move(client.peer), client.id);
        lock.lock();
    }
    --workers_;
    // Notified with queue_mutex_ still held: this thread is detached, and run() can go on to
    // destroy the Server only after the lock is let go.
    workers_gone_.notify_all();
}

void Server::serve_connection(UniqueFd fd, Peer peer, uint64_t id) {
    // An exception leaving a detached thread would end the whole process; caught here, it costs
    // one connection.
    try {
        Connection(*this, fd.get(), std::move(peer), id).run();
    } catch (const std::exception& e) {
        log::error(kTarget, "a connection failed: {}", e.what());
    }
    fd.reset();
    end_connection(id);
}

// Returns an error when the daemon cannot start or poll fails, and success after a stop by signal.
// The signatures are loaded before any listener is opened, so no client is accepted without a set;
// unlike a reload, a failed first load is final.
Status Server::run() {
    // The signals are read here, from a descriptor; every thread started from now on (the
    // connections', the pool's) inherits them blocked.
    auto signal_fd = signals_as_descriptor();
    signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so neither end_connection nor the drain below can hang on it. Several
    // connections ending before the next read add up to a single wake-up.
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signal_fd || !wake_) return unexpected(os_error("preparing the daemon", errno));
    keep_heap_small();  // an idle daemon, or a second instance, keeps only what it uses
    const auto started = Clock::now();
    auto first = context_.load();
    if (!first) return unexpected(first.error());
    set_ = std::make_shared<const LoadedSet>(std::move(*first));

    std::vector<Listener> listeners = systemd_listeners();
    for (const fs::path& path : settings_.unix_sockets) {
        auto l = open_unix(path, settings_.socket_mode);
        if (!l) return unexpected(l.error());
        listeners.push_back(std::move(*l));
    }
    for (const std::string& spec : settings_.tcp) {
        auto l = open_tcp(spec);
        if (!l) return unexpected(l.error());
        listeners.push_back(std::move(*l));
    }
    // Declared after `listeners`, so it is destroyed first, while the vector it refers to still
    // exists. The inode check spares a socket that another process has put at the same path.
    struct RemoveSockets {
        std::vector<Listener>& listeners;
        ~RemoveSockets() {
            for (const Listener& l : listeners) {
                struct stat st {};
                if (!l.path.empty() && lstat(l.path.c_str(), &st) == 0 && st.st_ino == l.inode)
                    unlink(l.path.c_str());
            }
        }
    } remove_sockets{listeners};
    if (listeners.empty())
        return unexpected(Error{"nothing to listen on: give --socket PATH or --tcp HOST:PORT", {}});
    std::string where;
    for (const Listener& l : listeners)
        where += (where.empty() ? "" : ", ") + l.shown;
    log::info(kTarget, "ready in {:.2f}s with {} signatures, listening on {}",
              std::chrono::duration<double>(Clock::now() - started).count(),
              set_->set->counts.total, where);
    // Sent only now that the sockets are listening, so units ordered after this one can connect at
    // once.
    sd_notify(0, "READY=1");

    uint64_t next_id = 0;
    bool served_since_trim = false;
    while (!stopping_.load()) {
        size_t active;
        {
            std::lock_guard lock(active_mutex_);
            active = active_.size();
        }
        // At the bound, new clients wait in the listen queue until a connection ends.
        std::vector<pollfd> fds{{signal_fd->get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (active < settings_.max_connections)
            for (const Listener& l : listeners)
                fds.push_back({l.fd.get(), POLLIN, 0});
        // Once all is quiet for a second, the memory that connections' threads freed goes back
        // to the system: an idle daemon (and a second instance) keeps only what it uses.
        const int ready =
            poll(fds.data(), fds.size(), active == 0 && served_since_trim ? 1000 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error("waiting for clients", errno));
        }
        if (ready == 0) {
            malloc_trim(0);
            served_since_trim = false;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // A SIGHUP reloads and any other signal read here stops the daemon; 0 means there was
            // none to read.
            if (const int sig = read_signal(signal_fd->get()); sig == SIGHUP) {
                log::info(kTarget, "reloading the signatures (SIGHUP)");
                reload();
            } else if (sig != 0) {
                log::info(kTarget, "stopping ({})", sigabbrev_np(sig));
                stopping_.store(true);
            }
        }
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            (void)!read(wake_.get(), &n, sizeof n);
        }
        // Entries 0 and 1 are the signal and wake descriptors, so entry i belongs to listener i -
        // 2. At the limit no listener was added and the loop does not run.
        for (size_t i = 2; i < fds.size() && !stopping_.load(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const Listener& l = listeners[i - 2];
            UniqueFd client(accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            Peer peer = l.is_unix ? unix_peer(client.get()) : anonymous_peer();
            served_since_trim = true;
            const uint64_t id = ++next_id;
            {
                // Entered before the client is handed over: a quick worker could otherwise call
                // end_connection first, and the entry added afterwards would never go away.
                std::lock_guard lock(active_mutex_);
                active_[id] = Active{client.get()};
            }
            hand_over(Pending{std::move(client), std::move(peer), id});
        }
    }
    sd_notify(0, "STOPPING=1");
    for (Listener& l : listeners)
        l.fd.reset();  // no one else is let in
    // Answers under way get their grace; then their scans are cancelled and their sockets shut.
    std::unique_lock lock(active_mutex_);
    if (!none_active_.wait_for(lock, settings_.stop_grace, [&] { return active_.empty(); })) {
        log::warn(kTarget, "closing {} connections still open", active_.size());
        // Cancelling reaches a connection inside a path scan; the shutdown reaches one waiting in
        // poll, recv or send. The descriptors are only shut, not closed, as their owners still
        // hold them.
        for (auto& [id, a] : active_) {
            if (a.progress) a.progress->cancelled.store(true);
            shutdown(a.fd, SHUT_RDWR);
        }
        none_active_.wait_for(lock, std::chrono::seconds(5), [&] { return active_.empty(); });
    }
    bool left = !active_.empty();
    // Must come before queue_mutex_ is taken, to keep the lock order that hand_over uses.
    lock.unlock();
    {
        std::unique_lock queue_lock(queue_mutex_);
        // Idle workers would otherwise sleep out their ten seconds; woken, they find stopping_ set
        // and the queue empty, and end.
        queue_wake_.notify_all();
        // The wait stands left of the ||, so it takes place even when connections are already
        // known to be left.
        left = !workers_gone_.wait_for(queue_lock, std::chrono::seconds(2), [&] {
            return workers_ == 0;
        }) || left;
    }
    // A reload under way uses this Server, so it must finish before run() returns and the Server
    // is destroyed.
    reloader_.join();
    if (left) {
        // A connection thread still inside a scan would outlive what it uses.
        log::error(kTarget, "connections did not end; exiting now");
        std::_Exit(0);
    }
    return {};
}

}  // namespace

// The Server lives on this stack frame and is used by detached workers, which is why run() returns
// normally after a stop only once they have all ended.
Status serve(const ServeSettings& settings, ServeContext context) {
    Server server(settings, std::move(context));
    return server.run();
}

}  // namespace halvorne::daemon
