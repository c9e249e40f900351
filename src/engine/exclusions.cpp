// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/exclusions.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace halvorne {

namespace {

// Sorts exclusion patterns by shape when the filter is made, then tests a path against the shapes
// from cheapest to dearest. Patterns are checked for syntax before they are sorted, so the later
// steps can rely on closed sets and complete escapes. A lookup tries the full path first and its
// last component second, through the same routine. Files and folders have separate sets and never
// affect each other.
bool is_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

bool plain(std::string_view s) {
    return std::none_of(s.begin(), s.end(), is_special);
}

// The longest run of characters that every text the pattern matches contains as it stands.
std::string longest_plain_run(std::string_view p) {
    std::string best, run;
    auto cut = [&] {
        // Only a strictly longer run replaces the best, so the first of equal runs stays.
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            // An escaped character stands for itself, so it extends the run without its backslash:
            // "a\*b" gives the run "a*b".
            run += p[++i];
        } else if (p[i] == '[') {
            cut();
            size_t j = i + 1;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
            if (j < p.size() && p[j] == ']') ++j;
            while (j < p.size() && p[j] != ']')
                ++j;
            i = j;
        } else if (p[i] == '*' || p[i] == '?') {
            cut();
        } else {
            run += p[i];
        }
    }
    // The last run has no special character after it to end it, so it is closed here.
    cut();
    return best;
}

}  // namespace

std::string pattern_problem(std::string_view p) {
    if (p.empty()) return "the pattern is empty";
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            if (i + 1 == p.size()) return "it ends in a backslash";
            // Skips the escaped character, so that "\[" does not open a set.
            ++i;
        } else if (p[i] == '[') {
            // The set's first character may be "]" itself, after an optional "!" or "^".
            size_t j = i + 1;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
            if (j < p.size() && p[j] == ']') ++j;
            while (j < p.size() && p[j] != ']')
                ++j;
            if (j == p.size()) return "a \"[\" without its \"]\"";
            i = j;
        }
    }
    return {};
}

Status PathFilter::add(Set& set, const std::string& p) {
    if (const std::string problem = pattern_problem(p); !problem.empty())
        return unexpected(Error{"exclusion pattern \"" + p + "\"", {problem}});
    const std::string_view v = p;
    if (plain(v)) {
        // The three cheap shapes hold no backslash, so their text can be compared as it stands,
        // with no unescaping.
        set.exact.insert(p);
    } else if (v.size() > 1 && v.front() == '*' && plain(v.substr(1))) {
        // A lone "*" fails the length test and goes to the general patterns, which keeps empty
        // suffixes out of this list.
        set.suffixes.push_back(p.substr(1));
    } else if (v.size() > 1 && v.back() == '*' && plain(v.substr(0, v.size() - 1))) {
        set.prefixes.push_back(p.substr(0, p.size() - 1));
    } else {
        const std::string required = longest_plain_run(v);
        set.general.push_back({p, required, v.find('/') != std::string_view::npos});
    }
    return {};
}

Result<PathFilter> PathFilter::make(const std::vector<std::string>& file_patterns,
                                    const std::vector<std::string>& folder_patterns) {
    PathFilter f;
    // The first bad pattern ends the call, and the partly filled filter is dropped with it.
    for (const std::string& p : file_patterns)
        if (auto r = add(f.files_, p); !r) return unexpected(r.error());
    for (const std::string& p : folder_patterns)
        if (auto r = add(f.folders_, p); !r) return unexpected(r.error());
    return f;
}

bool PathFilter::Set::matches_text(std::string_view text, bool base_name) const {
    if (!exact.empty() && exact.contains(text)) return true;
    for (const std::string& s : suffixes)
        if (text.ends_with(s)) return true;
    for (const std::string& s : prefixes)
        if (text.starts_with(s)) return true;
    std::string z;  // fnmatch wants a terminated string
    for (const General& g : general) {
        if (base_name && g.has_slash) continue;
        if (!g.required.empty() && text.find(g.required) == std::string_view::npos) continue;
        // The copy is made only once a pattern gets past the quick test, and the later patterns
        // reuse it.
        if (z.empty()) z = text;
        // Without FNM_PATHNAME among the flags, "*" and "?" match "/" too.
        if (fnmatch(g.pattern.c_str(), z.c_str(), 0) == 0) return true;
    }
    return false;
}

bool PathFilter::Set::matches(std::string_view path) const {
    if (empty()) return false;
    if (matches_text(path, false)) return true;
    std::string_view base = path;
    // "/a/b/" is cut to "/a/b", whose base name is "b". The size test keeps "/" from being cut to
    // nothing here.
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    if (const size_t slash = base.rfind('/'); slash != std::string_view::npos)
        base.remove_prefix(slash + 1);
    // A path without any "/" is its own base name and was already tested above; "/" leaves an
    // empty base, which is not tested.
    return base != path && !base.empty() && matches_text(base, true);
}

}  // namespace halvorne
