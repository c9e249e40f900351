// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A mapped file cut short by someone else while it is read: the reader sees zeros and is told,
// the process lives on; faults elsewhere still end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/mapped_file.hpp"
#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

constexpr size_t kPage = 4096;

std::shared_ptr<MappedFile> map_file(const std::filesystem::path& p, size_t size) {
    const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    auto m = MappedFile::map(fd.get(), size, p.native());
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : nullptr;
}

TEST(MappedFile, ReadsPastACutAreZerosAndMarkTheMappingDamaged) {
    testing::TempDir tmp;
    const auto path = tmp / "tables.bin";
    testing::write_file(path, std::string(16 * kPage, 'r'));
    auto m = map_file(path, 16 * kPage);
    auto other = map_file(path, 16 * kPage);
    ASSERT_TRUE(m && other);
    EXPECT_EQ(m->data()[5 * kPage], 'r');
    EXPECT_FALSE(m->damaged());

    ASSERT_EQ(::truncate(path.c_str(), 2 * kPage), 0);
    // Several threads reading past the cut at once.
    std::vector<std::thread> readers;
    std::atomic<unsigned> sum{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            unsigned s = 0;
            for (size_t at = (4 + t) * kPage; at < m->size(); at += kPage)
                s += m->data()[at];
            sum += s;
        });
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(sum.load(), 0u);
    EXPECT_TRUE(m->damaged());
    // The whole mapping is zeros now, before the cut too; the other mapping is untouched
    // until it reads past the cut itself.
    EXPECT_EQ(m->data()[0], 0);
    EXPECT_FALSE(other->damaged());
    EXPECT_EQ(other->data()[0], 'r');
    EXPECT_EQ(other->data()[10 * kPage], 0);
    EXPECT_TRUE(other->damaged());
}

// Whatever the size, the bytes after the last read as zeros (a page of them at least);
// mappings given back free their guard for the next, and past the guarded ones at once a
// mapping says it is not guarded.
TEST(MappedFile, ZerosAfterTheEndAndGuardsGivenBack) {
    testing::TempDir tmp;
    for (const size_t size : {size_t{1}, kPage - 1, kPage, 3 * kPage, 3 * kPage + 7}) {
        const auto path = tmp / ("f" + std::to_string(size));
        testing::write_file(path, std::string(size, 'r'));
        auto m = map_file(path, size);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->guarded());
        EXPECT_EQ(m->data()[size - 1], 'r');
        for (size_t at = size; at < size + kPage; ++at)
            ASSERT_EQ(m->data()[at], 0) << size << " " << at;
    }
    const auto path = tmp / "tables.bin";
    testing::write_file(path, std::string(2 * kPage, 'r'));
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(map_file(path, 2 * kPage)->guarded()) << i;
    std::vector<std::shared_ptr<MappedFile>> held;
    while (held.size() < 1000 && (held.empty() || held.back()->guarded()))
        held.push_back(map_file(path, 2 * kPage));
    ASSERT_FALSE(held.back()->guarded());
    EXPECT_EQ(held.back()->data()[kPage], 'r');
    held.pop_back();
    held.pop_back();
    EXPECT_TRUE(map_file(path, 2 * kPage)->guarded());
    // A guard given back and taken again by another mapping catches the new one's faults.
    ASSERT_EQ(::truncate(path.c_str(), kPage), 0);
    auto again = map_file(path, 2 * kPage);
    ASSERT_TRUE(again->guarded());
    EXPECT_EQ(again->data()[kPage], 0);
    EXPECT_TRUE(again->damaged());
}

// Dies by the signal, or (under a sanitizer, whose handler comes first) with its report: an
// abort or an exit status, as its options say.
bool died_of_the_fault(int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT;
    return WEXITSTATUS(status) != 0;
}

TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProcess) {
    testing::TempDir tmp;
    testing::write_file(tmp / "guarded", std::string(kPage, 'r'));
    testing::write_file(tmp / "plain", std::string(4 * kPage, 'r'));
    auto guarded = map_file(tmp / "guarded", kPage);  // the handler is in place
    ASSERT_TRUE(guarded);
    EXPECT_EXIT(raise(SIGBUS), died_of_the_fault, "");
    // A mapping of someone else's, not guarded.
    EXPECT_EXIT(
        {
            const UniqueFd fd(::open((tmp / "plain").c_str(), O_RDONLY));
            auto* p = static_cast<const volatile char*>(
                mmap(nullptr, 4 * kPage, PROT_READ, MAP_PRIVATE, fd.get(), 0));
            (void)::truncate((tmp / "plain").c_str(), kPage);
            (void)p[3 * kPage];
            _exit(0);
        },
        died_of_the_fault, "");
}

}  // namespace
}  // namespace halvorne
