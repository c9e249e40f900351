// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The user's exclusions: shell-style patterns for files and folders that a scan leaves out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace halvorne {

// Patterns are matched against a path's full text and against its last component (the base
// name); either matching excludes it. "*" matches any run of characters, "/" included (so "**"
// is the same as "*"), "?" any one character, "[...]" one character of a set ("[!...]" or
// "[^...]" one outside it), and a backslash makes the next character plain.
class PathFilter {
  public:
    // Checks and prepares the patterns. Fails with "exclusion pattern \"{p}\"" over what is wrong
    // with the first bad one: empty, a "[" without its "]", or a trailing backslash.
    static Result<PathFilter> make(const std::vector<std::string>& file_patterns,
                                   const std::vector<std::string>& folder_patterns);

    // True when the file at `path` (a path's raw text) is excluded.
    bool excludes_file(std::string_view path) const { return files_.matches(path); }
    // True when the folder at `path` is excluded (not entered).
    bool excludes_folder(std::string_view path) const { return folders_.matches(path); }
    bool empty() const { return files_.empty() && folders_.empty(); }

  private:
    // Patterns sorted by shape, so the common ones cost a hash lookup or a comparison.
    struct Set {
        // Looked up by a view of the text, without a copy.
        struct ViewHash {
            using is_transparent = void;
            size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
        };
        // No special character: the whole text.
        std::unordered_set<std::string, ViewHash, std::equal_to<>> exact;
        std::vector<std::string> suffixes;  // "*" and a plain rest: "*.iso"
        std::vector<std::string> prefixes;  // a plain start and "*": "/home/u/big/*"
        // Anything else, through fnmatch, each with the longest plain run the text must
        // contain (a quick test that spares most calls) and whether the pattern has a "/" of
        // its own (then it cannot match a base name).
        struct General {
            std::string pattern;
            std::string required;
            bool has_slash;
        };
        std::vector<General> general;
        bool matches(std::string_view path) const;
        bool matches_text(std::string_view text, bool base_name) const;
        bool empty() const {
            return exact.empty() && suffixes.empty() && prefixes.empty() && general.empty();
        }
    };
    static Status add(Set& set, const std::string& pattern);

    Set files_;
    Set folders_;
};

// What is wrong with `pattern` as an exclusion pattern, or empty when nothing is.
std::string pattern_problem(std::string_view pattern);

}  // namespace halvorne
