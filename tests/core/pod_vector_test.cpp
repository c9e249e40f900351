#include <gtest/gtest.h>

#include "core/pod_vector.hpp"

namespace halvorne {
namespace {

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
    for (size_t i = 0; i < kCount; i += 9973) {
        EXPECT_EQ(v[i].a, i);
        EXPECT_EQ(v[i].b, static_cast<uint32_t>(i * 3));
    }
    v.shrink_to_fit();
    EXPECT_EQ(v[kCount - 1].a, kCount - 1);

    PodVector<Record> moved = std::move(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(moved.size(), kCount);
    Record* tail = moved.extend(3);
    tail[2] = {42, 0, 0};
    EXPECT_EQ(moved[kCount + 2].a, 42u);
}

TEST(PodVector, ShrinkingFromAMappingBackIntoTheHeap) {
    PodVector<char> v;
    v.append(std::string(8 << 20, 'x').data(), 8 << 20);
    PodVector<char> small;
    small.append("abc", 3);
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

}  // namespace
}  // namespace halvorne
