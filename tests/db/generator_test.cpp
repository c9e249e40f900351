// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "db/signature_set.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SyntheticDatabase, IsDeterministicAndLoadsWithEveryKind) {
    TempDir tmp;
    for (const char* dir : {"a", "b"}) {
        auto r =
            run_process({HALVORNE_GEN_DB, "--out", tmp / dir, "--scale", "0.002", "--seed", "5"});
        ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
    }
    for (const char* name : {"main.cvd", "daily.cvd"})
        EXPECT_EQ(testing::read_file(tmp / "a" / name), testing::read_file(tmp / "b" / name))
            << name;

    auto set = load_databases({tmp / "a/daily.cvd", tmp / "a/main.cvd"});
    ASSERT_TRUE(set) << set.error().message;
    const auto& c = set->counts;
    EXPECT_EQ(c.hash, 7000u);  // 0.002 of 1.9M MD5 plus 1.6M SHA-256 lines
    EXPECT_EQ(c.section, 9500u);
    EXPECT_GE(c.pattern, 600u);  // 600 lines, some split into several pieces
    EXPECT_GT(c.logical, 50u);   // lines with alternatives or modifiers are dropped
    EXPECT_LT(c.logical, 260u);
    EXPECT_EQ(c.name, 4u);
    EXPECT_FALSE(set->literal_index.empty());
    EXPECT_EQ(set->database_names, (std::vector<std::string>{"daily.cvd", "main.cvd"}));
}

}  // namespace
}  // namespace halvorne
