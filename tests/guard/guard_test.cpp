// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What the guard looks at: a path under a watched folder, component by component.
#include <gtest/gtest.h>

#include "guard/guard.hpp"

namespace halvorne::guard {
namespace {

TEST(GuardPaths, UnderAFolderComponentByComponent) {
    const struct {
        const char* path;
        const char* root;
        bool under;
    } cases[] = {
        {"/home/u/a.txt", "/home/u", true},
        {"/home/u", "/home/u", true},
        {"/home/u", "/home/u/", true},
        {"/home/user/a", "/home/u", false},
        {"/home", "/home/u", false},
        {"/anything", "/", true},
        {"/", "/", true},
        {"/home/u/../x", "/home/u", true},  // text only
    };
    for (const auto& c : cases)
        EXPECT_EQ(lies_under(c.path, std::filesystem::path(c.root)), c.under)
            << c.path << " under " << c.root;
    EXPECT_TRUE(lies_under("/srv/b/f", std::vector<std::filesystem::path>{"/home", "/srv/b"}));
    EXPECT_FALSE(lies_under("/srv/bb/f", std::vector<std::filesystem::path>{"/home", "/srv/b"}));
    EXPECT_FALSE(lies_under("/srv/b/f", std::vector<std::filesystem::path>{}));
}

}  // namespace
}  // namespace halvorne::guard
