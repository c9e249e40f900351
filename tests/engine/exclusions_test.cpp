// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Exclusion patterns: the sorted, pre-tested matching against fnmatch over every pattern on the
// full path and the base name, and the patterns refused.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>

#include "engine/exclusions.hpp"

namespace halvorne {
namespace {

// The plain rule: any pattern that fnmatch matches against the path or its base name.
bool oracle(const std::vector<std::string>& patterns, const std::string& path) {
    // The base is taken as the name after the last slash, with trailing slashes dropped first, so
    // "/a/b/" gives "b". A path of slashes alone shrinks to "/" and leaves an empty base.
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
    for (const std::string& p : patterns) {
        // Flags are 0, so "*" and "?" match a slash too: "*.b" matches "/a/x.b" on the full path.
        if (fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
        if (!base.empty() && base != path && fnmatch(p.c_str(), base.c_str(), 0) == 0) return true;
    }
    return false;
}

TEST(PathFilter, AgreesWithFnmatchOnGeneratedPatternsAndPaths) {
    std::mt19937 rng(5);
    // Each piece is complete by itself, brackets closed and backslashes followed by a character,
    // so no joined pattern is refused and make() must succeed below.
    const std::vector<std::string> pieces = {"a", "b",    "ab",   ".",    "/",   "*",
                                             "?", "[ab]", "[!a]", "[]a]", "\\*", "\\a",
                                             "x", "/a/",  "*.b",  "**"};
    const std::vector<std::string> path_pieces = {"a", "b", "x", ".", "/", "*", "ab", "a.b", "]"};
    auto make = [&](const std::vector<std::string>& from, int max) {
        std::string s;
        for (int n = 1 + static_cast<int>(rng() % max); n > 0; --n)
            s += from[rng() % from.size()];
        return s;
    };
    size_t matched = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> patterns;
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n)
            patterns.push_back(make(pieces, 4));
        auto filter = PathFilter::make(patterns, {});
        ASSERT_TRUE(filter) << patterns[0];
        for (int k = 0; k < 20; ++k) {
            // The leading slash makes the path absolute; the random pieces can still add doubled
            // or trailing slashes, which test the base name rule.
            const std::string path = "/" + make(path_pieces, 6);
            const bool expected = oracle(patterns, path);
            matched += expected;
            ASSERT_EQ(filter->excludes_file(path), expected)
                << path << " against " << patterns.size() << " patterns, first " << patterns[0];
            // The folder list given to make() is empty, so a file pattern must not exclude a
            // folder.
            ASSERT_FALSE(filter->excludes_folder(path));
        }
    }
    // 3000 rounds of 20 paths make 60000 comparisons, so more than one in twenty has to match.
    EXPECT_GT(matched, 3000u);  // the cases are not all misses
}

TEST(PathFilter, BadPatternsAreNamed) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the pattern is empty"},        {"a[bc", "a \"[\" without its \"]\""},
        {"[]", "a \"[\" without its \"]\""}, {"[!]", "a \"[\" without its \"]\""},
        {"x\\", "it ends in a backslash"},
    };
    // The bad pattern stands second, in the other list, after a good one: the error has to name
    // the right one. In "[]" and "[!]" the bracket is a member of the set, not its end.
    for (const auto& [pattern, problem] : cases) {
        auto f = PathFilter::make({}, {"ok", pattern});
        ASSERT_FALSE(f) << pattern;
        EXPECT_EQ(f.error().message, "exclusion pattern \"" + pattern + "\"");
        EXPECT_EQ(f.error().causes, std::vector<std::string>{problem});
    }
    for (const char* fine : {"[]]", "[!]]", "\\[", "a]", "*"})
        EXPECT_TRUE(PathFilter::make({fine}, {})) << fine;
}

}  // namespace
}  // namespace halvorne
