// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Running a program directly (no shell) with empty input and both outputs captured.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace halvorne {

struct ProcessResult {
    std::optional<int> exit_code;  // set when the program exited normally
    std::optional<int> signal;     // set when a signal ended it
    std::string out;               // everything written to standard output
    std::string err;               // everything written to standard error
    bool success() const { return exit_code == 0; }
};

// Starts argv[0] (looked up on PATH when it has no "/") with `argv`, standard input from
// /dev/null, and waits for it. `env`, when given, replaces the environment ("NAME=value").
// Fails only when the program cannot be started (not found, not executable): the OS error.
// Once `stop` is requested the program is sent SIGTERM, and the result is what it left.
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  const std::optional<std::vector<std::string>>& env = {},
                                  std::stop_token stop = {});

// How a program run by run_process is connected beyond the defaults.
struct ProcessOptions {
    int stdout_fd = -1;          // the open file its standard output goes to; -1: captured
    std::function<void()> tick;  // called about every 100 ms while the program runs
};

// run_process with `options`: standard output written straight into a file of the caller's
// (ProcessResult::out then stays empty) and a regular call while waiting. Fails as
// run_process does.
Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  const std::optional<std::vector<std::string>>& env,
                                  std::stop_token stop, const ProcessOptions& options);

// Makes SIGINT, SIGTERM and SIGHUP end the program run_process is waiting for before they end
// this process (a download must not outlive the command that started it). Signals the parent
// set to be ignored stay ignored.
void end_children_on_termination();

// Puts the calling thread at background priority: CPU nice 10 and the lowest best-effort I/O
// level, so that work on it gives way to a window's thread. Lasts for the thread's life (an
// unprivileged thread cannot raise it again). Best effort: a refusal changes nothing.
void lower_thread_priority();

// For a resident process: blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in
// every thread it starts from then on) and gives a descriptor they are read from, with
// read_signal. Fails with the OS error.
Result<UniqueFd> signals_as_descriptor();

// The signal waiting on `fd` (from signals_as_descriptor); 0 when none could be read.
int read_signal(int fd);

// For a resident process whose threads free large buffers: fixed malloc thresholds (the
// adaptive ones rise after a large buffer is freed, and then what threads give back stays in
// their arenas), so buffers of 4 MiB and more are mappings of their own and a free megabyte
// at an arena's end is returned. Pair it with malloc_trim when the process is idle.
void keep_heap_small();

// "exit status: N" or "signal: N (SIGNAME)", the way a finished process is described.
std::string describe_status(const ProcessResult& r);

}  // namespace halvorne
