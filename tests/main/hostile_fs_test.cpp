// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Hostile file systems through the built executable: odd names, special files, many files and
// unreadable entries. Every scan must finish with the right counts and exit status 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "db/cvd_writer.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::run_halvorne;
using testing::write_file;

// The database holds a single signature, which the tests trip by writing EVIL into a file. File
// contents without that text count as clean.
struct Home : testing::DataHome {
    Home() : DataHome(std::vector<CvdMember>{{"main.ndb", "Evil:0:*:4556494c\n"}}) {}
};

// Reads the count out of the text report. When the line is absent it returns UINT64_MAX, which no
// test expects, so a run that printed no report fails the comparison instead of passing as zero.
uint64_t files_scanned(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("files scanned  ([0-9]+)"))) return UINT64_MAX;
    return std::stoull(m[1]);
}

TEST(HostileFiles, OddNamesAreScannedAndShownOnOneLine) {
    Home h;
    const fs::path dir = h.tmp / "odd";
    write_file(dir / "new\nline.txt", "EVIL");
    write_file(dir / "bad\xff.bin", "EVIL");
    write_file(dir / "-rf", "EVIL");
    auto r = run_halvorne({"scan", dir.native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_scanned(r.out), 3u);
    // The line break must come out as a backslash followed by the letter n, so the path stays on
    // one report line.
    EXPECT_NE(r.out.find("      path  " + dir.native() + "/new\\nline.txt\n"), std::string::npos);
    // The byte 0xff is not valid UTF-8 and is expected as U+FFFD, the replacement character, whose
    // UTF-8 form is EF BF BD.
    EXPECT_NE(r.out.find("      path  " + dir.native() + "/bad\xEF\xBF\xBD.bin\n"),
              std::string::npos);
    // A location that looks like an option is passed after "--".
    const fs::path cwd = fs::current_path();
    // The name has to reach the command bare, as "-rf", so the child must start inside `dir`. The
    // working directory belongs to the whole process, so it is put back before the results are
    // checked.
    fs::current_path(dir);
    r = run_halvorne({"scan", "--", "-rf"}, h.env);
    fs::current_path(cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_scanned(r.out), 1u);
    EXPECT_NE(r.out.find("      path  -rf\n"), std::string::npos) << r.out;
}

TEST(HostileFiles, PipesSocketsAndLinkLoopsDoNotHang) {
    Home h;
    const fs::path dir = h.tmp / "special";
    write_file(dir / "plain.txt", "EVIL");
    // Nobody ever opens this pipe for writing, so a plain blocking open for reading would wait
    // forever.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (dir / "sock").native();
    // `sun_path` is a fixed array, so the length is checked before the copy. The strict comparison
    // leaves at least one zero byte from `addr{}` as the terminator.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The link points back at the directory that contains it, so a walk that followed it would
    // come round to the same entries again and again.
    fs::create_symlink(dir, dir / "loop");
    fs::create_symlink(dir / "fifo", dir / "fifo-link");
    // The pipe is met twice, once inside the tree and once as a location of its own. The explicit
    // one must be reported on standard error, yet the exit status stays 0.
    auto r = run_halvorne({"scan", dir.native(), (dir / "fifo").native()}, h.env);
    close(s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_scanned(r.out), 1u);
    EXPECT_NE(
        r.err.find("cannot scan " + (dir / "fifo").native() + ": not a directory or regular file"),
        std::string::npos)
        << r.err;
}

TEST(HostileFiles, AHundredThousandEmptyFiles) {
    Home h;
    const fs::path dir = h.tmp / "many";
    for (int d = 0; d < 100; ++d) {
        fs::create_directories(dir / std::to_string(d));
        // Each temporary stream creates an empty file and closes it at the end of the statement,
        // so descriptors do not pile up over the 100 x 1000 files.
        for (int f = 0; f < 1000; ++f)
            std::ofstream(dir / std::to_string(d) / std::to_string(f));
    }
    auto r = run_halvorne({"scan", dir.native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_scanned(r.out), 100000u);
    EXPECT_NE(r.out.find("No threats found."), std::string::npos);
}

// A report with threats gives their number and one saying "No threats found." gives 0. Output with
// neither gives UINT64_MAX, so a broken report is not mistaken for a clean one.
uint64_t threats_found(const std::string& out) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("threats found  ([0-9]+)"))) return std::stoull(m[1]);
    return out.find("No threats found.") != std::string::npos ? 0 : UINT64_MAX;
}

// Runs `change` over and over on its own thread while the test body runs.
class Churn {
  public:
    // The thread owns `change` but uses `stop_` through `this`. An exception that escapes `change`
    // would terminate the whole test program.
    explicit Churn(std::function<void()> change)
        : thread_([this, change = std::move(change)] {
              while (!stop_)
                  change();
          }) {}
    // The join waits for the current call of `change` to finish. Whatever `change` captured by
    // reference must therefore outlive this object, which is why the tests keep their Churns in an
    // inner block.
    ~Churn() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Declared before `thread_` because members are initialised in this order: the new thread
    // reads the flag at once.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Scans `dir` five times while a Churn changes it: each run must exit 0 with counts in the
// given ranges (they depend on timing). Returns the runs.
std::vector<ProcessResult> scans_while_churning(const Home& h, const fs::path& dir,
                                                std::pair<uint64_t, uint64_t> files,
                                                std::pair<uint64_t, uint64_t> threats) {
    std::vector<ProcessResult> outs;
    for (int run = 0; run < 5; ++run) {
        auto r = run_halvorne({"scan", dir.native()}, h.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_GE(files_scanned(r.out), files.first) << r.out;
        // A missing count reads as UINT64_MAX, which passes the lower bound and is caught by this
        // one.
        EXPECT_LE(files_scanned(r.out), files.second) << r.out;
        EXPECT_GE(threats_found(r.out), threats.first) << r.out;
        EXPECT_LE(threats_found(r.out), threats.second) << r.out;
        outs.push_back(std::move(r));
    }
    return outs;
}

TEST(HostileFiles, FilesThatShrinkOrGrowWhileBeingRead) {
    Home h;
    const fs::path dir = h.tmp / "changing";
    write_file(dir / "steady.txt", "EVIL");
    // Exactly 1 MiB: 4 bytes of EVIL and 1048572 of filler. The pattern stands at the start of
    // every chunk.
    const std::string chunk = "EVIL" + std::string((1 << 20) - 4, 'x');
    const auto append = [&](const fs::path& p, int chunks) {
        std::ofstream f(p, std::ios::binary | std::ios::app);
        for (int i = 0; i < chunks; ++i)
            f << chunk;
    };
    append(dir / "shrinking.bin", 8);
    append(dir / "growing.bin", 8);
    {
        // One file is emptied and refilled, the other grows to 64 MiB and starts again.
        Churn shrink([&] {
            fs::resize_file(dir / "shrinking.bin", 0);
            append(dir / "shrinking.bin", 8);
        });
        Churn grow([&] {
            // At exactly 64 MiB the comparison is false, so one more chunk makes 65 MiB. The next
            // call then cuts the file to 0 and leaves it at 1 MiB.
            if (fs::file_size(dir / "growing.bin") > (64u << 20))
                fs::resize_file(dir / "growing.bin", 0);
            append(dir / "growing.bin", 1);
        });
        // A file cut while it is read is not counted as scanned, and is named.
        for (const ProcessResult& r : scans_while_churning(h, dir, {1, 3}, {1, 3})) {
            EXPECT_NE(r.out.find("      path  " + (dir / "steady.txt").native() + "\n"),
                      std::string::npos);
            size_t named = 0;
            for (size_t at = 0;
                 (at = r.err.find(": it changed while it was read", at)) != std::string::npos; ++at)
                ++named;
            // No file may vanish silently: with 2 scanned, exactly 1 must be named as changed.
            EXPECT_EQ(files_scanned(r.out) + named, 3u) << r.out << r.err;
        }
    }
}

TEST(HostileFiles, DirectoriesRemovedDuringTheWalk) {
    Home h;
    const fs::path dir = h.tmp / "walk";
    for (int d = 0; d < 50; ++d)
        for (int f = 0; f < 100; ++f)
            write_file(dir / "stable" / std::to_string(d) / std::to_string(f), "clean");
    write_file(dir / "stable/evil.txt", "EVIL");
    const auto make_churn = [&] {
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 20; ++f)
                write_file(dir / "churn" / std::to_string(d) / std::to_string(f), "EVIL");
    };
    make_churn();
    {
        Churn churn([&] {
            // With an error code, a removal that fails is ignored rather than thrown out of the
            // thread.
            std::error_code ec;
            fs::remove_all(dir / "churn", ec);
            make_churn();
        });
        // The stable part gives 50 x 100 clean files plus evil.txt, so at least 5001 files and 1
        // threat. The churning part adds between 0 and 20 x 20 = 400 files, each a threat, hence
        // 5401 and 401.
        scans_while_churning(h, dir, {5001, 5401}, {1, 401});
    }
}

TEST(HostileFiles, UnreadableFilesAndDirectoriesForAnOrdinaryUser) {
    // Root is needed for the switch, and the scan itself must not run as root, since root may read
    // files whatever their mode.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    Home h;
    const fs::path dir = h.tmp / "perm";
    write_file(dir / "readable.txt", "EVIL");
    write_file(dir / "secret.txt", "EVIL");
    write_file(dir / "closed/inside.txt", "EVIL");
    chmod((dir / "secret.txt").c_str(), 0600);
    chmod((dir / "closed").c_str(), 0700);
    // The unprivileged user needs to reach the tree and write its data directory.
    for (fs::path p = dir; p != h.tmp.path().parent_path(); p = p.parent_path())
        chmod(p.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    fs::permissions(h.home, fs::perms::all, fs::perm_options::replace);
    // Entries already in the data directory belong to root, so each is opened up as well as the
    // directory itself.
    for (const auto& e : fs::recursive_directory_iterator(h.home))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::replace);
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  testing::halvorne_executable(),
                                  "scan",
                                  dir.native()};
    std::vector<std::string> env{"HALVORNE_HOME=" + h.home.native(),
                                 "HALVORNE_MIRRORS=http://127.0.0.1:9", "PATH=/usr/bin:/bin"};
    auto r = run_process(argv, env);
    ASSERT_TRUE(r);
    // Where setpriv is missing or refuses to run, the test is skipped, as nothing was learnt about
    // the scan.
    if (r->exit_code == 127 || r->err.find("setpriv") != std::string::npos) GTEST_SKIP() << r->err;
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // secret.txt cannot be read, so it is not counted as scanned; closed/ is not listed. Both
    // are named, so the report is not taken for a clean one.
    EXPECT_EQ(files_scanned(r->out), 1u) << r->out;
    EXPECT_NE(r->err.find("cannot read " + (dir / "secret.txt").native() +
                          ": Permission denied (os error 13)"),
              std::string::npos)
        << r->err;
    // Three files hold EVIL, but only readable.txt can be opened.
    EXPECT_NE(r->out.find("threats found  1\n"), std::string::npos) << r->out;
    EXPECT_NE(r->err.find("cannot scan " + (dir / "closed").native() +
                          ": Permission denied (os error 13)"),
              std::string::npos)
        << r->err;
}

// The tree is 1300 levels deep and the limit is 1024 descriptors, so a walk that kept one open per
// level would run out before the bottom.
TEST(HostileFiles, ATreeDeeperThanTheDescriptorLimitIsWalkedToTheBottom) {
    Home h;
    std::string rel = "deep";
    for (int i = 0; i < 1300; ++i)
        rel += "/a";
    auto made = run_process({"mkdir", "-p", (h.tmp / rel).native()});  // the library's own
    ASSERT_TRUE(made && made->success());  // directory creation gives up on such depths
    write_file(h.tmp / rel / "bottom.txt", "EVIL");
    write_file(h.tmp / "deep/top.txt", "EVIL");
    // The last "sh" becomes `$0`, so "$@" is the command and its arguments. The limit set in the
    // shell survives `exec` and applies to the scan.
    const auto r = testing::run_halvorne_under({"sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh"},
                                               {"scan", (h.tmp / "deep").native()}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One file is at the top and one at the bottom, so a walk that gave up on the way would count
    // only 1.
    EXPECT_EQ(files_scanned(r.out), 2u) << r.out;
    EXPECT_NE(r.out.find("threats found  2"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace halvorne
