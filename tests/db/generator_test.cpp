// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "db/gzip.hpp"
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
    // The same header and the same archive inside, byte for byte. (The deflate is compared by
    // what it inflates to: the compressor may take another of its code paths in another
    // process, by what the processor says it can do, and give other bytes for the same data.)
    auto contents = [](const fs::path& cvd) {
        const std::string bytes = testing::read_file(cvd);
        std::string out = bytes.substr(0, 512);
        EXPECT_TRUE(gunzip(std::string_view(bytes).substr(std::min<size_t>(512, bytes.size())),
                           [&](std::string_view piece) { out.append(piece); }))
            << cvd;
        return out;
    };
    for (const char* name : {"main.cvd", "daily.cvd"})
        EXPECT_EQ(contents(tmp / "a" / name), contents(tmp / "b" / name)) << name;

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
