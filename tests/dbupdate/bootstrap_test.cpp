// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/log.hpp"
#include "db/cvd_writer.hpp"
#include "dbupdate/bootstrap.hpp"
#include "dbupdate/mirror.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::TempDir;
using testing::write_file;

// Exercises the way a signature database becomes part of a loaded set: recognising the file by
// name, importing it from a folder or a system directory, falling back to a download callback, and
// reading the directory. The tests build small databases in a temporary directory with write_db,
// call one entry point and compare names, counts, files and exact error texts. LogCapture gathers
// log lines where their order matters. The hash below goes into the signature lines of those
// databases.
const std::string kMd5 = "44d88612fea8a8f36de82e1278abb02f";

// A failed ASSERT_TRUE returns from this helper alone, so the calling test would run on without
// its database.
void write_db(const fs::path& p, const std::string& lines) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_cvd(p, {{"x.hdb", lines}}));
}

// The capture callback holds this object's address, so an instance has to stay where it was built
// until the destructor removes the callback. A line comes out as level, target and message, such
// as "info halvorne: imported 2 database files".
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        log::set_capture([this](log::Level l, std::string_view target, std::string_view m) {
            lines.push_back(std::string(log::level_name(l)) + " " + std::string(target) + ": " +
                            std::string(m));
        });
    }
    ~LogCapture() { log::set_capture(nullptr); }
};

// One rule says what a database file is, for the test whether there are any and for the load.
TEST(CvdFileNames, OneRuleForTheTestAndTheLoad) {
    TempDir tmp;
    write_file(tmp / "a/.cvd", "x");
    write_file(tmp / "a/main.cvd.partial", "x");
    write_file(tmp / "a/cvd", "x");
    // None of the three names counts: one has nothing before the extension, one goes on after it,
    // one has no dot.
    EXPECT_FALSE(has_database_files(tmp / "a"));
    // A directory that does not exist answers false here; there is no error to handle.
    EXPECT_FALSE(has_database_files(tmp / "missing"));
    const std::pair<const char*, bool> names[] = {
        {"MAIN.CVD", true}, {"b.cvd", true},          {"x.Cvd", true},  {".cvd", false},
        {"cvd", false},     {"a.cvd.partial", false}, {"a.cvdx", false}};
    for (const auto& [name, is_db] : names)
        EXPECT_EQ(is_database_file_name(name), is_db) << name;
    write_file(tmp / "a/MAIN.CVD", "x");
    write_file(tmp / "a/b.cvd", "x");
    EXPECT_TRUE(has_database_files(tmp / "a"));
    auto listed = list_database_files(tmp / "a");
    ASSERT_TRUE(listed);
    // Comparing vectors fixes the order too: "MAIN.CVD" precedes "b.cvd" because upper-case
    // letters have lower byte values. The three rejected files still lie in the directory and must
    // not be listed.
    EXPECT_EQ(*listed, (std::vector<fs::path>{tmp / "a/MAIN.CVD", tmp / "a/b.cvd"}));
}

TEST(Bootstrap, ImportsTheSystemFilesAndLoadsThem) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    const fs::path system = tmp / "system", sigs = tmp / "home/signatures";
    write_db(system / "daily.cvd", kMd5 + ":68:Daily\n");
    write_db(system / "main.cvd", kMd5 + ":*:Main\n");
    // An unusual mode, so that the permission check below can tell a copied mode from a default
    // one.
    chmod((system / "main.cvd").c_str(), 0640);
    // The name ends in .cvd, yet the system import leaves it behind, unlike import_databases,
    // which takes Extra.CVD in a later test.
    write_file(system / "other.cvd", "not copied");
    HttpServer nothing({});  // never asked: the import fills the directory
    const testing::ScopedEnv mirrors(kMirrorsVariable, nothing.base_url());
    LogCapture logs;
    auto set = load_signature_set(
        sigs,
        [] {
            // Were the import to leave the directory empty, this error would end the load and show
            // in the assertion below.
            return Status(unexpected(Error{"no download expected", {}}));
        },
        system);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ((*set)->database_names, (std::vector<std::string>{"daily.cvd", "main.cvd"}));
    // One signature gives the size 68 and the other "*"; both count as hash signatures.
    EXPECT_EQ((*set)->counts.hash, 2u);
    EXPECT_EQ(fs::status(sigs / "main.cvd").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(sigs / "other.cvd"));
    ASSERT_EQ(logs.lines.size(), 4u);
    EXPECT_EQ(logs.lines[0], "info halvorne: importing signatures from " + system.native());
    EXPECT_EQ(logs.lines[1], "info halvorne: imported 2 database files");
    EXPECT_EQ(logs.lines[2], "info halvorne: loading signature database from " + sigs.native());
    // The text after the parenthesis is not pinned, so the prefix alone is compared.
    EXPECT_TRUE(logs.lines[3].starts_with("info halvorne: loaded 2 signatures (")) << logs.lines[3];
}

TEST(Bootstrap, AnUpperCaseFileIsADatabaseLikeAnyOther) {
    TempDir tmp;
    const fs::path sigs = tmp / "home/signatures";
    write_db(sigs / "MAIN.CVD", kMd5 + ":68:Upper\n");
    int downloads = 0;
    auto set = load_signature_set(
        sigs,
        [&]() -> Status {
            // The callback reports success, so a needless call would show in the counter and not
            // as an error.
            ++downloads;
            return {};
        },
        tmp / "no-system");
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ((*set)->database_names, (std::vector<std::string>{"MAIN.CVD"}));
}

// With no database installed and no system directory, the callback runs and its error comes back
// with the same message and no added causes.
TEST(Bootstrap, FailedDownloadEndsTheLoadWithItsErrorUnchanged) {
    TempDir tmp;
    auto set = load_signature_set(
        tmp / "home/signatures",
        [] {
            return Status(unexpected(Error{"one or more databases could not be updated", {}}));
        },
        tmp / "no-system");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "one or more databases could not be updated");
    EXPECT_TRUE(set.error().causes.empty());
}

// A folder's databases are copied in whole (other files left behind); a folder without any,
// or one that cannot be read, is an error that names it.
TEST(Bootstrap, ImportingAFolderCopiesItsDatabases) {
    TempDir tmp;
    write_db(tmp / "from/main.cvd", kMd5 + ":68:Eicar-Test\n");
    write_db(tmp / "from/Extra.CVD", kMd5 + ":68:Eicar-Test\n");
    write_file(tmp / "from/notes.txt", "x");
    auto n = import_databases(tmp / "from", tmp / "sigs");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE(fs::exists(tmp / "sigs/main.cvd"));
    EXPECT_TRUE(fs::exists(tmp / "sigs/Extra.CVD"));
    EXPECT_FALSE(fs::exists(tmp / "sigs/notes.txt"));
    // Counting the entries also shows that the copying left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "sigs"), fs::directory_iterator()), 2);

    fs::create_directories(tmp / "empty");
    // The target already holds two databases, but the error depends on the source folder having
    // none.
    auto none = import_databases(tmp / "empty", tmp / "sigs");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no signature databases in " + (tmp / "empty").native());
    auto missing = import_databases(tmp / "nowhere", tmp / "sigs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "reading " + (tmp / "nowhere").native());
}

TEST(LoadDirectory, ErrorsAndIgnoredFiles) {
    TempDir tmp;
    auto set = load_cvd_directory(tmp / "missing");
    ASSERT_FALSE(set);
    // The message names the operation, and the causes run from the outer step to the system's own
    // error.
    EXPECT_EQ(set.error().message, "loading signatures from " + (tmp / "missing").native());
    EXPECT_EQ(set.error().causes.at(0), "reading database directory " + (tmp / "missing").native());
    EXPECT_EQ(set.error().causes.at(1), "No such file or directory (os error 2)");

    write_file(tmp / "d/.main.cvd.partial", "left over");
    // The directory now exists, but a leftover partial file is no database, so the result is the
    // advice to run an update.
    set = load_cvd_directory(tmp / "d");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().causes,
              std::vector<std::string>{"no .cvd database files found in " + (tmp / "d").native() +
                                       ". Run `halvorne update-db` first."});
    write_db(tmp / "d/main.cvd", kMd5 + ":68:A\n");
    // At 600 bytes the file is longer than a 512-byte header, and its mixed-case extension makes
    // it a candidate. The valid main.cvd beside it does not save the load.
    write_file(tmp / "d/broken.Cvd", std::string(600, 'n'));
    set = load_cvd_directory(tmp / "d");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().causes.at(0),
              (tmp / "d/broken.Cvd").native() + " is not a ClamAV CVD file");
    fs::remove(tmp / "d/broken.Cvd");
    // With the broken file gone the same directory loads, although the partial file is still
    // there.
    set = load_cvd_directory(tmp / "d");
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)->database_names, std::vector<std::string>{"main.cvd"});
    EXPECT_TRUE((*set)->matchers);
}

}  // namespace
}  // namespace halvorne
