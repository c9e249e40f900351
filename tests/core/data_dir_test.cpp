// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the choice, naming and creation of the data directory against made-up environments, so the
// caller's real variables and home don't matter. The function below turns a map and an optional
// password-database home into the two lookups that expand_home, choose_data_root and
// resolve_data_dir read from. The first tests compare text alone: which root is chosen and which
// paths are joined under it. The ResolveDataDir tests then touch the disk under a temporary
// directory, checking what is created, what is left alone and what a failure reports.
Environment fake_env(std::map<std::string, std::string> vars,
                     std::optional<std::string> password_home = std::nullopt) {
    // Both lambdas capture by value, so the Environment stays usable after the arguments of this
    // call are gone.
    return Environment{[vars](const char* name) -> std::optional<std::string> {
                           auto it = vars.find(name);
                           // A variable that is absent gives nullopt, while one set to "" gives an
                           // empty string. The root rules below treat the two differently, so they
                           // must not be merged here.
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                       },
                       [password_home] { return password_home; }};
}

TEST(ExpandHome, OnlyALeadingTildeOfTheUser) {
    const Environment env = fake_env({{"HOME", "/home/ann"}});
    // Only the tilde itself is replaced, so "~/" keeps its slash and becomes "/home/ann/". A tilde
    // followed by a name, or one further inside the path, leaves the text alone.
    const std::pair<const char*, const char*> cases[] = {
        {"~", "/home/ann"},
        {"~/", "/home/ann/"},
        {"~/Downloads", "/home/ann/Downloads"},
        {"~bob/x", "~bob/x"},
        {"/tmp/~/x", "/tmp/~/x"},
        {"Downloads", "Downloads"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(expand_home(in, env), out) << in;
    EXPECT_EQ(expand_home("~/x", fake_env({})), "~/x");  // no home known
}

TEST(DataDirRoot, FirstApplicableRuleWins) {
    // HALVORNE_HOME wins whenever it is set, even to "". Next comes XDG_DATA_HOME if absolute,
    // then HOME, then the password home. An empty HOME counts as unset. XDG_DATA_HOME applies only
    // when some home is known: with "/data" and no home at all the result is /var/lib/halvorne.
    const struct {
        std::map<std::string, std::string> vars;
        std::optional<std::string> password_home;
        std::string root;
    } cases[] = {
        {{{"HALVORNE_HOME", "/tmp/x"}, {"HOME", "/home/u"}}, "/pw", "/tmp/x"},
        {{{"HALVORNE_HOME", ""}, {"HOME", "/home/u"}}, "/pw", ""},
        {{{"HOME", "/home/u"}}, "/pw", "/home/u/.local/share/halvorne"},
        {{{"HOME", "/home/u/"}}, std::nullopt, "/home/u/.local/share/halvorne"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "/pw", "/data/halvorne"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}}, "/pw", "/home/u/.local/share/halvorne"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "/pw", "/home/u/.local/share/halvorne"},
        {{{"HOME", ""}}, "/pw", "/pw/.local/share/halvorne"},
        {{}, "/pw", "/pw/.local/share/halvorne"},
        {{{"XDG_DATA_HOME", "/data"}}, "/pw", "/data/halvorne"},
        {{{"XDG_DATA_HOME", "/data"}}, std::nullopt, "/var/lib/halvorne"},
        {{{"HOME", ""}}, "", "/var/lib/halvorne"},
    };
    for (const auto& c : cases) {
        // Comparing native text is stricter than comparing paths, which would treat
        // "/home/u//.local" and "/home/u/.local" as equal and hide a doubled slash.
        EXPECT_EQ(choose_data_root(fake_env(c.vars, c.password_home)).native(), c.root);
    }
}

TEST(DataDirPaths, JoinNamesUnderTheRootAsGiven) {
    const DataDir d = data_dir_at("/tmp/x");
    EXPECT_EQ(d.database.native(), "/tmp/x/halvorne.sqlite3");
    EXPECT_EQ(d.quarantine.native(), "/tmp/x/quarantine");
    EXPECT_EQ(d.signatures.native(), "/tmp/x/signatures");
    EXPECT_EQ(d.vault_key.native(), "/tmp/x/vault.key");
    EXPECT_EQ(data_dir_at("/tmp/x/").signatures.native(), "/tmp/x/signatures");
    // An empty root gives a bare relative name. A leading slash here would move the database to
    // the file system root.
    EXPECT_EQ(data_dir_at("").database.native(), "halvorne.sqlite3");
    EXPECT_EQ(data_dir_at("rel").root.native(), "rel");
}

TEST(ResolveDataDir, CreatesTheThreeDirectoriesOnly) {
    TempDir tmp;
    // None of the three levels exists yet, so the parents have to be created too.
    const auto root = tmp / "deep/er/x";
    auto dir = resolve_data_dir(fake_env({{"HALVORNE_HOME", root}}));
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(dir->root, root);
    EXPECT_TRUE(fs::is_directory(root / "quarantine"));
    EXPECT_TRUE(fs::is_directory(root / "signatures"));
    // The database and the key are only named by the result; creating them is not part of
    // resolving.
    EXPECT_FALSE(fs::exists(dir->database));
    EXPECT_FALSE(fs::exists(dir->vault_key));
    // Idempotent: a second call accepts the existing directories.
    auto again = resolve_data_dir(fake_env({{"HALVORNE_HOME", root}}));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->signatures, dir->signatures);
}

TEST(ResolveDataDir, EmptyHomeVariableMeansTheWorkingDirectory) {
    TempDir tmp;
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // which returns on failure and would otherwise leave later tests running in here.
    fs::current_path(tmp.path());
    auto dir = resolve_data_dir(fake_env({{"HALVORNE_HOME", ""}}));
    fs::current_path(before);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(dir->database.native(), "halvorne.sqlite3");
    EXPECT_TRUE(fs::is_directory(tmp / "quarantine"));
    EXPECT_TRUE(fs::is_directory(tmp / "signatures"));
}

TEST(ResolveDataDir, CreationFailureNamesTheDirectoryAndTheOsError) {
    TempDir tmp;
    // A regular file stands where a parent directory is needed, so creation fails with ENOTDIR,
    // number 20 on Linux.
    testing::write_file(tmp / "file", "x");
    const auto root = tmp / "file/halvorne";
    auto dir = resolve_data_dir(fake_env({{"HALVORNE_HOME", root}}));
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(format_report(dir.error()),
              "Error: resolving the Halvorne data directory\n\nCaused by:\n"
              "    0: creating directory " +
                  root.native() +
                  "\n"
                  "    1: Not a directory (os error 20)\n");
}

TEST(ResolveDataDir, StopsAtTheFailingDirectoryKeepingEarlierOnes) {
    TempDir tmp;
    const auto root = tmp / "x";
    // The file blocks only the second subdirectory. Quarantine is made before it and stays, as
    // nothing is rolled back.
    testing::write_file(root / "signatures", "a file in the way");
    auto dir = resolve_data_dir(fake_env({{"HALVORNE_HOME", root}}));
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().causes.at(0), "creating directory " + (root / "signatures").native());
    EXPECT_TRUE(fs::is_directory(root / "quarantine"));
}

}  // namespace
}  // namespace halvorne
