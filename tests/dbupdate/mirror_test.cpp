// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "db/cvd_writer.hpp"
#include "dbupdate/mirror.hpp"
#include "support/http_server.hpp"
#include "support/run_halvorne.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string valid_cvd(const std::string& member = "x.hdb", const std::string& content = "line\n") {
    // Two zero blocks of 512 bytes mark the end of a tar archive, hence the 1024 zero bytes.
    return default_cvd_header() + gzip_bytes(tar_member(member, content) + std::string(1024, '\0'));
}

// A valid database of `version`, with enough content that a whole download is far larger
// than its header.
std::string versioned_cvd(uint64_t version) {
    // Header fields are split at colons, so the time is written with a dash; a colon there would
    // shift the version to another field.
    std::string h =
        fmt::format("ClamAV-VDB:13 Dec 2026 10-00 +0000:{}:100:63:x:halvorne:0", version);
    // The header has a fixed length of 512 bytes and the gzip payload starts right behind it, so
    // the text is padded with spaces.
    h.resize(512, ' ');
    std::string lines;
    // Multiplying by 7919 modulo 1000003 scatters the numbers so that gzip cannot shrink the lines
    // to almost nothing: 1 gives 7919, and 127 gives 1005713 - 1000003 = 5710. The version in each
    // line makes the payloads of two versions differ as well as their headers.
    for (int i = 0; i < 4000; ++i)
        lines += fmt::format("{}:{}:S\n", i * 7919u % 1000003, version);
    return h + gzip_bytes(tar_member("x.hdb", lines) + std::string(1024, '\0'));
}

// Sets an environment variable for the life of the object.

TEST(ValidateDownload, ChecksInOrder) {
    const std::string header = default_cvd_header();
    // Each input gets past the checks before the one it is meant to fail. The first is one byte
    // short of a header; the HTML page has 613 bytes and so passes the size check; a bare header
    // passes both but has no payload. Cutting at 540 leaves 28 bytes of the gzip stream. Of the
    // last two, 100 unpacked bytes are too few, while 600 are enough to reach the tar check.
    const struct {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"511 bytes", header.substr(0, 511), "database is too small to be valid"},
        {"html", "<html>" + std::string(600, 'x') + "</html>",
         "database does not carry the ClamAV-VDB header"},
        {"header only", header, "decompressing the database payload"},
        {"not gzip", header + "plain text payload", "decompressing the database payload"},
        {"truncated", valid_cvd().substr(0, 540), "decompressing the database payload"},
        {"tiny payload", header + gzip_bytes(std::string(100, 'a')),
         "decompressed payload is too small"},
        {"gzip, not tar", header + gzip_bytes(std::string(600, 'a')),
         "decompressed payload is not a tar archive"},
    };
    for (const auto& c : cases) {
        auto r = validate_download(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // The intact file shows that the failures above come from the altered bytes and not from the
    // helper.
    EXPECT_TRUE(validate_download(valid_cvd()));
}

TEST(UpdateDatabases, MirrorsInOrderValidationStopsTheSearch) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    // Different member names give the three files different bytes, so a file installed under the
    // wrong name would be noticed.
    const std::string daily = valid_cvd("daily.hdb"), main = valid_cvd("main.hdb"),
                      bc = valid_cvd("b.cbc");
    // This mirror lacks daily.cvd, so the search moves on to the second one. For bytecode.cvd it
    // answers 200 with a web page, which ends the search for that file even though the second
    // mirror has a good copy.
    HttpServer first({{"/main.cvd", {200, main}},
                      {"/bytecode.cvd", {200, "<html>" + std::string(600, ' ') + "</html>"}}});
    HttpServer second({{"/daily.cvd", {200, daily}}, {"/bytecode.cvd", {200, bc}}});
    const fs::path sigs = tmp / "sigs";
    // This text has no header to read a version from, and the expected outcome is a full download.
    write_file(sigs / "main.cvd", "old main");
    auto outcomes = update_databases(sigs, {first.base_url(), second.base_url()});
    ASSERT_TRUE(outcomes) << outcomes.error().message;
    // The leading fields are the name, the error, the installed size, and the ok and unchanged
    // flags. A failed file reports size 0 and does not turn the call itself into an error.
    const std::vector<UpdateOutcome> expected{
        {"daily.cvd", std::nullopt, daily.size(), true, false, 1},
        {"main.cvd", std::nullopt, main.size(), true, false, 1},
        {"bytecode.cvd",
         "validating downloaded bytecode.cvd from " + first.base_url() + "/bytecode.cvd", 0, false},
    };
    EXPECT_EQ(*outcomes, expected);
    EXPECT_EQ(read_file(sigs / "daily.cvd"), daily);
    EXPECT_EQ(read_file(sigs / "main.cvd"), main);
    EXPECT_FALSE(fs::exists(sigs / "bytecode.cvd"));
    for (const auto& e : fs::directory_iterator(sigs))  // no temporary file is left
        EXPECT_FALSE(e.path().extension() == ".partial") << e.path();
    // daily only (its header, then the whole file): bytecode's failed validation tried no more
    EXPECT_EQ(second.requests(), 2);
}

// Each mirror is asked for the header first: an unchanged database costs one small request, a
// newer one is fetched whole, and a mirror that lags behind never takes a newer file back.
TEST(UpdateDatabases, OnlyANewerVersionIsDownloaded) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    const fs::path sigs = tmp / "sigs";
    const std::string v5 = versioned_cvd(5), v6 = versioned_cvd(6), v4 = versioned_cvd(4);
    for (std::string_view name : kDatabaseFiles)
        write_file(sigs / std::string(name), v5);
    // The cases share one directory and run in order. The newer version has to come last, because
    // it replaces the version 5 files the other cases compare against. Three requests mean one
    // header query per file; six mean a header query and a whole download per file.
    const struct {
        const char* what;
        std::string offered;
        bool ranges;
        bool unchanged;
        const std::string& installed;
        int requests;  // for the three files
    } cases[] = {
        {"the same version", v5, true, true, v5, 3},
        {"an older version", v4, true, true, v5, 3},
        {"the same version, no ranges", v5, false, true, v5, 3},
        {"a newer version", v6, true, false, v6, 6},
    };
    for (const auto& c : cases) {
        // A new server for each case starts the request and byte counters from zero.
        HttpServer server({{"/daily.cvd", {200, c.offered}},
                           {"/main.cvd", {200, c.offered}},
                           {"/bytecode.cvd", {200, c.offered}}},
                          c.ranges);
        // Stays 0 when no download reports progress, which is what the unchanged cases expect.
        uint64_t told_total = 0;
        auto outcomes = update_databases(
            sigs, {server.base_url()}, {}, {},
            [&](std::string_view, uint64_t, uint64_t total) { told_total = total; });
        ASSERT_TRUE(outcomes) << c.what;
        // A download says how large the file is (from the header's reply) as it goes.
        EXPECT_EQ(told_total, c.unchanged ? 0 : c.offered.size()) << c.what;
        for (const UpdateOutcome& o : *outcomes) {
            EXPECT_TRUE(o.ok) << c.what << ": " << o.error.value_or("");
            EXPECT_EQ(o.unchanged, c.unchanged) << c.what;
            EXPECT_EQ(o.size, c.unchanged ? 0 : c.offered.size()) << c.what;
            EXPECT_EQ(read_file(sigs / o.name), c.installed) << c.what;
        }
        EXPECT_EQ(server.requests(), c.requests) << c.what;
        // With ranges honoured, three header queries cost 3 * 512 = 1536 body bytes. The case
        // without ranges is left out, since such a server does not limit its reply to the header.
        if (c.ranges && c.unchanged) {
            EXPECT_EQ(server.body_bytes(), 3u * 512) << c.what;
        }
        for (const auto& e : fs::directory_iterator(sigs))
            EXPECT_NE(e.path().extension(), ".partial") << c.what;
    }
}

// A stand-in curl that retries: the failure is curl's last line, its retries counted.
TEST(UpdateDatabases, RetriesAreSaidOnTheFailuresLine) {
    TempDir tmp;
    // Two retry warnings, curl's own error line and a reply line go to stderr before exit code 22.
    // The expected error keeps the curl line, turns the warnings into a count and leaves out the
    // reply line.
    write_file(
        tmp / "bin/curl",
        "#!/bin/sh\n"
        "echo 'Warning: Problem : HTTP error. Will retry in 1 seconds. 2 retries left.' >&2\n"
        "echo 'Warning: Problem : HTTP error. Will retry in 2 seconds. 1 retries left.' >&2\n"
        "echo 'curl: (22) The requested URL returned error: 503' >&2\n"
        "printf '\\nhalvorne-reply 503 \\n' >&2\nexit 22\n");
    // Without the execute bit the lookup on PATH would pass over this script and go on to the
    // system directories.
    fs::permissions(tmp / "bin/curl", fs::perms(0755));
    const testing::ScopedEnv path("PATH", (tmp / "bin").native() + ":/usr/bin:/bin");
    auto outcomes = update_databases(tmp / "sigs", {"http://127.0.0.1:9"});
    ASSERT_TRUE(outcomes);
    // The 2 is the number of warning lines, not the "retries left" figure inside them, which falls
    // from 2 to 1.
    for (const UpdateOutcome& o : *outcomes)
        EXPECT_EQ(o.error,
                  "download failed with status exit status: 22: curl: (22) The requested "
                  "URL returned error: 503 (after 2 retries)");
}

TEST(UpdateDatabases, ALinkPlantedAtATemporaryNameIsNeverWrittenThrough) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    const fs::path sigs = tmp / "sigs";
    write_file(tmp / "victim", "precious");
    fs::create_directories(sigs);
    // The links sit at names such as .main.cvd.partial, so writing through one of them would
    // overwrite the victim file.
    for (std::string_view name : kDatabaseFiles)
        fs::create_symlink(tmp / "victim", sigs / fmt::format(".{}.partial", name));
    const std::string main = valid_cvd("main.hdb");
    HttpServer server({{"/main.cvd", {200, main}}});
    auto outcomes = update_databases(sigs, {server.base_url()});
    ASSERT_TRUE(outcomes);
    // Index 1 is main.cvd, the one file this server offers; the other two fail and are not
    // examined here.
    EXPECT_TRUE((*outcomes)[1].ok);
    EXPECT_EQ(read_file(tmp / "victim"), "precious");
    // symlink_status does not follow links, so this would fail if a link had been moved into place
    // as main.cvd.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sigs / "main.cvd")));
    EXPECT_EQ(read_file(sigs / "main.cvd"), main);
}

TEST(UpdateDatabases, TwoUpdatesAtOnceBothInstallWhole) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    const fs::path sigs = tmp / "sigs";
    // Long, poorly compressible content makes the downloads larger, which gives the two updates
    // more chance to overlap.
    std::string lines;
    for (int i = 0; i < 20000; ++i)
        lines += std::to_string(i * 7919u % 1000003) + ":1:S\n";
    const std::string daily = valid_cvd("d.hdb", lines), main = valid_cvd("m.hdb", lines),
                      bc = valid_cvd("b.cbc");
    HttpServer server(
        {{"/daily.cvd", {200, daily}}, {"/main.cvd", {200, main}}, {"/bytecode.cvd", {200, bc}}});
    std::vector<UpdateOutcome> first, second;
    // Both threads use the same directory and server, and each writes its own result vector. The
    // vectors may be read once both joins are done.
    std::thread a([&] { first = *update_databases(sigs, {server.base_url()}); });
    std::thread b([&] { second = *update_databases(sigs, {server.base_url()}); });
    a.join();
    b.join();
    for (const auto* outcomes : {&first, &second}) {
        ASSERT_EQ(outcomes->size(), 3u);
        // An update that finds the file already installed by the other one also reports ok, so the
        // test does not depend on which thread is faster.
        for (const UpdateOutcome& o : *outcomes)
            EXPECT_TRUE(o.ok) << o.name << ": " << *o.error;
    }
    EXPECT_EQ(read_file(sigs / "daily.cvd"), daily);
    EXPECT_EQ(read_file(sigs / "main.cvd"), main);
}

TEST(UpdateDatabases, FailuresKeepTheInstalledFiles) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    const fs::path sigs = tmp / "sigs";
    write_file(sigs / "main.cvd", "old main");
    std::string lines;
    for (int i = 0; i < 3000; ++i)
        lines += std::to_string(i * 7919u % 100003) + "\n";
    const std::string big = valid_cvd("m.hdb", lines);
    // Half the file still contains the whole header, so the version looks newer or readable while
    // the gzip stream is cut off. The fault thus shows at validation and not in the transfer.
    HttpServer broken({{"/main.cvd", {200, big.substr(0, big.size() / 2)}}});
    auto outcomes = update_databases(sigs, {broken.base_url()});
    ASSERT_TRUE(outcomes);
    // The server has no daily.cvd, so index 0 carries curl's message for a 404, while index 1
    // failed after its transfer.
    EXPECT_EQ((*outcomes)[0].error,
              "download failed with status exit status: 22: curl: (22) The requested URL returned "
              "error: 404");
    EXPECT_EQ((*outcomes)[1].error,
              "validating downloaded main.cvd from " + broken.base_url() + "/main.cvd");
    // A failed validation must leave the installed file's bytes as they were.
    EXPECT_EQ(read_file(sigs / "main.cvd"), "old main");
}

TEST(UpdateDatabases, WithoutCurlEveryAttemptFailsToStart) {
    TempDir tmp;
    fs::create_directories(tmp / "empty-path");
    // PATH holds a single empty directory, so no curl can be found and nothing is sent to the
    // mirrors.
    const testing::ScopedEnv path("PATH", (tmp / "empty-path").native());
    const fs::path sigs = tmp / "sigs";
    auto outcomes =
        update_databases(sigs, {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"});
    ASSERT_TRUE(outcomes);
    for (const auto& o : *outcomes) {
        EXPECT_FALSE(o.ok);
        // Three mirrors were given, but the outcome carries one message and not a list of three.
        EXPECT_EQ(o.error, "running curl to download the signature database");
    }
    // is_empty throws for a missing path, so this also shows that the directory was created, with
    // no temporary file left in it.
    EXPECT_TRUE(fs::is_empty(sigs));
}

TEST(UpdateDatabases, SignatureDirectoryThatCannotBeCreated) {
    TempDir tmp;
    write_file(tmp / "file", "x");
    // The parent is a regular file, so the directory cannot be made. That fails the whole call,
    // where a failed download would be reported per file.
    auto r = update_databases(tmp / "file/sigs", {"http://127.0.0.1:9"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "creating signature directory " + (tmp / "file/sigs").native());
}

TEST(MirrorBases, EnvironmentListReplacesTheBuiltInOnes) {
    {
        // Splitting at the commas gives three pieces. Spaces around an entry are trimmed, the
        // blank one is dropped and the path of the last is kept.
        const testing::ScopedEnv env(kMirrorsVariable, " http://a , ,http://b/x");
        EXPECT_EQ(mirror_bases(), (std::vector<std::string>{"http://a", "http://b/x"}));
    }
    // A list of nothing but blanks counts as no list, so the built-in mirrors apply.
    const testing::ScopedEnv env(kMirrorsVariable, " , ");
    EXPECT_EQ(mirror_bases(), (std::vector<std::string>{"https://database.clamav.net",
                                                        "https://www.clamav.net/downloads"}));
}

TEST(UpdateDbCommand, TheBuiltInMirrorsAreAskedOverHttpsOnly) {
    TempDir tmp;
    // A stand-in curl that records the URL it was given and fails like an unreachable host.
    write_file(tmp / "bin/curl",
               "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> \"$0.urls\"\n"
               "exit 6\n");
    fs::permissions(tmp / "bin/curl", fs::perms(0755));
    // The mirror variable is removed for the child process, since a value from the developer's
    // environment would replace the built-in list under test.
    auto r =
        testing::run_halvorne({"update-db"}, {{"HALVORNE_HOME", tmp / "home"},
                                              {kMirrorsVariable, testing::kUnset},
                                              {"PATH", (tmp / "bin").native() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_code, 1);
    const std::string urls = read_file(tmp / "bin/curl.urls");
    // Without a network the first file says so, and the others are not tried again.
    EXPECT_EQ(
        urls,
        "https://database.clamav.net/daily.cvd\nhttps://www.clamav.net/downloads/daily.cvd\n");
    // Two URLs were recorded, both for daily.cvd, yet the report has a line for all three files.
    // Names are padded to 16 columns.
    for (const char* name : {"daily.cvd", "main.cvd", "bytecode.cvd"})
        EXPECT_NE(r.out.find(fmt::format("  {:<16} FAILED: no network connection\n", name)),
                  std::string::npos)
            << r.out;
}

// Offline, the update says so in plain words within seconds: a name that cannot be resolved,
// or a server that refuses the connection, for every file, each mirror tried once.
TEST(UpdateDbCommand, OfflineFailsWithinTenSeconds) {
    TempDir tmp;
    // Names under .invalid are reserved and do not resolve, while port 1 on the loopback address
    // is expected to refuse the connection. The two situations have different wording in the
    // report.
    for (const auto& [mirrors, why] : std::vector<std::pair<std::string, std::string>>{
             {"https://mirror.halvorne.invalid,https://other.halvorne.invalid",
              "no network connection"},
             {"http://127.0.0.1:1,http://127.0.0.1:1", "the download server did not answer"}}) {
        // The steady clock is not moved by changes to the system time, so the limit measures real
        // elapsed time for the whole command.
        const auto started = std::chrono::steady_clock::now();
        auto r = testing::run_halvorne(
            {"update-db"}, {{"HALVORNE_HOME", tmp / "home"}, {kMirrorsVariable, mirrors}});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exit_code, 1) << mirrors;
        EXPECT_LT(took, std::chrono::seconds(10)) << mirrors;
        for (const char* name : {"daily.cvd", "main.cvd", "bytecode.cvd"})
            EXPECT_NE(r.out.find(fmt::format("  {:<16} FAILED: {}\n", name, why)),
                      std::string::npos)
                << r.out;
        // Each failure is said once: on its line of the report, not again in a log record.
        EXPECT_EQ(r.err.find("could not update"), std::string::npos) << r.err;
    }
}

// On a terminal the download's progress is one line rewritten in place, cleared before the
// outcomes; into a pipe only the outcomes go.
TEST(UpdateDbCommand, ProgressOnlyOnATerminal) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    TempDir tmp;
    // The same bytes serve all three names, so a single total size can be looked for in the
    // output.
    const std::string big = versioned_cvd(7);
    HttpServer server(
        {{"/daily.cvd", {200, big}}, {"/main.cvd", {200, big}}, {"/bytecode.cvd", {200, big}}});
    // The two runs use separate homes. With a shared one the second would find version 7 installed
    // and have no download to show progress for.
    auto piped = testing::run_halvorne(
        {"update-db"}, {{"HALVORNE_HOME", tmp / "piped"}, {kMirrorsVariable, server.base_url()}});
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
    // The last "sh" becomes $0 of the shell, and the command's words are joined by $* into the one
    // string that script expects. script runs it on a pseudo-terminal: -q drops its own messages,
    // -e passes on the exit code and /dev/null takes the transcript.
    auto terminal = testing::run_halvorne_under(
        {"sh", "-c", "script -qec \"$*\" /dev/null", "sh"}, {"update-db"},
        {{"HALVORNE_HOME", tmp / "terminal"}, {kMirrorsVariable, server.base_url()}});
    EXPECT_EQ(terminal.exit_code, 0) << terminal.out;
    const std::string total = " of " + human_size(big.size());
    EXPECT_NE(terminal.out.find("  daily.cvd        "), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(total), std::string::npos) << terminal.out;
    // A carriage return followed by the escape sequence that erases to the end of the line is how
    // the progress line is cleared.
    EXPECT_NE(terminal.out.find("\r\033[K"), std::string::npos) << terminal.out;
    EXPECT_NE(
        terminal.out.find("  bytecode.cvd     updated (" + std::to_string(big.size()) + " bytes)"),
        std::string::npos)
        << terminal.out;
}

TEST(UpdateDbCommand, PrintsOneLinePerDatabase) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    TempDir tmp;
    const std::string daily = valid_cvd(), main = valid_cvd("m.hdb", std::string(2000, 'm')),
                      bc = valid_cvd("b.cbc");
    HttpServer server(
        {{"/daily.cvd", {200, daily}}, {"/main.cvd", {200, main}}, {"/bytecode.cvd", {200, bc}}});
    auto r = testing::run_halvorne(
        {"update-db"}, {{"HALVORNE_HOME", tmp / "home"}, {kMirrorsVariable, server.base_url()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Comparing the whole output also proves that nothing else, such as progress text, goes into a
    // pipe.
    EXPECT_EQ(r.out, "Updating signature databases in " + (tmp / "home/signatures").native() +
                         "\n" + "  daily.cvd        updated (" + std::to_string(daily.size()) +
                         " bytes)\n" + "  main.cvd         updated (" +
                         std::to_string(main.size()) + " bytes)\n" +
                         "  bytecode.cvd     updated (" + std::to_string(bc.size()) + " bytes)\n");

    // A second home starts without databases, so main.cvd is downloaded again while the other two
    // files get a 404.
    HttpServer partial({{"/main.cvd", {200, main}}});
    r = testing::run_halvorne(
        {"update-db"}, {{"HALVORNE_HOME", tmp / "home2"}, {kMirrorsVariable, partial.base_url()}});
    // One failed file is enough for exit code 1, although main.cvd was installed and is reported
    // as updated.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("  daily.cvd        FAILED: download failed with status exit status: 22"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  main.cvd         updated"), std::string::npos);
    // The summary is the last thing on stderr; the reason for each failure stands in the report on
    // stdout.
    EXPECT_TRUE(r.err.ends_with("Error: one or more databases could not be updated\n")) << r.err;
}

}  // namespace
}  // namespace halvorne
