// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>

// Runs a child process to its end and collects what it leaves, next to small helpers that set
// signal handling, heap thresholds and priority for the caller. run_process makes the pipes,
// spawns the child on them, publishes its pid in g_running_child, drains the pipes and only then
// reaps the child and turns the wait status into a ProcessResult. The signal handler reads the
// same pid, so it is atomic and goes back to 0 once the wait is over.
extern char** environ;

namespace halvorne {

namespace {

// Owns both ends of a pipe, with -1 for an end that is closed or was never opened, so the early
// returns of run_process close whatever is left. Must not be copied: both copies would close the
// same descriptor numbers.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

// The pointers lead into the strings of `v`, which must stay alive and unchanged while the result
// is used. The null entry at the end is how the spawn call finds the end of the list.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until each reaches end of file, without letting either fill up. Once
// `stop` is requested the child is sent SIGTERM (once), and its pipes are read to their end.
// `out_fd` -1: standard output is not a pipe of ours.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t child,
           std::stop_token stop, const std::function<void()>& tick) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // Counts the pipes not yet at their end. With `out_fd` -1 only standard error counts, and poll
    // skips the entry with the negative descriptor.
    int open = out_fd >= 0 ? 2 : 1;
    char buf[16384];
    bool ended = false;
    // Without a stop source or a tick there is nothing to look at between reads.
    const int wait_ms = stop.stop_possible() || tick ? 100 : -1;
    while (open > 0) {
        if (!ended && stop.stop_requested()) {
            kill(child, SIGTERM);
            ended = true;
        }
        if (tick) tick();
        // The timeout bounds how late a stop request or a tick can come while the child is silent;
        // output arriving sooner wakes the loop, and so calls `tick`, earlier.
        if (poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // One read per reported pipe, so this does not block. A hang-up also sets revents, and
            // the read then returns 0 once the buffered data is gone.
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a real error retires this pipe alone; the loop goes on for the
                // other.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// The child run_process is waiting for (0: none), for the signal handler below.
std::atomic<pid_t> g_running_child{0};

void end_child_and_die(int sig) {
    // Only async-signal-safe calls: the child goes first, then this process as the signal
    // would have ended it.
    const pid_t child = g_running_child.load();
    if (child > 0) kill(child, SIGTERM);
    // `sig` is blocked while its own handler runs, so the raised signal stays pending until the
    // handler returns. The default action restored here then ends the process, and its parent sees
    // the true signal as the cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void end_children_on_termination() {
    struct sigaction sa {};
    sa.sa_handler = end_child_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller's parent chose to ignore stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  const std::optional<std::vector<std::string>>& env,
                                  std::stop_token stop) {
    return run_process(argv, env, stop, ProcessOptions{});
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  const std::optional<std::vector<std::string>>& env,
                                  std::stop_token stop, const ProcessOptions& options) {
    if (argv.empty()) return unexpected(Error{"no program to run", {}});
    Pipe out, err;
    if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0)
        return unexpected(os_error(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 stay open across exec, while the pipe ends themselves are
    // close-on-exec. The child therefore keeps just descriptors 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&actions,
                                     options.stdout_fd >= 0 ? options.stdout_fd : out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    auto args = c_strings(argv);
    std::vector<char*> envp;
    if (env) envp = c_strings(*env);
    pid_t pid = 0;
    // The error number is the return value here, not errno.
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                                env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return unexpected(os_error(rc));
    g_running_child.store(pid);

    // The parent has to drop its write ends: while one is open the pipe never reaches end of file
    // and drain would not return. Closing the unused read end below also sets it to -1, which
    // tells drain that standard output is not captured.
    out.close_end(1);
    err.close_end(1);
    if (options.stdout_fd >= 0) out.close_end(0);
    ProcessResult result;
    drain(out.fd[0], err.fd[0], result.out, result.err, pid, stop, options.tick);
    int status = 0;
    // Waiting comes after draining, since a child blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            g_running_child.store(0);
            return unexpected(os_error(errno));
        }
    }
    g_running_child.store(0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

Result<UniqueFd> signals_as_descriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    // Blocking comes first: a signal that is not blocked would take its usual action instead of
    // waiting to be read from the descriptor.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    UniqueFd fd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (!fd) return unexpected(os_error(errno));
    return fd;
}

int read_signal(int fd) {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != sizeof info) return 0;
    return static_cast<int>(info.ssi_signo);
}

void keep_heap_small() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

std::string describe_status(const ProcessResult& r) {
    if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
    if (r.signal) {
        // Null for a number without a name, hence the fallback. Signal 15 gives "signal: 15
        // (SIGTERM)".
        const char* abbrev = sigabbrev_np(*r.signal);
        return fmt::format("signal: {} (SIG{})", *r.signal, abbrev ? abbrev : "UNKNOWN");
    }
    return "unknown status";
}

void lower_thread_priority() {
    // On Linux the nice value belongs to a thread, so passing the thread id leaves the other
    // threads of the process as they are.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10);
    // ioprio_set(IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7)); glibc has no
    // wrapper for it.
    constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowestLevel = 7;
    (void)syscall(SYS_ioprio_set, kWhoProcess, tid,
                  (kClassBestEffort << kClassShift) | kLowestLevel);
}

}  // namespace halvorne
