// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/process.hpp"

namespace halvorne {
namespace {

TEST(RunProcess, CapturesBothStreamsCompletelyAndTheExitCode) {
    // More than a pipe buffer on each stream, so a reader that waits on one would hang.
    auto r = run_process({"sh", "-c",
                          "head -c 200000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | "
                          "tr '\\0' b >&2; exit 3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, std::string(200000, 'a'));
    EXPECT_EQ(r->err, std::string(100000, 'b'));
    EXPECT_EQ(describe_status(*r), "exit status: 3");
}

TEST(RunProcess, InputIsEmptyAndEnvironmentReplaceable) {
    auto r = run_process({"sh", "-c", "cat; echo \"[$ONLY]\""}, std::vector<std::string>{"ONLY=1"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "[1]\n");
}

TEST(RunProcess, ReportsSignalsAndMissingPrograms) {
    auto r = run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(describe_status(*r), "signal: 15 (SIGTERM)");
    auto missing = run_process({"halvorne-no-such-program"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// A thread put at background priority gives way in CPU and I/O; the others keep theirs.
TEST(ThreadPriority, LoweringTouchesOnlyTheCallingThread) {
    const int before = getpriority(PRIO_PROCESS, 0);
    int nice = 0;
    long io = 0;
    std::thread([&] {
        lower_thread_priority();
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        nice = getpriority(PRIO_PROCESS, tid);
        io = syscall(SYS_ioprio_get, 1, tid);
    }).join();
    EXPECT_EQ(nice, std::max(before, 10));
    EXPECT_EQ(io, (2 << 13) | 7);  // best effort, lowest level
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

}  // namespace
}  // namespace halvorne
