// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Special files planted in the data directory, through the executable: every run ends at once
// with a clear error instead of hanging or reading without end.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/background.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct Home : testing::DataHome {
    Home() : DataHome(std::vector<CvdMember>{{"main.ndb", "Evil:0:*:4556494c\n"}}) {}
};

// The executable under a time limit (after `wrapper`): a hang shows as exit status 124.
ProcessResult run_bounded(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          std::vector<std::string> wrapper = {}) {
    for (const char* a : {"timeout", "20"})
        wrapper.push_back(a);
    return testing::run_halvorne_under(wrapper, args, env);
}

TEST(DataDirectoryAttack, AFifoAmongTheDatabasesFailsTheLoadAtOnce) {
    Home h;
    ASSERT_EQ(mkfifo((h.home / "signatures/zz.cvd").c_str(), 0600), 0);
    const auto r = run_bounded({"info"}, h.env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("opening " + (h.home / "signatures/zz.cvd").native()), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

TEST(DataDirectoryAttack, AVaultKeyThatIsAFifoOrADeviceFailsEachQuarantineAtOnce) {
    for (const char* kind : {"fifo", "/dev/zero"}) {
        SCOPED_TRACE(kind);
        Home h;
        const fs::path key = h.home / "vault.key";
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
        } else {
            fs::create_symlink(kind, key);
        }
        write_file(h.tmp / "in/evil.txt", "EVIL");
        const auto r = run_bounded({"scan", "--quarantine", (h.tmp / "in").native()}, h.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("  quarantine failed: reading vault key " + key.native()),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(fs::exists(h.tmp / "in/evil.txt"));
    }
}

TEST(QuarantineAttack, AFileThatKeepsGrowingIsNotQuarantinedWithItsNewBytesLost) {
    Home h;
    const fs::path log = h.tmp / "in/app.log";
    write_file(log, "EVIL\n");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{5};
    std::thread writer([&] {
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string chunk(1024, 'x');
        while (!stop) {
            if (write(fd, chunk.data(), chunk.size()) == 1024) written += 1024;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        close(fd);
    });
    const auto r = run_bounded({"scan", "--quarantine", (h.tmp / "in").native()}, h.env);
    stop = true;
    writer.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Whatever the timing, nothing written is lost: the file is refused and stays whole.
    EXPECT_NE(r.out.find("  quarantine failed: file changed"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(fs::file_size(log), written.load());
}

// The executable's peak resident memory in MiB for `args`, measured by GNU time (a child's
// own accounting would include this test process, which it shares until it runs).
long peak_mib(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const fs::path& report) {
    std::vector<std::string> all{"/usr/bin/time", "-f", "%M", "-o", report.native()};
    const ProcessResult r = run_bounded(args, env, all);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stol("0" + testing::read_file(report)) / 1024;
}

// The compiled signatures are cut short by someone else while a long scan reads them: the
// scan ends with an error instead of the process dying of SIGBUS, and the next run rebuilds
// them. The cut comes once the scan has begun; a machine fast enough to finish first gets a
// tree twice as large.
TEST(SignatureAttack, CompiledSignaturesCutShortDuringAScanEndItWithAnError) {
    Home h;
    const fs::path compiled = h.home / "signatures/compiled-signatures.bin";
    ASSERT_EQ(testing::run_halvorne({"info"}, h.env).exit_code, 0);
    ASSERT_TRUE(fs::exists(compiled));
    size_t files = 0;
    std::string log;
    for (int round = 0; round < 4; ++round) {
        for (const size_t end = files == 0 ? 20000 : files * 2; files < end; ++files)
            write_file(h.tmp / fmt::format("tree/{}/{}.txt", files % 100, files),
                       fmt::format("an ordinary text file, number {}\n", files));
        ASSERT_EQ(testing::run_halvorne({"info"}, h.env).exit_code, 0);  // compiled again
        const fs::path log_file = h.tmp / fmt::format("scan-{}.log", round);
        std::vector<std::string> env;
        for (const auto& [k, v] : h.env)
            env.push_back(k + "=" + v);
        testing::Background scan(
            {testing::halvorne_executable(), "scan", (h.tmp / "tree").native()},
            testing::environment_with(env), log_file);
        ASSERT_TRUE(scan.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read_file(log_file).find("Scanning 1 location") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(::truncate(compiled.c_str(), 0), 0);
        const auto status = scan.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        log = read_file(log_file);
        if (log.find("Scan complete") != std::string::npos) continue;  // finished first
        EXPECT_EQ(*status, 1) << log;
        break;
    }
    EXPECT_NE(log.find("Error: scan abandoned\n\nCaused by:\n    the compiled signatures " +
                       compiled.native() + " were cut short while the scan read them"),
              std::string::npos)
        << log;
    write_file(h.tmp / "evil.txt", "EVIL");
    const auto again = testing::run_halvorne({"scan", (h.tmp / "evil.txt").native()}, h.env);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("threats found  1"), std::string::npos) << again.out;
}

// The line is 128 MiB: the start takes no more memory than with the next line alone, give or
// take half of it (measured against that start, not in absolute terms: a sanitizer's build
// takes some 100 MiB for any start).
TEST(SignatureAttack, AHugeOneLineMemberIsSkippedInBoundedMemory) {
    const std::string after = "44d88612fea8a8f36de82e1278abb02f:68:After-1\n";
    testing::DataHome h({{"main.hdb", std::string(128 << 20, 'a') + "\n" + after}});
    const auto r = run_bounded({"info"}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hash rules     1"), std::string::npos) << r.out;
    testing::DataHome plain({{"main.hdb", after}});
    ASSERT_EQ(run_bounded({"info"}, plain.env).exit_code, 0);
    EXPECT_LT(peak_mib({"info"}, h.env, h.tmp / "time.txt"),
              peak_mib({"info"}, plain.env, plain.tmp / "time.txt") + 64);
}

TEST(SignatureAttack, ALogicalExpressionOfManyTermsLoadsInLinearTime) {
    std::string expr = "0";
    for (int i = 1; i < 600000; ++i)
        expr += "&" + std::to_string(i);
    testing::DataHome h(
        {{"main.ldb", "Big-1;T;" + expr + ";41414141\n" + "Twice-1;T;0&1&0;41414141;42424242\n"}});
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_bounded({"info"}, h.env);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("logical rules  1"), std::string::npos) << r.out;  // not the repeat
    EXPECT_LT(secs, 10.0);  // quadratic: about half a minute
}

}  // namespace
}  // namespace halvorne
