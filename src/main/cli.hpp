// The command line: subcommands scan, update-db, info, quarantine and help, or none for the
// window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <variant>
#include <vector>
#include "core/expected.hpp"

namespace halvorne {

inline constexpr const char* kVersion = "0.1.0";

struct ScanCommand {
    std::vector<std::filesystem::path> paths;  // raw OS strings, command-line order
    bool quick = false;
    bool quarantine = false;
};
struct UpdateDbCommand {};
struct InfoCommand {};
struct WindowCommand {};  // no subcommand given
struct QuarantineCommand {
    enum class Action { List, Restore, Delete, Empty };
    Action action = Action::List;
    int64_t id = 0;  // Restore and Delete
};

struct Cli {
    std::variant<WindowCommand, ScanCommand, UpdateDbCommand, InfoCommand, QuarantineCommand>
        command;
};

// Parses the arguments (argv[0] is the program). Help and version requests are answered on
// `out` and give exit status 0; a parse error prints the error and usage on `err` and gives 2.
expected<Cli, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                      std::ostream& err);

}  // namespace halvorne
