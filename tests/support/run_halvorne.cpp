// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "support/run_halvorne.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

// Runs the built executable as a child process and returns its result, with the test's environment
// and the caller's changes merged. run_halvorne is run_halvorne_under with an empty wrapper; an
// error from run_process becomes an exception.
extern char** environ;

namespace halvorne::testing {

std::string halvorne_executable() {
    return HALVORNE_EXECUTABLE;
}

ProcessResult run_halvorne(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& set) {
    return run_halvorne_under({}, args, set);
}

ProcessResult run_halvorne_under(const std::vector<std::string>& wrapper,
                                 const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // Inherited variables named in `set` are left out here, so no name occurs twice and a
        // kUnset one, skipped below, is really gone.
        if (!set.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : set)
        if (value != kUnset) env.push_back(name + "=" + value);
    // The wrapper comes first: {"timeout", "20"} with {"scan"} gives timeout 20, the executable,
    // scan.
    std::vector<std::string> argv = wrapper;
    argv.push_back(halvorne_executable());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, env);
    if (!r) throw std::runtime_error("cannot start halvorne: " + r.error().message);
    return *r;
}

DataHome::DataHome(const std::vector<CvdMember>& members) {
    std::filesystem::create_directories(home / "signatures");
    EXPECT_TRUE(write_cvd(home / "signatures/main.cvd", members));
}

}  // namespace halvorne::testing
