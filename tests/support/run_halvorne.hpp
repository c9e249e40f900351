// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Runs the built executable with a controlled environment and captures what it prints.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "db/cvd_writer.hpp"
#include "support/temp_dir.hpp"

namespace halvorne::testing {

// Path of the halvorne executable under test.
std::string halvorne_executable();

// Runs halvorne with `args`; the environment is the test's own with `set` applied on top
// (a value of "\x01unset" removes the variable).
ProcessResult run_halvorne(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& set = {});

inline const std::string kUnset = "\x01unset";

// The same, started through `wrapper` (argv of a program that runs the rest of its arguments:
// `timeout 20`, `sh -c 'ulimit -n 1024 && exec "$@"' sh`, ...).
ProcessResult run_halvorne_under(const std::vector<std::string>& wrapper,
                                 const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& set = {});

// A temporary data directory for the executable: signatures/main.cvd holds `members`, and
// `env` points the program at it with an unreachable mirror, so no run touches the network, and
// at a configuration folder of its own.
struct DataHome {
    TempDir tmp;
    std::filesystem::path home = tmp / "home";
    // The configuration file's place: the test's own, never the user's.
    std::filesystem::path config = tmp / "config/halvorne/config.toml";
    std::map<std::string, std::string> env{{"HALVORNE_HOME", home.native()},
                                           {"HALVORNE_MIRRORS", "http://127.0.0.1:9"},
                                           {"XDG_CONFIG_HOME", (tmp / "config").native()}};
    explicit DataHome(const std::vector<CvdMember>& members);
};

}  // namespace halvorne::testing
