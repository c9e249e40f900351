// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "support/background.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Starts a child process, polls for its end and kills it when its owner goes away. The methods
// share pid_: positive from a successful spawn until the child is reaped, -1 after a failed spawn
// or once wait or kill_now has collected it. That reset keeps a later signal from reaching a
// process id the system may have reused. environment_with builds an environment list in the form
// the constructor takes.
extern char** environ;

namespace halvorne::testing {

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so descriptor 1 must already be the log when
    // it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of both arrays by a null pointer. The others point into argv and
    // env, which outlive the call.
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The result is an error number, not -1 with errno; on failure pid_ keeps its -1 and started()
    // is false.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
    kill_now();
}

std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child ended by SIGKILL (9) gives 137, as a shell would report it.
            return 128 + WTERMSIG(status);
        }
        // Checked after waitpid, so even a zero timeout polls once. pid_ stays set here, and wait
        // can be called again.
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Background::signal(int sig) {
    return pid_ > 0 && kill(pid_, sig) == 0;
}

void Background::kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so no zombie is left behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> environment_with(const std::vector<std::string>& set) {
    std::vector<std::string> out;
    // An entry without "=" is its own name: find gives npos and substr takes the whole string.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& s : set)
            replaced = replaced || name_of(s) == name_of(entry);
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

}  // namespace halvorne::testing
