// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The scan's machine-readable faces through the executable: JSON Lines read back by a real
// JSON parser, lists of paths, standard input, and exit statuses scripts can use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/archives.hpp"
#include "support/run_halvorne.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_halvorne;
using testing::run_halvorne_under;
using testing::write_file;

struct Home : testing::DataHome {
    Home() : DataHome(std::vector<CvdMember>{{"main.ndb", "Test.Pattern-1:0:*:4556494c\n"}}) {}
};

// Every line of `out`, parsed.
std::vector<json> lines_of(const std::string& out) {
    std::vector<json> objects;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "a line without its end";
        objects.push_back(json::parse(out.substr(at, end - at)));  // throws on bad JSON
        at = end + 1;
    }
    return objects;
}

// Names with newlines and bytes that are not UTF-8, and a member inside an archive, come out
// as valid JSON from which the raw names can be recovered; then the counters.
TEST(JsonOutput, HostileNamesAndArchiveMembersParseBack) {
    Home h;
    const std::string odd = "new\nline \\ \xff\xfe.txt";
    write_file(h.tmp / "files" / odd, "EVIL");
    write_file(h.tmp / "files/mail.zip",
               testing::make_archive({"zip"}, {{"att/run\n.txt", "EVIL"}}));
    write_file(h.tmp / "files/clean.txt", "fine");
    auto r = run_halvorne({"scan", "--format", "json", (h.tmp / "files").native()}, h.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto objects = lines_of(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    std::map<std::string, json> by_path;
    for (size_t i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_EQ(objects[i]["type"], "detection");
        by_path[objects[i]["path"]] = objects[i];
    }
    const json& plain = by_path.at((h.tmp / "files").native() + "/new\nline \\\\ \\xff\\xfe.txt");
    EXPECT_EQ(plain["name"], "Test.Pattern-1");
    EXPECT_EQ(plain["kind"], "Pattern");
    EXPECT_EQ(plain["severity"], "Malicious");
    EXPECT_EQ(plain["size"], 4);
    EXPECT_EQ(plain["sha256"].get<std::string>().size(), 64u);
    EXPECT_FALSE(plain.contains("member"));
    const json& member = by_path.at((h.tmp / "files/mail.zip").native());
    EXPECT_EQ(member["member"], json::array({"att/run\n.txt"}));
    const json& summary = objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["files_scanned"], 3);
    EXPECT_EQ(summary["threats_found"], 2);
    EXPECT_EQ(summary["errors"], 0);
}

// Lists of paths (lines or NUL-separated, from a file or standard input), and standard input
// scanned as one file named "stdin".
TEST(JsonOutput, FileListsAndStandardInput) {
    Home h;
    write_file(h.tmp / "a\nb.txt", "EVIL");  // a name only a NUL-separated list can carry
    write_file(h.tmp / "clean.txt", "fine");
    write_file(h.tmp / "list0",
               (h.tmp / "a\nb.txt").native() + '\0' + (h.tmp / "clean.txt").native() + '\0');
    auto r = run_halvorne(
        {"scan", "--format", "json", "--files-from", (h.tmp / "list0").native(), "-0"}, h.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto objects = lines_of(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(objects[0]["path"], (h.tmp / "a\nb.txt").native());
    EXPECT_EQ(objects[1]["files_scanned"], 2);

    write_file(h.tmp / "lines", (h.tmp / "clean.txt").native() + "\n\n");
    const std::vector<std::string> from_lines = {
        "sh", "-c", "exec \"$@\" < " + (h.tmp / "lines").native(), "sh"};
    r = run_halvorne_under(from_lines, {"scan", "--format", "json", "--files-from", "-"}, h.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    objects = lines_of(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(objects[0]["files_scanned"], 1);

    write_file(h.tmp / "upload", "xxEVILxx");
    const std::vector<std::string> from_upload = {
        "sh", "-c", "exec \"$@\" < " + (h.tmp / "upload").native(), "sh"};
    r = run_halvorne_under(from_upload, {"scan", "--format", "json", "-"}, h.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    objects = lines_of(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(objects[0]["path"], "stdin");
    EXPECT_EQ(objects[0]["size"], 8);
    r = run_halvorne_under(from_upload, {"scan", "-"}, h.env);
    EXPECT_NE(r.out.find("      path  stdin\n"), std::string::npos) << r.out;
    // Nothing is left behind of standard input's bytes.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(e.path().filename().native().starts_with("halvorne-stdin-") &&
                     fs::last_write_time(e) >
                         fs::file_time_type::clock::now() - std::chrono::seconds(20))
            << e.path();

    r = run_halvorne_under(from_upload, {"scan", "--files-from", "-", "-"}, h.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("standard input cannot be both"), std::string::npos) << r.err;
}

// Exit statuses: the Parts' by default (0 even with threats), --exit-code's on request; a
// report that cannot be written is an error.
TEST(JsonOutput, ExitStatusesForScripts) {
    Home h;
    write_file(h.tmp / "evil.txt", "EVIL");
    write_file(h.tmp / "clean.txt", "fine");
    const std::string evil = (h.tmp / "evil.txt").native(), clean = (h.tmp / "clean.txt").native(),
                      missing = (h.tmp / "missing").native();
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"scan", evil}, 0},
        {{"scan", "--exit-code", evil}, 1},
        {{"scan", "--exit-code", clean}, 0},
        {{"scan", "--exit-code", missing}, 2},
        {{"scan", "--exit-code", missing, evil}, 1},
        {{"scan", "--exit-code", "--files-from", missing}, 2},
        {{"scan", "--files-from", missing}, 1},
        {{"scan", "--format", "yaml", evil}, 2},
    };
    for (const auto& c : cases) {
        const auto r = run_halvorne(c.args, h.env);
        EXPECT_EQ(r.exit_code, c.status) << ::testing::PrintToString(c.args) << "\n" << r.err;
    }
    const std::vector<std::string> to_full = {"sh", "-c", "exec \"$@\" > /dev/full", "sh"};
    for (const char* format : {"text", "json"}) {
        const auto r =
            run_halvorne_under(to_full, {"scan", "--format", format, "--exit-code", evil}, h.env);
        EXPECT_EQ(r.exit_code, 2) << format;
        EXPECT_NE(r.err.find("writing the report to standard output"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace halvorne
