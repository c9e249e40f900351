// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// `halvorne guard` through the executable, as root, in a mount namespace of this test's own
// with a tmpfs to watch (never the machine's real file systems): detection on write, blocking
// opens and execs, the vault, exclusions, reloads, floods and the faults a resident watcher
// meets. Skipped with the reason where the user or the kernel cannot do it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "db/cvd_writer.hpp"
#include "support/background.hpp"
#include "support/run_halvorne.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

const std::string kEvil = "HALVORNE-EVIL-PATTERN";
const std::string kEvilRule = "Evil.Pattern-1:0:*:48414c564f524e452d4556494c2d5041545445524e\n";

// Why this test cannot run here, or empty: root, a private mount namespace with a tmpfs at
// `watched`, and fanotify permission events on it.
std::string prepare_namespace(const fs::path& watched) {
    if (geteuid() != 0) return "needs root (fanotify, mounts)";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no private mount namespace: ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    fs::create_directories(watched);
    if (mount("halvorne-test", watched.c_str(), "tmpfs", 0, "size=64m") != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fan < 0) return std::string("no fanotify: ") + std::strerror(errno);
    const bool perm =
        fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD,
                      watched.c_str()) == 0;
    const int e = errno;
    close(fan);
    if (!perm) return std::string("no fanotify permission events: ") + std::strerror(e);
    return "";
}

// Waits up to `limit` for `ready`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// What a child process gets when it opens `path` for reading (0, or the errno), within 5 s.
int open_result(const fs::path& path, bool exec = false) {
    const pid_t child = fork();
    if (child == 0) {
        if (exec) {
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(errno);
        }
        const int fd = open(path.c_str(), O_RDONLY);
        _exit(fd >= 0 ? 0 : errno);
    }
    for (int i = 0; i < 250; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -2;  // it hung
}

struct Guarded : testing::DataHome {
    fs::path watched = tmp / "watched";
    fs::path log = tmp / "guard.log";
    std::string skip;
    std::unique_ptr<testing::Background> guard;

    Guarded() : DataHome(std::vector<CvdMember>{{"main.ndb", kEvilRule}}) {
        skip = prepare_namespace(watched);
    }
    ~Guarded() {
        guard.reset();
        if (skip.empty()) umount2(watched.c_str(), MNT_DETACH);
    }
    bool start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{testing::halvorne_executable(), "guard", watched.native()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        guard = std::make_unique<testing::Background>(argv, environment(), log);
        return eventually([&] { return read_file(log).find("watching") != std::string::npos; },
                          10s);
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> set;
        for (const auto& [k, v] : env)
            set.push_back(k + "=" + v);
        return testing::environment_with(set);
    }
    std::string threats() const {
        return testing::sql_rows(home / "halvorne.sqlite3",
                                 "SELECT path, virus_name FROM threats ORDER BY path");
    }
    std::string status_value(const std::string& key) const {
        const std::string text = read_file(home / "guard-status");
        const size_t at = text.find("\n" + key + " ");
        if (at == std::string::npos) return "";
        const size_t from = at + key.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    }
};

#define HALVORNE_GUARDED(h) \
    Guarded h;              \
    if (!h.skip.empty()) GTEST_SKIP() << h.skip

TEST(Guard, AFileWrittenIsScannedAndRecorded) {
    HALVORNE_GUARDED(h);
    ASSERT_TRUE(h.start()) << read_file(h.log);
    write_file(h.watched / "clean.txt", "nothing");
    const auto written = std::chrono::steady_clock::now();
    write_file(h.watched / "dl/evil.txt", "x" + kEvil);
    const std::string row = (h.watched / "dl/evil.txt").native() + "|Evil.Pattern-1\n";
    // Read by another program while the guard goes on writing (a window, a script): what it
    // writes after stays visible.
    EXPECT_TRUE(eventually([&] { return h.threats() == row; })) << h.threats() << read_file(h.log);
    const auto took = std::chrono::steady_clock::now() - written;
    EXPECT_LT(took, 2s);  // the target is within 1 s; a loaded machine gets some slack
    EXPECT_NE(read_file(h.log).find("evil.txt: Evil.Pattern-1 FOUND"), std::string::npos);
    // One scan row for the session, updated as it runs.
    EXPECT_TRUE(eventually([&] {
        return testing::sql_rows(h.home / "halvorne.sqlite3",
                                 "SELECT scan_type, threats_found FROM scans") ==
               "Real-time protection|1\n";
    }));
    // A second guard on the same data is refused plainly.
    auto second = testing::run_halvorne({"guard", h.watched.native()}, h.env);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("real-time protection is already running"), std::string::npos)
        << second.err;
    auto status = testing::run_halvorne({"guard", "--status"}, h.env);
    EXPECT_NE(status.out.find("Real-time protection is running"), std::string::npos) << status.out;
    // A clean stop says so, and closes the scan row.
    ASSERT_TRUE(h.guard->signal(SIGTERM));
    EXPECT_EQ(h.guard->wait(10s), 0) << read_file(h.log);
    EXPECT_EQ(h.status_value("stopped"), "1");
    status = testing::run_halvorne({"guard", "--status"}, h.env);
    EXPECT_EQ(status.out, "Real-time protection is not running.\n");
}

TEST(Guard, BlockingRefusesOpeningAndRunningADetectedFile) {
    HALVORNE_GUARDED(h);
    ASSERT_TRUE(h.start({"--block"})) << read_file(h.log);
    write_file(h.watched / "clean.txt", "nothing");
    write_file(h.watched / "evil.txt", kEvil);
    write_file(h.watched / "evil.sh", "#!/bin/sh\n# " + kEvil + "\nexit 0\n");
    fs::permissions(h.watched / "evil.sh", fs::perms(0755));
    write_file(h.watched / "clean.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(h.watched / "clean.sh", fs::perms(0755));
    EXPECT_EQ(open_result(h.watched / "clean.txt"), 0);
    EXPECT_EQ(open_result(h.watched / "evil.txt"), EPERM);
    EXPECT_EQ(open_result(h.watched / "evil.sh", true), EPERM);
    EXPECT_EQ(open_result(h.watched / "clean.sh", true), 0);
    // Killed outright, it leaves nothing waiting: the kernel answers for it.
    h.guard->kill_now();
    h.guard->wait(5s);
    EXPECT_EQ(open_result(h.watched / "evil.txt"), 0);
    EXPECT_EQ(open_result(h.watched / "clean.txt"), 0);
}

TEST(Guard, QuarantineExclusionsAndOtherMounts) {
    HALVORNE_GUARDED(h);
    write_file(h.config, "[exclusions]\nfiles = [\"*.skip\"]\nfolders = [\"*/cache\"]\n");
    fs::create_directories(h.watched / "inner");
    ASSERT_EQ(mount("halvorne-inner", (h.watched / "inner").c_str(), "tmpfs", 0, "size=8m"), 0);
    ASSERT_TRUE(h.start({"--quarantine"})) << read_file(h.log);
    write_file(h.watched / "evil.skip", kEvil);
    write_file(h.watched / "cache/evil.txt", kEvil);
    write_file(h.watched / "inner/evil.txt", kEvil);  // another file system inside the folder
    write_file(h.watched / "moved.txt", kEvil);
    EXPECT_TRUE(eventually([&] { return !fs::exists(h.watched / "moved.txt"); }))
        << read_file(h.log);
    EXPECT_TRUE(eventually([&] { return !fs::exists(h.watched / "inner/evil.txt"); }))
        << read_file(h.log);
    auto list = testing::run_halvorne({"quarantine", "list"}, h.env);
    EXPECT_NE(list.out.find("path      " + (h.watched / "moved.txt").native()), std::string::npos)
        << list.out;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(h.watched / "evil.skip"));
    EXPECT_TRUE(fs::exists(h.watched / "cache/evil.txt"));
    EXPECT_EQ(h.threats().find("skip"), std::string::npos) << h.threats();
    umount2((h.watched / "inner").c_str(), MNT_DETACH);
}

TEST(Guard, NewSignaturesAreLoadedWithoutARestart) {
    HALVORNE_GUARDED(h);
    ASSERT_TRUE(h.start()) << read_file(h.log);
    const std::string newer = "HALVORNE-NEWER-RULE";
    ASSERT_TRUE(
        write_cvd(h.home / "signatures/daily.cvd",
                  {{"daily.ndb", "Newer.Rule-1:0:*:48414c564f524e452d4e455745522d52554c45\n"}}));
    EXPECT_TRUE(eventually(
        [&] { return read_file(h.log).find("signatures reloaded") != std::string::npos; }, 10s))
        << read_file(h.log);
    write_file(h.watched / "new.txt", newer);
    EXPECT_TRUE(eventually([&] { return h.threats().find("Newer.Rule-1") != std::string::npos; }))
        << h.threats() << read_file(h.log);
}

// The demo database's samples dropped into the folder are each found (a hash, a file name, a
// pattern, a logical rule), the clean one not; a file written clean and then again with a
// detected content is found at its second close, and then refused.
TEST(Guard, TheDemoSamplesAndAFileWrittenTwice) {
    HALVORNE_GUARDED(h);
    const fs::path demo = h.tmp / "demo";
    ASSERT_EQ(std::system(("'" HALVORNE_DEMO_DB "' '" + demo.native() + "' >/dev/null").c_str()),
              0);
    h.home = demo / "data";
    h.env["HALVORNE_HOME"] = h.home.native();
    ASSERT_TRUE(h.start({"--block"})) << read_file(h.log);
    for (const auto& e : fs::directory_iterator(demo / "samples"))
        fs::copy_file(e.path(), h.watched / e.path().filename());
    EXPECT_TRUE(eventually([&] {
        const std::string rows = h.threats();
        return std::count(rows.begin(), rows.end(), '\n') == 4;
    })) << h.threats();
    EXPECT_EQ(h.threats().find("notes.txt"), std::string::npos) << h.threats();
    EXPECT_EQ(open_result(h.watched / "notes.txt"), 0);
    EXPECT_EQ(open_result(h.watched / "test-file.com"), EPERM);

    const fs::path twice = h.watched / "twice.txt";
    write_file(twice, "harmless for now");
    EXPECT_TRUE(eventually([&] { return open_result(twice) == 0; }));
    {
        std::ofstream append(twice, std::ios::app);
        append << read_file(demo / "samples/installer.sh");
    }
    EXPECT_TRUE(eventually([&] { return h.threats().find("twice.txt") != std::string::npos; }))
        << h.threats() << read_file(h.log);
    EXPECT_EQ(open_result(twice), EPERM);
}

TEST(Guard, FloodsAndOddFilesAreAllHandled) {
    HALVORNE_GUARDED(h);
    ASSERT_TRUE(h.start({"--block", "--queue-bound", "4"})) << read_file(h.log);
    // A flood of writes through a queue of four: every file is scanned, later but in order.
    for (int i = 0; i < 300; ++i)
        write_file(h.watched / fmt::format("flood/{:03}.txt", i),
                   i % 50 == 0 ? kEvil : "clean " + std::to_string(i));
    // A FIFO, a file removed right after it was written, a sparse file over the size limit.
    ASSERT_EQ(mkfifo((h.watched / "fifo").c_str(), 0600), 0);
    write_file(h.watched / "gone.txt", kEvil);
    fs::remove(h.watched / "gone.txt");
    {
        const int fd = open((h.watched / "sparse.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{600} << 20), 0);
        close(fd);
    }
    EXPECT_TRUE(eventually(
        [&] {
            const std::string n = h.status_value("files_scanned");
            return !n.empty() && std::stoul(n) >= 300;
        },
        20s))
        << h.status_value("files_scanned") << read_file(h.log);
    EXPECT_TRUE(eventually([&] {
        const std::string rows = h.threats();
        return std::count(rows.begin(), rows.end(), '\n') >=
               6;  // 6 in the flood (and maybe gone.txt)
    })) << h.threats();
    EXPECT_EQ(open_result(h.watched / "flood/001.txt"), 0);
    EXPECT_EQ(open_result(h.watched / "flood/000.txt"), EPERM);
    EXPECT_EQ(open_result(h.watched / "sparse.bin"), 0);  // too large to judge: allowed
    EXPECT_FALSE(h.guard->wait(0ms)) << read_file(h.log);
}

}  // namespace
}  // namespace halvorne
