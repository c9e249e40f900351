// The console's undo for --quarantine: `halvorne quarantine list|restore|delete|empty`, and the
// stored path that lets a restore started anywhere put a file back in its place.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "support/background.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_halvorne;
using testing::write_file;

struct Home : testing::DataHome {
    Home() : DataHome(std::vector<CvdMember>{{"main.ndb", "Evil.Pattern-1:0:*:4556494c\n"}}) {}

    // halvorne run from the directory `cwd`.
    ProcessResult run_in(const fs::path& cwd, const std::vector<std::string>& args) {
        return testing::run_halvorne_under({"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.native()},
                                           args, env);
    }
};

TEST(QuarantineCommand, UndoOnTheConsoleFromAnotherDirectory) {
    Home h;
    EXPECT_EQ(run_halvorne({"quarantine", "list"}, h.env).out, "Quarantine is empty.\n");
    write_file(h.tmp / "work/docs/evil.txt", "xxEVILxx");
    write_file(h.tmp / "work/docs/other.txt", "EVIL too");
    // Quarantined by a relative path: the report shows it as given, the row absolutely.
    auto scan = h.run_in(h.tmp / "work", {"scan", "--quarantine", "docs"});
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    EXPECT_NE(scan.out.find("  quarantined docs/evil.txt\n"), std::string::npos) << scan.out;
    auto list = run_halvorne({"quarantine", "list"}, h.env);
    EXPECT_EQ(list.exit_code, 0);
    const std::regex block("([0-9]+)  Evil.Pattern-1\n      path      " +
                           (h.tmp / "work/docs/").native() +
                           "(evil|other)\\.txt\n      severity  Malicious\n      size      8 B\n"
                           "      time      [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, block)) << list.out;
    const std::string first_id = m[1];
    const fs::path first = h.tmp / ("work/docs/" + std::string(m[2]) + ".txt");

    auto restored = h.run_in("/", {"quarantine", "restore", first_id});
    EXPECT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored " + first.native() + "\n");
    EXPECT_EQ(fs::file_size(first), 8u);

    // Failures are error reports with status 1; nothing changes.
    auto again = run_halvorne({"quarantine", "delete", first_id}, h.env);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "Error: no quarantine entry with id " + first_id + "\n");
    auto list2 = run_halvorne({"quarantine", "list"}, h.env);
    ASSERT_TRUE(std::regex_search(list2.out, m, block)) << list2.out;
    const std::string second_id = m[1];
    const fs::path second = h.tmp / ("work/docs/" + std::string(m[2]) + ".txt");
    write_file(second, "a new file in its place");
    auto onto = run_halvorne({"quarantine", "restore", second_id}, h.env);
    EXPECT_EQ(onto.exit_code, 1);
    EXPECT_TRUE(onto.err.starts_with("Error: restoring to " + second.native() + "\n")) << onto.err;
    EXPECT_EQ(read_file(second), "a new file in its place");

    auto del = run_halvorne({"quarantine", "delete", second_id}, h.env);
    EXPECT_EQ(del.exit_code, 0) << del.err;
    EXPECT_EQ(del.out, "deleted quarantine entry " + second_id + "\n");
    write_file(h.tmp / "work/third.txt", "EVIL");
    EXPECT_EQ(run_halvorne({"scan", "--quarantine", (h.tmp / "work/third.txt").native()}, h.env)
                  .exit_code,
              0);
    auto empty = run_halvorne({"quarantine", "empty"}, h.env);
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "emptied quarantine (1 items)\n");
    EXPECT_EQ(run_halvorne({"quarantine", "list"}, h.env).out, "Quarantine is empty.\n");
}

TEST(QuarantineCommand, ArgumentsThatDoNotParse) {
    Home h;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"quarantine"},
                                                 {"quarantine", "restore"},
                                                 {"quarantine", "restore", "abc"},
                                                 {"quarantine", "shred"}}) {
        auto r = run_halvorne(args, h.env);
        EXPECT_EQ(r.exit_code, 2) << args.back() << "\n" << r.err;
    }
}

TEST(UpdateDbCommand, AnInterruptedUpdateLeavesNoDownloadRunning) {
    testing::TempDir tmp;
    // A download that takes its time: the stand-in curl records its pid and waits.
    write_file(tmp / "bin/curl", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n");
    fs::permissions(tmp / "bin/curl", fs::perms(0755));
    testing::Background update(
        {testing::halvorne_executable(), "update-db"},
        testing::environment_with({"HALVORNE_HOME=" + (tmp / "home").native(),
                                   "PATH=" + (tmp / "bin").native() + ":/usr/bin:/bin",
                                   "HALVORNE_MIRRORS=https://mirror.invalid"}),
        tmp / "update.log");
    pid_t curl = 0;
    for (int i = 0; i < 200 && curl == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string text = read_file(tmp / "bin/curl.pid");
        if (!text.empty()) curl = std::stoi(text);
    }
    ASSERT_GT(curl, 0) << read_file(tmp / "update.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(update.signal(SIGINT));
    EXPECT_EQ(update.wait(std::chrono::seconds(10)), 128 + SIGINT);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = kill(curl, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the download " << curl << " outlived the command";
    if (!gone) kill(curl, SIGKILL);
}

}  // namespace
}  // namespace halvorne
