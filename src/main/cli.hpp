// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The command line: subcommands scan, update-db, info, quarantine, allow and help, or none for
// the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "core/expected.hpp"
#include "core/version.hpp"

namespace halvorne {

struct ScanCommand {
    std::vector<std::filesystem::path> paths;  // raw OS strings, command-line order
    bool quick = false;
    bool quarantine = false;
    bool no_archives = false;
    std::vector<std::string> exclude_files;           // --exclude, in order
    std::vector<std::string> exclude_folders;         // --exclude-dir, in order
    bool json = false;                                // --format json: JSON Lines on stdout
    std::optional<std::filesystem::path> files_from;  // --files-from: a list ("-": stdin)
    bool null_separated = false;                      // -0: that list is NUL-separated
    bool exit_code = false;                           // --exit-code: 1 detected, 0 clean, 2 error
};
struct UpdateDbCommand {};
struct InfoCommand {};
struct WindowCommand {};  // no subcommand given
struct QuarantineCommand {
    enum class Action { List, Restore, Delete, Empty };
    Action action = Action::List;
    int64_t id = 0;    // Restore and Delete
    bool yes = false;  // Empty: --yes, no question asked
};

struct AllowCommand {
    enum class Action { Add, List, Remove };
    Action action = Action::List;
    std::filesystem::path path;  // Add
    std::string signature;       // Add: empty for every rule
    int64_t id = 0;              // Remove
};

// The resident daemon: where it listens and its limits (unset ones come from the
// configuration file, else their defaults).
struct ServeCommand {
    std::vector<std::filesystem::path> sockets;  // --socket, repeatable
    std::vector<std::string> tcp;                // --tcp, repeatable
    std::optional<unsigned> socket_mode;         // --socket-mode (octal)
    std::optional<uint64_t> stream_max_mib;      // --stream-max-mib
    std::optional<uint64_t> max_connections;     // --max-connections
    std::optional<uint64_t> read_timeout_secs;   // --read-timeout
};

// Real-time protection, or (with `status`) what the running guard says of itself.
struct GuardCommand {
    std::vector<std::filesystem::path> paths;
    bool block = false;
    bool quarantine = false;
    bool status = false;
    size_t queue_bound = 1024;  // files held open for a scan (a hidden option, for tests)
};

struct Cli {
    std::variant<WindowCommand, ScanCommand, UpdateDbCommand, InfoCommand, QuarantineCommand,
                 AllowCommand, ServeCommand, GuardCommand>
        command;
};

// Parses the arguments (argv[0] is the program). Help and version requests are answered on
// `out` and give exit status 0; a parse error prints the error and usage on `err` and gives 2.
expected<Cli, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                      std::ostream& err);

}  // namespace halvorne
