// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include <sstream>

#include "main/cli.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::run_halvorne;
using testing::TempDir;

// Checks how command lines are understood, first in-process and then through the executable. Most
// CommandLine tests go through this helper, which runs the parser with string streams for its
// output and hands back the result plus the captured text. The result is either a Cli whose
// command variant tells which subcommand was chosen, or an exit status: 0 when help was printed, 2
// for a mistake. The Executable tests and the last two CommandLine tests start the program
// instead, because they look at exit codes, standard error and the file system.
expected<Cli, int> parse(std::vector<const char*> args, std::string* out = nullptr,
                         std::string* err = nullptr) {
    // The parser is called as main would call it, so slot 0 has to hold a program name. The vector
    // is a by-value copy, so a caller's args[0] is still its own first word afterwards. No null
    // pointer closes the array, so only the count marks its end.
    args.insert(args.begin(), "halvorne");
    std::ostringstream o, e;
    auto r = parse_command_line(static_cast<int>(args.size()), args.data(), o, e);
    // Assignment replaces the old text, so a test may pass the same string to several calls.
    if (out) *out = o.str();
    if (err) *err = e.str();
    return r;
}

TEST(CommandLine, ScanKeepsRawPathsAndFlags) {
    // The bytes FF FE are not valid UTF-8 and must still arrive unchanged, since a Linux file name
    // can hold them. Options may stand between and after paths, and after "--" even "-dash" counts
    // as a path, which gives three paths.
    auto cli = parse({"scan", "--quick", "a", "/b/\xFF\xFE", "--quarantine", "--", "-dash"});
    ASSERT_TRUE(cli.has_value());
    const auto& scan = std::get<ScanCommand>(cli->command);
    ASSERT_EQ(scan.paths.size(), 3u);
    EXPECT_EQ(scan.paths[1].native(), "/b/\xFF\xFE");
    EXPECT_EQ(scan.paths[2].native(), "-dash");
    EXPECT_TRUE(scan.quick);
    EXPECT_TRUE(scan.quarantine);

    // No path is not an error: the list stays empty, so the parser itself fills in no default
    // locations.
    auto bare = parse({"scan"});
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(std::get<ScanCommand>(bare->command).paths.empty());
    EXPECT_FALSE(std::get<ScanCommand>(bare->command).quick);
}

TEST(CommandLine, ExclusionsRepeatAndKeepTheirOrder) {
    // Each option takes exactly the next argument, so "a" in the middle remains the only path. The
    // two kinds are interleaved here to show that they land in separate lists, each in the order
    // given.
    auto cli = parse({"scan", "--exclude", "*.iso", "--exclude-dir", "node_modules", "a",
                      "--exclude", "b c", "--exclude-dir", "[x]"});
    ASSERT_TRUE(cli.has_value());
    const auto& scan = std::get<ScanCommand>(cli->command);
    EXPECT_EQ(scan.exclude_files, (std::vector<std::string>{"*.iso", "b c"}));
    EXPECT_EQ(scan.exclude_folders, (std::vector<std::string>{"node_modules", "[x]"}));
    ASSERT_EQ(scan.paths.size(), 1u);
    EXPECT_EQ(scan.paths[0], "a");
}

TEST(CommandLine, AllowAddListRemove) {
    auto add = parse({"allow", "add", "/x/\xFF", "--signature", "Win.A-1"});
    ASSERT_TRUE(add.has_value());
    const auto& a = std::get<AllowCommand>(add->command);
    EXPECT_EQ(a.action, AllowCommand::Action::Add);
    EXPECT_EQ(a.path.native(), "/x/\xFF");
    EXPECT_EQ(a.signature, "Win.A-1");
    EXPECT_EQ(std::get<AllowCommand>(parse({"allow", "list"})->command).action,
              AllowCommand::Action::List);
    // The id is read as decimal despite its leading zero: 12, where octal would give 10. The
    // command is copied because the parse result it sits in is gone at the end of the statement.
    const auto removed = std::get<AllowCommand>(parse({"allow", "remove", "012"})->command);
    EXPECT_EQ(removed.action, AllowCommand::Action::Remove);
    EXPECT_EQ(removed.id, 12);
    // In turn: no action, an add without a path, an id in hexadecimal, and an unknown action.
    for (auto args : std::vector<std::vector<const char*>>{
             {"allow"}, {"allow", "add"}, {"allow", "remove", "0x1"}, {"allow", "forget"}})
        EXPECT_EQ(parse(args).error(), 2) << args.back();
}

TEST(CommandLine, SubcommandsAndTheWindow) {
    // An empty command line is valid and selects the window rather than printing usage.
    EXPECT_TRUE(std::holds_alternative<WindowCommand>(parse({})->command));
    EXPECT_TRUE(std::holds_alternative<UpdateDbCommand>(parse({"update-db"})->command));
    EXPECT_TRUE(std::holds_alternative<InfoCommand>(parse({"info"})->command));
}

TEST(CommandLine, ParseErrorsGiveStatusTwoWithUsage) {
    // Besides unknown words and options at both levels, the list has a surplus argument, help for
    // a subcommand that does not exist, and a value given to a flag that takes none.
    for (auto args : std::vector<std::vector<const char*>>{{"bogus"},
                                                           {"scan", "--nope"},
                                                           {"info", "extra"},
                                                           {"-q"},
                                                           {"scan", "-x"},
                                                           {"help", "nope"},
                                                           {"scan", "--quick=yes"}}) {
        std::string out, err;
        auto r = parse(args, &out, &err);
        // This has to stop the test, because error() may only be read when there is no value.
        ASSERT_FALSE(r.has_value()) << args[0];
        EXPECT_EQ(r.error(), 2);
        EXPECT_TRUE(out.empty());
        EXPECT_NE(err.find("Usage: halvorne"), std::string::npos) << err;
    }
}

TEST(CommandLine, HelpTextsCarryTheFixedWording) {
    std::string out;
    // Help comes back on the error side with status 0: there is no command to run, yet nothing
    // failed.
    auto r = parse({"--help"}, &out);
    EXPECT_EQ(r.error(), 0);
    for (const char* text :
         {"Halvorne - a fast, low-memory antivirus", "Scan a path and report any detections",
          "Download the latest signature databases",
          "Show information about the loaded signature database",
          "List, restore or delete quarantined files", "Environment: HALVORNE_HOME",
          "Exit status: 0 success (also when threats were found), 1 a command failed,"})
        EXPECT_NE(out.find(text), std::string::npos) << text;

    for (auto args : std::vector<std::vector<const char*>>{{"scan", "-h"}, {"help", "scan"}}) {
        // Both spellings must give the same subcommand help. The string is overwritten on each
        // pass, so text from an earlier call cannot satisfy the checks.
        r = parse(args, &out);
        EXPECT_EQ(r.error(), 0);
        for (const char* text : {"Usage: halvorne scan", "PATHS",
                                 "Paths to scan. Defaults to the quick-scan locations",
                                 "Skip section-hash matching for a faster scan",
                                 "Quarantine every detection instead of only reporting it"})
            EXPECT_NE(out.find(text), std::string::npos) << text;
    }
    r = parse({"help"}, &out);
    EXPECT_EQ(r.error(), 0);
    EXPECT_NE(out.find("Usage: halvorne [OPTIONS]"), std::string::npos) << out;
}

TEST(Executable, VersionAndHelpCreateNothing) {
    TempDir tmp;
    // Only the path is made up here; the folder is left uncreated so that the check after the loop
    // can tell whether any run made it.
    const auto home = tmp / "home";
    for (auto args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--help"}, {"help"}, {"scan", "--help"}, {"info", "-h"}}) {
        auto r = run_halvorne(args, {{"HALVORNE_HOME", home}});
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_TRUE(r.err.empty()) << r.err;
        if (args[0] == "--version" || args[0] == "-V") {
            EXPECT_EQ(r.out, std::string("halvorne ") + kVersion + "\n");
        }
    }
    EXPECT_FALSE(fs::exists(home));
}

TEST(Executable, UnknownSubcommandExitsTwoOnStandardError) {
    auto r = run_halvorne({"frobnicate"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("frobnicate"), std::string::npos);
}

TEST(Executable, FlowErrorPrintsTheReportAndExitsOne) {
    TempDir tmp;
    testing::write_file(tmp / "file", "x");
    // The parent of this path is a regular file, so creating the directory fails with ENOTDIR,
    // which is error 20 on Linux, even for root.
    const std::string root = tmp / "file/sub";
    auto r = run_halvorne({"info"}, {{"HALVORNE_HOME", root}});
    EXPECT_EQ(r.exit_code, 1);
    // The whole of standard error is compared, so one extra line, such as a log message, fails the
    // test.
    EXPECT_EQ(r.err,
              "Error: resolving the Halvorne data directory\n\nCaused by:\n"
              "    0: creating directory " +
                  root +
                  "\n"
                  "    1: Not a directory (os error 20)\n");
    EXPECT_TRUE(r.out.empty());
}

// An empty or unusable HALVORNE_LOG is pointed out, and the default level is used: the user
// still sees the program's warnings and its progress.
TEST(CommandLine, AnUnusableLogFilterIsAWarningNotSilence) {
    TempDir tmp;
    for (const char* filter : {"", "halvorne=loud"}) {
        // The scanned path does not exist and the exit status is left unchecked: only the warning
        // about the filter matters here. It quotes the value as given, so the empty one shows as a
        // pair of quotes.
        auto r = run_halvorne({"scan", (tmp / "missing").native()},
                              {{"HALVORNE_HOME", (tmp / "home").native()},
                               {"HALVORNE_MIRRORS", "http://127.0.0.1:9"},
                               {"HALVORNE_LOG", filter}});
        EXPECT_NE(r.err.find(std::string("HALVORNE_LOG=\"") + filter +
                             "\" is not a log filter; using \"halvorne=info,warn\""),
                  std::string::npos)
            << r.err;
    }
}

// What the program does without a subcommand is said by the top-level help alone.
TEST(CommandLine, OnlyTheTopLevelHelpSpeaksOfTheWindow) {
    const std::string window = "Without a subcommand, opens the desktop window.";
    EXPECT_NE(run_halvorne({"--help"}).out.find(window), std::string::npos);
    EXPECT_NE(run_halvorne({"help"}).out.find(window), std::string::npos);
    // The first element spells out its type because the loop could not deduce one from bare inner
    // braces. Each case needs at least two words, since the failure message reads args[1].
    for (const std::vector<std::string>& args : {std::vector<std::string>{"scan", "--help"},
                                                 {"quarantine", "--help"},
                                                 {"quarantine", "list", "--help"},
                                                 {"info", "--help"},
                                                 {"help", "allow"}}) {
        const auto r = run_halvorne(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out.find(window), std::string::npos) << args[0] << " " << args[1];
    }
}

}  // namespace
}  // namespace halvorne
