// Runs the built executable with a controlled environment and captures what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace halvorne::testing {

// Path of the halvorne executable under test.
std::string halvorne_executable();

// Runs halvorne with `args`; the environment is the test's own with `set` applied on top
// (a value of "\x01unset" removes the variable).
ProcessResult run_halvorne(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& set = {});

inline const std::string kUnset = "\x01unset";

}  // namespace halvorne::testing
