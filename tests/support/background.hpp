// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A program started in the background for a test (an X server, the window): its output goes
// to a file, and it is killed when the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorne::testing {

class Background {
  public:
    // Starts argv[0] (a path, or looked up on PATH) with the environment `env`
    // ("NAME=value"); standard input from /dev/null, both outputs appended to `log`.
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status once it has ended within `timeout` (a signal counts as 128 + N).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill_now();
    // Sends `sig` while it runs; false once it has ended.
    bool signal(int sig);

  private:
    pid_t pid_ = -1;
};

// The environment of this process with `set` ("NAME=value") replacing or adding variables.
std::vector<std::string> environment_with(const std::vector<std::string>& set);

}  // namespace halvorne::testing
