// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "main/cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <ostream>
#include <string_view>

namespace halvorne {

namespace {

// The help text of `app` as it stands under the top-level program.
std::string help_text(const CLI::App& app) {
    // CLI11 puts the string passed to help() in front of the app's own name, so the usage line of
    // scan reads "halvorne scan" as the user would type it. The top-level program has no parent
    // and prints under its own name.
    const CLI::App* parent = app.get_parent();
    return parent ? app.help(parent->get_name()) : app.help();
}

// The "Usage: ..." line that heads an app's help text.
std::string usage_line(const CLI::App& app) {
    const std::string help = help_text(app);
    // CLI11 offers the help only as one whole text, so the line is cut out of it. Without "Usage:"
    // the result is empty, and callers then print an empty line in its place.
    const size_t pos = help.find("Usage:");
    if (pos == std::string::npos) return {};
    // If no newline follows, find gives npos, and the huge count npos - pos makes substr stop at
    // the end of the text.
    return help.substr(pos, help.find('\n', pos) - pos);
}

// An entry id as the user typed it: decimal digits (leading zeros too, still decimal), with a
// minus sign at most, within the signed 64-bit range; nothing otherwise.
std::optional<int64_t> parse_entry_id(std::string_view text) {
    // One minus sign is set aside for the digit check alone. "--5" leaves "-5", which fails that
    // check, and a lone "-" leaves nothing, which fails as empty.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t id = 0;
    // The full text, sign included, is converted, so that -9223372036854775808 fits although its
    // digits alone would not. "010" gives 10 because the base is fixed at 10, and
    // 9223372036854775808 sets ec to out of range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// Follows CLI11's convention for validators: an empty string accepts the value, and anything else
// is the error message. As it runs the same parser as the later conversion, a value that passes
// here converts there too.
std::string check_entry_id(const std::string& text) {
    return parse_entry_id(text) ? std::string()
                                : "not a whole number from -9223372036854775808 to "
                                  "9223372036854775807: " +
                                      text;
}

}  // namespace

// Works in three stages: declare the options, parse the words before "--", then build the command
// struct from the results. CLI11 writes through references into the locals below, so they must
// stay alive until parsing is over. The error side of the result is an exit status and not
// necessarily a failure: 0 there means that help or the version was printed and nothing is left to
// run.
expected<Cli, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                      std::ostream& err) {
    CLI::App app{"Halvorne - a fast, low-memory antivirus", "halvorne"};
    app.set_version_flag("-V,--version", fmt::format("halvorne {}", kVersion));
    // Zero subcommands is valid and ends in WindowCommand. The limit of one lets the chain of
    // parsed() tests at the end treat the branches as exclusive.
    app.require_subcommand(0, 1);

    ScanCommand scan_values;
    // Collected as plain strings, then moved into scan_values.paths after parsing, where the words
    // behind "--" join them.
    std::vector<std::string> raw_paths;
    CLI::App* scan = app.add_subcommand("scan", "Scan a path and report any detections");
    scan->footer(
        "Archives (zip, 7z, rar, tar, cpio, ISO 9660, cab, ar) and compressed files (gzip,\n"
        "bzip2, xz, lzma, zstd) are scanned member by member, up to 8 levels deep.\n"
        "A path '-' scans standard input as one file named stdin.");
    scan->add_option("paths", raw_paths, "Paths to scan. Defaults to the quick-scan locations")
        ->type_name("PATHS");
    // disable_flag_override makes "--quick=false" a parse error, so the flag can be given or left
    // out but not switched off by a value.
    scan->add_flag("--quick", scan_values.quick, "Skip section-hash matching for a faster scan")
        ->disable_flag_override();
    scan->add_flag("--quarantine", scan_values.quarantine,
                   "Quarantine every detection instead of only reporting it")
        ->disable_flag_override();
    scan->add_flag("--no-archives", scan_values.no_archives,
                   "Do not look inside archives and compressed files (zip, 7z, rar, tar, gzip, "
                   "...)")
        ->disable_flag_override();
    // A vector option in CLI11 takes all the values that follow it. With allow_extra_args(false)
    // it takes one per occurrence, so in "--exclude '*.iso' /home" the folder stays a path to
    // scan. TakeAll then gathers the repeated occurrences in order.
    scan->add_option("--exclude", scan_values.exclude_files,
                     "Leave out files whose path or name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::string format = "text";
    // IsMember rejects other words while parsing, so the later comparison with "json" has just two
    // cases to tell apart.
    scan->add_option("--format", format, "The report: text (for people) or json (JSON Lines)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    std::string files_from;
    scan->add_option("--files-from", files_from,
                     "Also scan the paths listed in FILE, one per line ('-': standard input)")
        ->type_name("FILE");
    // Has an effect only together with --files-from, since the separator is used nowhere but in
    // reading that list.
    scan->add_flag("-0,--null", scan_values.null_separated,
                   "The --files-from list is separated by NUL bytes, not lines")
        ->disable_flag_override();
    scan->add_flag("--exit-code", scan_values.exit_code,
                   "Exit 1 when something was detected, 0 when clean, 2 on an error")
        ->disable_flag_override();
    // Limited to one value per occurrence for the same reason as --exclude: a path written after
    // the pattern must not become a second pattern.
    scan->add_option("--exclude-dir", scan_values.exclude_folders,
                     "Do not enter folders whose path or name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::App* update = app.add_subcommand("update-db", "Download the latest signature databases");
    CLI::App* info =
        app.add_subcommand("info", "Show information about the loaded signature database");
    CLI::App* quarantine =
        app.add_subcommand("quarantine", "List, restore or delete quarantined files");
    // Exactly one action must be named; a bare "halvorne quarantine" is a parse error and does not
    // fall back to list.
    quarantine->require_subcommand(1, 1);
    QuarantineCommand quarantine_values;
    CLI::App* q_list =
        quarantine->add_subcommand("list", "List the quarantined files, newest first");
    CLI::App* q_restore =
        quarantine->add_subcommand("restore", "Put a quarantined file back where it was");
    // The id is read as text and checked here: a number parser would take "010" as octal and
    // clamp what is out of range, so another entry than the one typed would be acted on.
    std::string id_text;
    // restore, delete and allow remove all store their id in id_text. They can share it because
    // one command line can select just one of them.
    q_restore->add_option("ID", id_text, "The entry's id, as listed")
        ->required()
        ->check(check_entry_id, "", "ID");
    CLI::App* q_delete =
        quarantine->add_subcommand("delete", "Destroy a quarantined file for good");
    q_delete->add_option("ID", id_text, "The entry's id, as listed")
        ->required()
        ->check(check_entry_id, "", "ID");
    CLI::App* q_empty = quarantine->add_subcommand(
        "empty", "Destroy every quarantined file (asks first on a terminal)");
    q_empty->add_flag("-y,--yes", quarantine_values.yes,
                      "Do not ask for confirmation (needed without a terminal)");
    CLI::App* allow =
        app.add_subcommand("allow", "Keep files you trust from being reported (false positives)");
    allow->require_subcommand(1, 1);
    AllowCommand allow_values;
    std::string allow_path;
    CLI::App* a_add =
        allow->add_subcommand("add", "Allow a file as its content is now; a change is scanned");
    a_add->add_option("PATH", allow_path, "The file")->required();
    a_add
        ->add_option("--signature", allow_values.signature,
                     "Allow it for this rule only (default: every rule)")
        ->type_name("NAME");
    CLI::App* a_list = allow->add_subcommand("list", "List the allowed files, oldest first");
    CLI::App* a_remove = allow->add_subcommand("remove", "Take a file off the allow-list");
    a_remove->add_option("ID", id_text, "The entry's id, as listed")
        ->required()
        ->check(check_entry_id, "", "ID");
    std::vector<std::string> help_topics;
    CLI::App* serve = app.add_subcommand(
        "serve", "Run as a resident scanning daemon for mail and file servers (line protocol)");
    ServeCommand serve_values;
    std::vector<std::string> socket_paths;
    std::string socket_mode_text;
    // Values after the first are not held back here as they are for --exclude: serve has no
    // positional arguments that the option could swallow.
    serve->add_option("--socket", socket_paths, "Listen on this UNIX socket (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve
        ->add_option("--tcp", serve_values.tcp,
                     "Listen on [HOST:]PORT (repeatable; HOST defaults to 127.0.0.1)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Kept as text so that it can be read in base 8 later. One to four octal digits give at most
    // 7777, or 4095 in decimal, so the later std::stoul can neither throw nor overflow; "888" and
    // "rw" are refused here.
    serve
        ->add_option("--socket-mode", socket_mode_text,
                     "Permissions of the UNIX sockets, in octal (default 666)")
        ->check([](const std::string& v) -> std::string {
            if (v.empty() || v.size() > 4 || v.find_first_not_of("01234567") != std::string::npos)
                return "an octal mode such as 660";
            return "";
        });
    // The target is an optional: left unset when the option is absent, it lets run_serve fall back
    // to the configuration file. The upper bound of 4096 MiB becomes 4294967296 bytes after
    // run_serve's shift, well within 64 bits.
    serve
        ->add_option("--stream-max-mib", serve_values.stream_max_mib,
                     "Largest INSTREAM accepted, in MiB (default 100)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{4096}));
    // The bound also keeps the value within an unsigned int, to which run_serve narrows it.
    serve
        ->add_option("--max-connections", serve_values.max_connections,
                     "Clients served at once; the others wait (default 128)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{100000}));
    serve
        ->add_option("--read-timeout", serve_values.read_timeout_secs,
                     "Seconds a client may stay silent before it is closed (default 30)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{86400}));
    CLI::App* guard = app.add_subcommand(
        "guard", "Real-time protection: scan files as they are written (root or CAP_SYS_ADMIN)");
    GuardCommand guard_values;
    std::vector<std::string> guard_paths;
    guard->add_option("paths", guard_paths, "Folders to watch (with what is mounted inside them)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    guard->add_flag("--block", guard_values.block,
                    "Refuse opening or running a file whose content is detected");
    guard->add_flag("--quarantine", guard_values.quarantine,
                    "Move every detected file into the quarantine vault");
    guard->add_flag("--status", guard_values.status,
                    "Say whether a guard runs, since when, and what it has done");
    // An empty group name keeps an option out of CLI11's help text while it still parses.
    guard->add_option("--queue-bound", guard_values.queue_bound)
        ->check(CLI::Range(size_t{1}, size_t{65536}))
        ->group("");
    CLI::App* help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Takes several words, so that "help quarantine restore" can name a nested subcommand.
    help->add_option("COMMAND", help_topics, "The subcommand whose help to print");

    // Everything after the first "--" is a path, even when it looks like an option. The parser
    // mishandles "--" once a positional value was given, so it only sees the part before it.
    // Set after the subcommands are made: they would take it over, and it speaks of the program
    // as a whole.
    app.footer(
        "Without a subcommand, opens the desktop window.\n\n"
        "Environment: HALVORNE_HOME (the data directory), HALVORNE_LOG (log filter, e.g.\n"
        "halvorne=debug), HALVORNE_LOG_STYLE (always|never), HALVORNE_MIRRORS (download URLs).\n"
        "Data directory: $HALVORNE_HOME, else $XDG_DATA_HOME/halvorne or\n"
        "~/.local/share/halvorne, else /var/lib/halvorne.\n"
        "Exit status: 0 success (also when threats were found), 1 a command failed,\n"
        "2 the command line did not parse. See halvorne(1).");
    // Without a marker the whole command line goes to the parser. For "halvorne scan a -- -b" argc
    // is 5 and the marker is at index 3, so the parser gets the first three words.
    int parsed_argc = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            parsed_argc = i;
            break;
        }
    }
    // Skips the marker itself: in the same example the range starts at index 4 and holds "-b".
    // When there is no marker parsed_argc + 1 lies past the end, and std::min brings it back to
    // argc, which gives an empty range.
    std::vector<std::string> after_marker(argv + std::min(parsed_argc + 1, argc), argv + argc);

    try {
        app.parse(parsed_argc, argv);
        // Words after "--" have a meaning for scan alone. The parser did not see them, so the
        // error it would have raised is thrown here, inside the try block, and "halvorne info --
        // x" is reported like any other unexpected argument.
        if (!after_marker.empty() && !scan->parsed()) throw CLI::ExtrasError(after_marker);
    } catch (const CLI::CallForHelp& e) {
        // In CLI11 the help and version requests are exceptions derived from ParseError, so their
        // handlers must stand before the general one, or they would be printed as errors with
        // status 2. exit() writes the text and returns 0.
        return unexpected(app.exit(e, out, err));
    } catch (const CLI::CallForAllHelp& e) {
        return unexpected(app.exit(e, out, err));
    } catch (const CLI::CallForVersion& e) {
        return unexpected(app.exit(e, out, err));
    } catch (const CLI::ParseError& e) {
        // Finds the deepest subcommand the parser had entered, so that a bad id in "quarantine
        // restore abc" shows the usage of restore. Subcommands nest two levels deep here, hence
        // the two loops; if the error came before any subcommand, app itself is used.
        const CLI::App* failed = &app;
        for (CLI::App* sub : app.get_subcommands()) {
            failed = sub;
            for (CLI::App* inner : sub->get_subcommands())
                failed = inner;
        }
        const std::string usage = usage_line(*failed);
        err << "error: " << e.what() << "\n\n"
            << usage << "\n\nFor more information, try '--help'.\n";
        return unexpected(2);
    }

    if (help->parsed()) {
        app.clear();  // otherwise the top level describes the parsed subcommand
        const CLI::App* topic = &app;
        // Each word goes one level down from the last one found. With no words the topic stays the
        // top-level program. The const_cast is allowed because the pointer leads to app or its
        // subcommands, none of which is a const object.
        for (const auto& name : help_topics) {
            try {
                topic = const_cast<CLI::App*>(topic)->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                // Shows the top-level usage even when the unknown name came after a known one, as
                // in "help quarantine foo".
                err << "error: unrecognized subcommand '" << name << "'\n\n"
                    << usage_line(app) << "\n\nFor more information, try '--help'.\n";
                return unexpected(2);
            }
        }
        out << help_text(*topic);
        return unexpected(0);
    }
    // The variant starts out as its first alternative, WindowCommand, and keeps it when none of
    // the branches below applies.
    Cli cli;
    if (scan->parsed()) {
        scan_values.json = format == "json";
        if (!files_from.empty()) scan_values.files_from = files_from;
        // Paths before the marker come first, then those after it, which keeps the order typed. A
        // "-" behind the marker is stored like one before it, so run_scan still takes it as
        // standard input.
        for (auto& p : raw_paths)
            scan_values.paths.emplace_back(std::move(p));
        for (auto& p : after_marker)
            scan_values.paths.emplace_back(std::move(p));
        cli.command = std::move(scan_values);
    } else if (update->parsed()) {
        cli.command = UpdateDbCommand{};
    } else if (info->parsed()) {
        cli.command = InfoCommand{};
    } else if (quarantine->parsed()) {
        using Action = QuarantineCommand::Action;
        // Exactly one action was parsed, so when none of the three tests holds it must have been
        // list.
        quarantine_values.action = q_restore->parsed()  ? Action::Restore
                                   : q_delete->parsed() ? Action::Delete
                                   : q_empty->parsed()  ? Action::Empty
                                                        : Action::List;
        (void)q_list;
        // The id stays 0 for list and empty, which have none. The fallback in value_or is not
        // reached, as check_entry_id has already accepted this text.
        if (!id_text.empty()) quarantine_values.id = parse_entry_id(id_text).value_or(0);
        cli.command = quarantine_values;
    } else if (guard->parsed()) {
        for (const std::string& p : guard_paths)
            guard_values.paths.emplace_back(p);
        // CLI11 sees the folders as optional because --status needs none; that one of the two must
        // be given is checked here, with the status of a parse error.
        if (guard_values.paths.empty() && !guard_values.status) {
            err << "guard: give the folders to watch, or --status\n";
            return unexpected(2);
        }
        cli.command = std::move(guard_values);
    } else if (serve->parsed()) {
        for (const std::string& p : socket_paths)
            serve_values.sockets.emplace_back(p);
        // Base 8 turns "660" into 432, and "0660" into the same number. Without the option
        // socket_mode stays unset and the daemon's own setting applies.
        if (!socket_mode_text.empty())
            serve_values.socket_mode =
                static_cast<unsigned>(std::stoul(socket_mode_text, nullptr, 8));
        cli.command = std::move(serve_values);
    } else if (allow->parsed()) {
        using Action = AllowCommand::Action;
        allow_values.action = a_add->parsed()      ? Action::Add
                              : a_remove->parsed() ? Action::Remove
                                                   : Action::List;
        (void)a_list;
        // Empty for list and remove, whose handling in run_allow does not read it.
        allow_values.path = allow_path;
        if (!id_text.empty()) allow_values.id = parse_entry_id(id_text).value_or(0);
        cli.command = std::move(allow_values);
    }
    return cli;
}

}  // namespace halvorne
