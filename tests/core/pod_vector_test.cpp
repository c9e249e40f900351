// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pod_vector.hpp"

namespace halvorne {
namespace {

// Exercises PodVector in its three kinds of storage: heap, memory mapping and a borrowed view of
// someone else's array. Values must survive each change between them, whether by growth,
// shrinking, move or the copy made before a borrowed view is changed. The record used for the
// large case is 16 bytes without padding.
struct Record {
    uint64_t a;
    uint32_t b;
    uint32_t c;
};

TEST(PodVector, KeepsValuesAcrossHeapAndMappedGrowthAndShrinking) {
    PodVector<Record> v;
    constexpr size_t kCount = 1'000'000;  // 16 MB: crosses into a mapping and grows there
    for (size_t i = 0; i < kCount; ++i)
        v.push_back({i, static_cast<uint32_t>(i * 3), 7});
    ASSERT_EQ(v.size(), kCount);
    // The stride samples 101 elements spread over the whole range; the last element is checked
    // separately after shrinking.
    for (size_t i = 0; i < kCount; i += 9973) {
        EXPECT_EQ(v[i].a, i);
        EXPECT_EQ(v[i].b, static_cast<uint32_t>(i * 3));
    }
    v.shrink_to_fit();
    EXPECT_EQ(v[kCount - 1].a, kCount - 1);

    PodVector<Record> moved = std::move(v);
    // A moved-from vector has to report itself empty, as its storage now belongs to the other one.
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(moved.size(), kCount);
    // extend adds three elements and returns a pointer to the first new one, so tail[2] is index
    // kCount + 2.
    Record* tail = moved.extend(3);
    tail[2] = {42, 0, 0};
    EXPECT_EQ(moved[kCount + 2].a, 42u);
}

TEST(PodVector, ShrinkingFromAMappingBackIntoTheHeap) {
    PodVector<char> v;
    v.append(std::string(8 << 20, 'x').data(), 8 << 20);
    PodVector<char> small;
    small.append("abc", 3);
    // The assignment replaces the 8 MiB contents with the three bytes of the other vector.
    v = std::move(small);
    v.shrink_to_fit();
    EXPECT_EQ(std::string(v.data(), v.size()), "abc");
    PodVector<char> big;
    big.reserve(5 << 20);
    big.append("z", 1);
    big.shrink_to_fit();
    EXPECT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0], 'z');
}

TEST(PodVector, BorrowedViewIsNeverWrittenAndCopiesOnChange) {
    const std::vector<uint32_t> owner{1, 2, 3, 4, 5};
    // Borrowing keeps the caller's pointer, so the owner must outlive the view.
    PodVector<uint32_t> v = PodVector<uint32_t>::borrow(owner.data(), owner.size());
    EXPECT_TRUE(v.borrowed());
    EXPECT_EQ(v.data(), owner.data());
    PodVector<uint32_t> moved = std::move(v);
    EXPECT_TRUE(moved.borrowed());
    EXPECT_FALSE(v.borrowed());

    moved.push_back(6);  // copies first
    EXPECT_FALSE(moved.borrowed());
    EXPECT_NE(moved.data(), owner.data());
    EXPECT_EQ(std::vector<uint32_t>(moved.begin(), moved.end()),
              (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(owner, (std::vector<uint32_t>{1, 2, 3, 4, 5}));

    auto shrunk = PodVector<uint32_t>::borrow(owner.data(), owner.size());
    // Even cutting to two elements, which changes no value, makes the view own its data.
    shrunk.resize(2);
    EXPECT_FALSE(shrunk.borrowed());
    EXPECT_EQ(shrunk.size(), 2u);
    EXPECT_EQ(shrunk.back(), 2u);
    auto cleared = PodVector<uint32_t>::borrow(owner.data(), owner.size());
    cleared.assign(3, 9);
    EXPECT_EQ(std::vector<uint32_t>(cleared.begin(), cleared.end()),
              (std::vector<uint32_t>{9, 9, 9}));
    EXPECT_EQ(owner[0], 1u);
}

}  // namespace
}  // namespace halvorne
